// The per-connection cost of TLS: the CPU that one connection attempt spends on its TLS
// set-up and trust, and the resident memory of an idle streaming connection, both with
// a trust store of the usual size (the system's roots and the test CA, as a bundle file
// and a hashed directory, named through SSL_CERT_FILE and SSL_CERT_DIR).
//
// The upstream runs in a child process, so that its own sessions are not counted.

#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>

#include "test_ca.hpp"
#include "test_instance.hpp"
#include "tls_trust.hpp"
#include "upstream.hpp"

namespace fs = std::filesystem;
using namespace veldrune;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The system's roots plus the test CA, laid out as Debian does; set once per process.
const fs::path& usual_store() {
    static const fs::path dir = [] {
        auto ca = test::shared_test_ca();
        fs::path root =
            fs::temp_directory_path() / ("veldrune-tls-bench-" + std::to_string(::getpid()));
        fs::path certs = root / "certs";
        fs::create_directories(certs);
        {
            std::ofstream out(root / "bundle.pem");
            out << slurp("/etc/ssl/certs/ca-certificates.crt") << ca->ca_pem();
        }
        for (const auto& e : fs::directory_iterator("/etc/ssl/certs")) {
            if (e.path().filename().string().find('.') == 8) {
                fs::create_symlink(fs::canonical(e.path()), certs / e.path().filename());
            }
        }
        BIO* bio = BIO_new_mem_buf(ca->ca_pem().data(), static_cast<int>(ca->ca_pem().size()));
        X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        char hash[16];
        std::snprintf(hash, sizeof hash, "%08lx", X509_subject_name_hash(x));
        X509_free(x);
        BIO_free(bio);
        for (int i = 0;; ++i) {
            fs::path link = certs / (std::string(hash) + "." + std::to_string(i));
            if (!fs::exists(link)) {
                std::ofstream(link) << ca->ca_pem();
                break;
            }
        }
        ::setenv("SSL_CERT_FILE", (root / "bundle.pem").c_str(), 1);
        ::setenv("SSL_CERT_DIR", certs.c_str(), 1);
        return root;
    }();
    return dir;
}

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The former set-up of every attempt: a context of its own with the whole store parsed.
void BM_ContextWithOwnStore(benchmark::State& state) {
    usual_store();
    for (auto _ : state) {
        boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
        boost::system::error_code ec;
        tls.set_default_verify_paths(ec);
        benchmark::DoNotOptimize(tls.native_handle());
    }
}
BENCHMARK(BM_ContextWithOwnStore)->Unit(benchmark::kMicrosecond);

// The set-up of every attempt now: the store's files looked at, the shared context taken.
void BM_SharedTrustPerAttempt(benchmark::State& state) {
    usual_store();
    for (auto _ : state) {
        auto trust = tls_trust::current();
        if (!trust) std::abort();
        SSL_CTX_up_ref((*trust)->client_context());
        boost::asio::ssl::context tls((*trust)->client_context());
        benchmark::DoNotOptimize(tls.native_handle());
    }
}
BENCHMARK(BM_SharedTrustPerAttempt)->Unit(benchmark::kMicrosecond);

// Opens `range(0)` streaming connections that stay idle, and reports the growth of the
// process's resident memory per connection.
void BM_IdleConnectionMemory(benchmark::State& state) {
    usual_store();
    auto ca = test::shared_test_ca();
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        int port_pipe[2];
        if (::pipe(port_pipe) != 0) std::abort();
        pid_t child = ::fork();
        if (child == 0) {
            test::TestInstance up(test::TestInstance::Options{ca, 0, 0});
            std::string host = up.host();
            if (::write(port_pipe[1], host.data(), host.size()) < 0) std::_Exit(1);
            ::close(port_pipe[1]);
            for (;;) ::pause();
        }
        ::close(port_pipe[1]);
        char buf[64];
        auto len = ::read(port_pipe[0], buf, sizeof buf);
        ::close(port_pipe[0]);
        std::string host(buf, len > 0 ? static_cast<std::size_t>(len) : 0);

        // Before the runtime: the connections its destruction ends still use their context.
        std::vector<std::unique_ptr<UpstreamCtx>> ctxs;
        boost::asio::io_context io;
        auto work = boost::asio::make_work_guard(io);
        std::vector<std::thread> workers;
        for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });
        auto connected = std::make_shared<std::atomic<std::uint64_t>>(0);
        auto dedup = std::shared_ptr<Dedup>(Dedup::create(1000, 0.01, 3600).value());
        auto tx = broadcast::channel(64);
        auto open = [&](int count) {
            for (int i = 0; i < count; ++i) {
                auto ctx = std::make_unique<UpstreamCtx>();
                ctx->instance.host = host;
                ctx->instance.access_token = "t";
                ctx->streaming_base_url = "wss://" + host;
                ctx->dedup = dedup;
                ctx->cursor = std::make_shared<Cursor>("/nonexistent/cursor.json", CursorMap{});
                ctx->tx = tx;
                ctx->connected = connected;
                boost::asio::co_spawn(boost::asio::make_strand(io),
                                      upstream::connect_and_stream(*ctx), boost::asio::detached);
                ctxs.push_back(std::move(ctx));
            }
        };
        auto settle = [&](std::uint64_t want) {
            while (connected->load() < want)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        };
        open(20);  // warms the allocator, the trust store and the metric series
        settle(20);
        long before = rss_kib();
        auto t0 = std::chrono::steady_clock::now();
        open(n);
        settle(static_cast<std::uint64_t>(n) + 20);
        long after = rss_kib();
        state.counters["KiB_per_conn"] = static_cast<double>(after - before) / n;
        state.counters["open_s"] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - 0.5;

        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        io.stop();
        for (auto& t : workers) t.join();
    }
}
BENCHMARK(BM_IdleConnectionMemory)->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
