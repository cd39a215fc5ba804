// The service following many instances at once: one lean upstream in this process serves
// N instances on N loopback ports (HTTPS and WSS, one certificate from the test CA), and
// the built service runs as a child on cores of its own. Prints one table row per figure:
// time until every connection is up, resident memory per idle connection, descriptors,
// CPU per idle second, CPU per received event at a given rate with repeated URLs, the
// "/metrics" scrape time under that load, and time and CPU for a full reconnect after an
// outage with every instance holding a cursor.
//
//   build-rel/bin/scale_bench --instances 1000                 # usual-size trust store
//   build-rel/bin/scale_bench --instances 1000 --trust one     # one-certificate file

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench_process.hpp"
#include "test_ca.hpp"
#include "veldrune/json.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Wall time on the steady clock since t, in seconds; every timing figure and every timeout below
// goes through it.
double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// VmRSS in KiB.
double rss_kib(pid_t pid) {
    // Finds the "VmRSS:" line in /proc/<pid>/status and parses what follows it. stod skips the
    // leading blanks and stops at " kB", so "VmRSS:   51200 kB" gives 51200. Returns 0 when no
    // such line is found.
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    }
    return 0;
}

std::size_t open_fds(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    // Counts the entries of /proc/<pid>/fd. An error, including one on opening the directory, ends
    // the count, so the result is whatever was counted up to that point (0 if the directory cannot
    // be opened).
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        ++n;
    return n;
}

// Expands a list such as "0-3,6" into 0, 1, 2, 3, 6. A part without a dash takes substr(0, npos),
// so lo and hi are the same. stoi throws on text that is not a number.
std::vector<int> parse_cpus(const std::string& list) {
    std::vector<int> out;
    std::stringstream in(list);
    std::string part;
    while (std::getline(in, part, ',')) {
        auto dash = part.find('-');
        int lo = std::stoi(part.substr(0, dash));
        int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
        for (int c = lo; c <= hi; ++c) out.push_back(c);
    }
    return out;
}

void pin(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    // Pid 0 applies the mask to the calling thread, so threads started after this call inherit it.
    // A failure is only reported, and the program goes on unpinned.
    if (::sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// ---- the upstream -------------------------------------------------------------------

// A status split where its local id and its URL go, both in raw form (for gap-fill pages)
// and escaped inside an update envelope (for the stream). Ids and URLs are digits only, so
// escaping leaves them as they are.
struct Template {
    // Each form holds one more piece than markers. is_id[i] says whether the marker after
    // pieces[i] is the id or the URL.
    std::vector<std::string> raw, env;  // pieces, a marker between each two
    std::vector<bool> raw_is_id, env_is_id;

    // Each pass takes whichever marker comes first; npos is the largest value, so min picks the
    // one that is present. Once neither marker is left, the rest of the string becomes the last
    // piece. For "a@ID@b@URL@c" the pieces are "a", "b", "c" and is_id is true, false.
    static void split(const std::string& s, std::vector<std::string>& pieces,
                      std::vector<bool>& is_id) {
        std::size_t from = 0;
        for (;;) {
            auto id = s.find("@ID@", from), url = s.find("@URL@", from);
            auto at = std::min(id, url);
            pieces.push_back(s.substr(from, at - from));
            if (at == std::string::npos) return;
            is_id.push_back(at == id);
            from = at + (at == id ? 4 : 5);
        }
    }

    explicit Template(std::string status) {
        const std::string fixture_id = "113581726382711045";
        // The value of the "id" field becomes @ID@, where the offset of 6 skips the `"id":"`
        // prefix. Every other occurrence of the fixture id, inside URLs, becomes @URL@. The status
        // must contain that id field; otherwise find yields npos and replace throws out_of_range.
        auto id_field = status.find("\"id\":\"" + fixture_id + "\"");
        status.replace(id_field + 6, fixture_id.size(), "@ID@");
        for (auto at = status.find(fixture_id); at != std::string::npos;
             at = status.find(fixture_id, at))
            status.replace(at, fixture_id.size(), "@URL@");
        split(status, raw, raw_is_id);
        // The status goes into the envelope in escaped form. The markers hold no quote or
        // backslash, so they come through the escaping unchanged and can still be split on.
        std::string env = R"({"stream":["public"],"event":"update","payload":)";
        veldrune::json::write_string(env, status);
        split(env + "}", this->env, env_is_id);
    }

    // Joins the pieces, putting the decimal id or URL number in each marker's place. is_id has one
    // entry fewer than pieces, so the last piece gets no number after it.
    static std::string fill(const std::vector<std::string>& pieces, const std::vector<bool>& is_id,
                            std::uint64_t id, std::uint64_t url) {
        std::string out;
        const auto id_s = std::to_string(id), url_s = std::to_string(url);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            out += pieces[i];
            if (i < is_id.size()) out += is_id[i] ? id_s : url_s;
        }
        return out;
    }
};

// Every generated id is at least this value. gap_page treats a since_id below it as one it never
// sent.
constexpr std::uint64_t ID_BASE = 200000000000000000ull;

// Stands in for N instances. Instance i listens on its own loopback port and is served by shard i
// % threads. Each connection answers HTTP requests until a WebSocket upgrade arrives, then streams
// statuses at a rate shared over all instances. refuse() and accept() can be called again and
// again to simulate outages.
class Upstream {
  public:
    Upstream(std::size_t instances, std::size_t threads, const veldrune::test::TestCa& ca,
             Template tpl, unsigned short base_port)
        : tpl_(std::move(tpl)), ports_(instances), recent_(4096) {
        tls_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3);
        tls_.use_certificate_chain(asio::buffer(ca.cert_pem()));
        tls_.use_private_key(asio::buffer(ca.key_pem()), ssl::context::pem);
        // threads must be at least 1, because the instance-to-shard modulo divides by it. Each
        // acceptor slot stays null until accept() fills it.
        for (std::size_t t = 0; t < threads; ++t) shards_.push_back(std::make_unique<Shard>());
        for (std::size_t i = 0; i < instances; ++i) {
            auto& sh = *shards_[i % threads];
            sh.instances.push_back(i);
            sh.acceptors.emplace_back(nullptr);
        }
        // Ports below the system's ephemeral range, so that the service's own outgoing
        // connections never hold one while it is closed during an outage.
        unsigned short port = base_port;
        // Each candidate port is bound by a throwaway acceptor that closes at the end of its loop
        // pass, so the port is free again when accept() binds it for real. Busy ports are skipped:
        // with a base of 21000 and 21003 taken, instances 0–2 get 21000–21002 and instance 3 gets
        // 21004. The port number wraps to 0 after 65535, which means the ports have run out.
        for (std::size_t i = 0; i < instances; ++i) {
            for (;; ++port) {
                if (port == 0) throw std::runtime_error("out of ports");
                tcp::acceptor probe(io_probe_);
                boost::system::error_code ec;
                probe.open(tcp::v4(), ec);
                probe.set_option(tcp::acceptor::reuse_address(true), ec);
                probe.bind({asio::ip::address_v4::loopback(), port}, ec);
                if (!ec) break;
            }
            ports_[i] = port++;
        }
        for (auto& sh : shards_) {
            // The guard keeps run() from returning while a shard has no work, as before the first
            // accept().
            sh->guard.emplace(asio::make_work_guard(sh->io));
            sh->thread = std::thread([s = sh.get()] { s->io.run(); });
        }
    }

    ~Upstream() {
        // refuse() ends every listener and session first. The guard is then dropped and the
        // context stopped, so join returns.
        refuse();
        for (auto& sh : shards_) {
            sh->guard.reset();
            sh->io.stop();
            sh->thread.join();
        }
    }

    unsigned short port(std::size_t i) const { return ports_[i]; }
    std::size_t streaming() const { return streaming_.load(); }
    std::uint64_t sent() const { return sent_.load(); }
    std::uint64_t sent_repeats() const { return repeats_sent_.load(); }
    std::uint64_t gap_pages() const { return gap_pages_.load(); }
    std::uint64_t gap_requests() const { return gap_requests_.load(); }
    // Both values are read by each stream loop at its next tick. The rate is the total over all
    // instances, not a per-instance rate.
    void set_rate(double total_per_s, double repeat_share) {
        repeat_share_.store(repeat_share);
        rate_.store(total_per_s);
    }

    // Listens on every port (again) and accepts.
    void accept() {
        // Runs on each shard's own thread, because acceptors and coroutines belong to that shard.
        // A port that cannot be bound is reported and left without a listener, and that shard's
        // thread sleeps for 60 s before it goes on with its other instances.
        on_each_shard([this](Shard& sh) {
            for (std::size_t k = 0; k < sh.instances.size(); ++k) {
                auto acc = std::make_unique<tcp::acceptor>(sh.io);
                acc->open(tcp::v4());
                acc->set_option(tcp::acceptor::reuse_address(true));
                boost::system::error_code ec;
                acc->bind({asio::ip::address_v4::loopback(), ports_[sh.instances[k]]}, ec);
                if (!ec) acc->listen(1024, ec);
                if (ec) {
                    std::fprintf(stderr, "cannot listen on port %u: %s\n", ports_[sh.instances[k]],
                                 ec.message().c_str());
                    std::this_thread::sleep_for(std::chrono::seconds(60));
                    continue;
                }
                asio::co_spawn(sh.io, accept_loop(sh, *acc, sh.instances[k]), asio::detached);
                sh.acceptors[k] = std::move(acc);
            }
        });
    }

    // Closes every listener and every connection: the hosts are down.
    void refuse() {
        // Closing the socket makes pending reads and writes fail. Setting closed and cancelling
        // the timer makes the stream loop stop at its next wake instead of writing again.
        on_each_shard([](Shard& sh) {
            for (auto& acc : sh.acceptors) {
                if (acc) acc->close();
            }
            for (auto* c : sh.conns) {
                boost::system::error_code ec;
                beast::get_lowest_layer(c->ws).socket().close(ec);
                c->closed = true;
                c->timer.cancel();
            }
        });
        // The acceptors' loops end on their threads; drop them there afterwards.
        on_each_shard([](Shard& sh) {
            // This runs as a second round, after the first has finished on every shard.
            // accept_loop still refers to its acceptor and checks is_open() when it resumes.
            for (auto& acc : sh.acceptors) acc.reset();
        });
    }

  private:
    struct Conn;
    // conns is declared first, so it is destroyed last. The io_context goes before it, and
    // destroying the context destroys the Conns its pending handlers hold. The fixed seed gives
    // each shard the same random sequence on every run.
    struct Shard {
        // Before the context: connections still pending when it goes leave this list.
        std::list<Conn*> conns;  // touched on the shard's thread only
        std::mt19937_64 rng{12345};
        asio::io_context io{1};
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
        std::thread thread;
        std::vector<std::size_t> instances;
        std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    };

    struct Conn {
        // Each Conn adds itself to its shard's list and removes itself when destroyed, which is
        // how refuse() reaches every live connection. The list has no lock, so a Conn is created
        // and destroyed only on its shard's thread. The serve, stream and reader coroutines keep
        // it alive through their shared_ptrs.
        Conn(Shard& sh, tcp::socket s, ssl::context& tls)
            : shard(sh), ws(std::move(s), tls), timer(sh.io) {
            at = shard.conns.insert(shard.conns.end(), this);
        }
        ~Conn() { shard.conns.erase(at); }
        Shard& shard;
        websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws;
        asio::steady_timer timer;
        bool closed = false;  // by the peer or by an outage
        std::list<Conn*>::iterator at;
    };

    // Posts f to every shard and blocks until all have run it. f may be captured by reference
    // because of that wait. It must not be called from a shard thread, since that shard could
    // never run its copy while waiting. An exception thrown by f comes out of get().
    template <class F>
    void on_each_shard(F f) {
        std::vector<std::future<void>> done;
        for (auto& sh : shards_) {
            done.push_back(asio::post(sh->io, asio::use_future([&f, s = sh.get()] { f(*s); })));
        }
        for (auto& d : done) d.get();
    }

    // Ends once the acceptor has been closed. Any other accept error just retries. Each accepted
    // socket gets its own Conn and serve coroutine on the same shard.
    awaitable<void> accept_loop(Shard& sh, tcp::acceptor& acc, std::size_t instance) {
        for (;;) {
            auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(use_awaitable));
            if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
            if (ec) continue;
            // An answer goes out as several TLS records: no waiting for the peer's ACK.
            sock.set_option(tcp::no_delay(true), ec);
            asio::co_spawn(sh.io,
                           serve(std::make_shared<Conn>(sh, std::move(sock), tls_), instance),
                           asio::detached);
        }
    }

    // A new local id, later than every earlier one; even, so that the gap-fill status
    // after it (the odd id) is told apart.
    std::uint64_t next_id() { return ID_BASE + 2 * seq_.fetch_add(1); }

    // Every event gets a fresh id. With probability repeat_share, and once at least one URL has
    // been recorded, the event reuses a URL from the recent ring. Otherwise its URL equals its id
    // and is recorded in the ring.
    std::string next_envelope(Shard& sh) {
        const std::uint64_t id = next_id();
        std::uint64_t url = id;
        std::uniform_real_distribution<double> u(0, 1);
        const std::uint64_t recent = recent_count_.load();
        if (recent > 0 && u(sh.rng) < repeat_share_.load()) {
            // Another instance's copy of a status seen lately: same URL, own local id.
            url = recent_[sh.rng() % std::min<std::uint64_t>(recent, recent_.size())].load();
            repeats_sent_.fetch_add(1);
        } else {
            recent_[recent_count_.fetch_add(1) % recent_.size()].store(url);
        }
        sent_.fetch_add(1);
        return Template::fill(tpl_.env, tpl_.env_is_id, id, url);
    }

    // Does the TLS handshake, then reads requests on one buffer, so bytes read ahead stay
    // available for the next request. An upgrade hands the connection to stream() and ends this
    // loop. Any other request gets one answer, and the loop ends on an error or when the client
    // does not ask for keep-alive.
    awaitable<void> serve(std::shared_ptr<Conn> c, std::size_t instance) {
        auto& tls = c->ws.next_layer();
        auto [ec] =
            co_await tls.async_handshake(ssl::stream_base::server, asio::as_tuple(use_awaitable));
        if (ec) co_return;
        beast::flat_buffer buf;
        for (;;) {
            http::request<http::string_body> req;
            std::tie(ec, std::ignore) =
                co_await http::async_read(tls, buf, req, asio::as_tuple(use_awaitable));
            if (ec) co_return;
            if (websocket::is_upgrade(req)) {
                co_await stream(c, std::move(req));
                co_return;
            }
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.set(http::field::content_type, "application/json");
            res.keep_alive(req.keep_alive());
            const std::string target(req.target());
            if (target == "/api/v2/instance") {
                // Points the streaming URL at this instance's own port, so the service's WebSocket
                // goes back to the same listener and shard.
                res.body() = R"({"configuration":{"urls":{"streaming":"wss://localhost:)" +
                             std::to_string(ports_[instance]) + R"("}}})";
            } else if (target.rfind("/api/v1/timelines/public", 0) == 0) {
                res.body() = gap_page(target);
            } else {
                res.result(http::status::not_found);
            }
            res.prepare_payload();
            std::tie(ec, std::ignore) =
                co_await http::async_write(tls, res, asio::as_tuple(use_awaitable));
            if (ec || !req.keep_alive()) co_return;
        }
    }

    // After a streamed id, one status posted during the outage; after that, nothing.
    std::string gap_page(const std::string& target) {
        // Every request is counted, but only a since_id that this upstream streamed gets a page.
        // Such an id is at least ID_BASE and even. Example: since_id = ID_BASE + 4 yields one
        // status with id ID_BASE + 5 and a fresh URL.
        gap_requests_.fetch_add(1);
        auto at = target.find("since_id=");
        if (at == std::string::npos) return "[]";
        std::uint64_t since = std::strtoull(target.c_str() + at + 9, nullptr, 10);
        // An odd since_id means the cursor already stands on the gap-fill status, so the answer is
        // empty. That ends the paging. A missing or unparsable number gives 0, which also yields
        // "[]".
        if (since < ID_BASE || since % 2 == 1) return "[]";
        gap_pages_.fetch_add(1);
        const std::uint64_t url = next_id();
        return "[" + Template::fill(tpl_.raw, tpl_.raw_is_id, since + 1, url) + "]";
    }

    awaitable<void> stream(std::shared_ptr<Conn> c, http::request<http::string_body> req) {
        // A ping after 30 s without a frame, as servers do, so that a session kept quiet
        // through a long phase does not reach the service's limit for a silent upstream.
        websocket::stream_base::timeout limits{};
        // The idle timeout is well above the 30 s ping interval, so a silent but healthy session
        // is not closed by this side.
        limits.handshake_timeout = std::chrono::seconds(30);
        limits.idle_timeout = std::chrono::seconds(60);
        limits.keep_alive_pings = true;
        c->ws.set_option(limits);
        auto [ec] = co_await c->ws.async_accept(req, asio::as_tuple(use_awaitable));
        if (ec) co_return;
        streaming_.fetch_add(1);
        // Drops the streaming count however this coroutine ends, including when its frame is
        // destroyed with the context.
        struct Down {
            std::atomic<std::size_t>& n;
            ~Down() { n.fetch_sub(1); }
        } down{streaming_};
        // Reads (and so answers pings) until the client or an outage ends the connection.
        asio::co_spawn(
            c->shard.io,
            [](std::shared_ptr<Conn> c) -> awaitable<void> {
                // This coroutine holds its own shared_ptr, so the Conn outlives whichever of the
                // two coroutines ends first. When reading fails, it wakes the writer through
                // closed and the timer.
                beast::flat_buffer in;
                for (;;) {
                    auto [ec, n] = co_await c->ws.async_read(in, asio::as_tuple(use_awaitable));
                    if (ec) break;
                    in.consume(n);
                }
                c->closed = true;
                c->timer.cancel();
            }(c),
            asio::detached);

        // One status at once, so that every instance holds a cursor from the start.
        auto first = next_envelope(c->shard);
        std::tie(ec, std::ignore) =
            co_await c->ws.async_write(asio::buffer(first), asio::as_tuple(use_awaitable));
        std::uniform_real_distribution<double> phase(0, 1);
        bool first_tick = true;
        while (!ec) {
            // Each instance waits N / rate seconds between events, so all N together send at the
            // total rate. At N = 1000 and 2000/s, that is 0.5 s each. The first gap is scaled by a
            // random phase so the instances do not all send in the same instant. At rate 0 the
            // loop polls once a second.
            const double rate = rate_.load();
            double wait = 1.0;
            if (rate > 0) {
                wait = static_cast<double>(ports_.size()) / rate;
                if (first_tick) wait *= phase(c->shard.rng);
                first_tick = false;
            }
            c->timer.expires_after(
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(wait)));
            // A cancel from refuse() or from the reader shows up as operation_aborted. The closed
            // check catches it before ec would end the loop in some other way.
            std::tie(ec) = co_await c->timer.async_wait(asio::as_tuple(use_awaitable));
            if (c->closed) break;
            // The rate was set to zero while this loop waited. ec is cleared so the loop goes on
            // polling, and the random phase is applied again when streaming resumes.
            if (rate_.load() <= 0) {
                first_tick = true;
                ec = {};
                continue;
            }
            auto env = next_envelope(c->shard);
            std::tie(ec, std::ignore) =
                co_await c->ws.async_write(asio::buffer(env), asio::as_tuple(use_awaitable));
        }
    }

    // shards_ is declared after tls_, so the connections' TLS streams are destroyed before the
    // context they were built from.
    Template tpl_;
    ssl::context tls_{ssl::context::tls_server};
    asio::io_context io_probe_;
    std::vector<unsigned short> ports_;
    std::vector<std::unique_ptr<Shard>> shards_;
    std::atomic<std::size_t> streaming_{0};
    std::atomic<std::uint64_t> seq_{0}, sent_{0}, repeats_sent_{0}, gap_pages_{0}, gap_requests_{0};
    std::atomic<double> rate_{0}, repeat_share_{0};
    // A ring of the last 4096 new URLs. recent_count_ counts every URL ever recorded, and each one
    // goes to slot count % 4096.
    std::vector<std::atomic<std::uint64_t>> recent_;
    std::atomic<std::uint64_t> recent_count_{0};
};

// ---- the service and its client -----------------------------------------------------

struct Scrape {
    bool ok = false;
    double ms = 0;
    double received = 0, connected = 0;
};

// One blocking HTTP/1.1 GET on its own io_context, with a 30 s deadline. ms covers everything from
// the connect to the end of the body. Each metric is summed over all its label sets, reading the
// number after the last space of each line. Any exception leaves ok false and every figure at 0.
Scrape scrape(unsigned short port) {
    Scrape out;
    auto start = Clock::now();
    try {
        asio::io_context io;
        beast::tcp_stream s(io);
        s.expires_after(std::chrono::seconds(30));
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        http::request<http::empty_body> req{http::verb::get, "/metrics", 11};
        req.set(http::field::host, "127.0.0.1");
        http::write(s, req);
        beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        // Raised far above the parser's default body limit, so a large metrics page is read whole
        // rather than failing.
        parser.body_limit(1ull << 30);
        http::read(s, buf, parser);
        out.ms = seconds_since(start) * 1e3;
        std::istringstream in(parser.get().body());
        std::string line;
        auto value = [](const std::string& l) { return std::stod(l.substr(l.rfind(' ') + 1)); };
        while (std::getline(in, line)) {
            if (line.rfind("veldrune_translator_events_received_total{", 0) == 0)
                out.received += value(line);
            else if (line.rfind("veldrune_translator_instance_connected{", 0) == 0)
                out.connected += value(line);
        }
        out.ok = parser.get().result() == http::status::ok;
    } catch (const std::exception&) {
    }
    return out;
}

// Runs the built service as a forked child. The child pins itself to its cores, writes its output
// to service.log, closes inherited descriptors, dies if this process dies, and gets its trust
// paths from the environment before exec. The destructor sends SIGTERM, polls up to 100 × 100 ms,
// then sends SIGKILL and reaps the child.
class Service {
  public:
    Service(const fs::path& dir, const std::string& config, const std::vector<int>& cpus,
            const std::string& cert_file, const std::string& cert_dir) {
        const auto cfg = dir / "c.toml";
        std::ofstream(cfg) << config;
        const auto log = dir / "service.log";
        pid_ = ::fork();
        if (pid_ == 0) {
            pin(cpus);
            // The log is opened before standard output and error are replaced, so dup2 puts the
            // same descriptor in both.
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            // Asio opens the upstream's sockets without close-on-exec.
            ::close_range(3, ~0u, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::setenv("SSL_CERT_FILE", cert_file.c_str(), 1);
            // OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR for its default verify paths. Unsetting
            // the directory makes the one-certificate mode rely on the file alone.
            if (cert_dir.empty())
                ::unsetenv("SSL_CERT_DIR");
            else
                ::setenv("SSL_CERT_DIR", cert_dir.c_str(), 1);
            ::execl(VELDRUNE_BINARY, VELDRUNE_BINARY, "--config", cfg.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Service() {
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }
    // While the child runs, WNOHANG returns 0. Once it has exited, this call also reaps it.
    bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    pid_t pid_ = -1;
};

// The one client of the socket: reads and counts every frame.
class FrameReader {
  public:
    // The reader connects on its own thread, retrying every 50 ms until the service has created
    // the socket. It then splits the stream into frames: a 4-byte length in host byte order,
    // followed by that many bytes.
    explicit FrameReader(const fs::path& sock) {
        thread_ = std::thread([this, sock] { run(sock); });
    }
    ~FrameReader() {
        // Shutting down the socket makes a blocked recv return 0, which ends the thread. Before a
        // connection exists, stop_ ends the retry loop within 50 ms. The descriptor is closed only
        // after the join, so the thread never uses a closed descriptor.
        stop_ = true;
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    std::uint64_t frames() const { return frames_.load(); }

  private:
    void run(const fs::path& sock) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        while (!stop_) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                fd_ = fd;
                break;
            }
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::vector<char> buf(1 << 20);
        std::size_t have = 0;
        while (!stop_) {
            auto got = ::recv(fd_, buf.data() + have, buf.size() - have, 0);
            if (got <= 0) return;
            have += static_cast<std::size_t>(got);
            std::size_t at = 0;
            // Counts every complete frame in the buffer. Example: 1030 bytes holding one 1024-byte
            // frame (1028 bytes with its length) count one frame, and the 2 bytes left over are
            // moved to the front.
            while (have - at >= 4) {
                std::uint32_t n;
                std::memcpy(&n, buf.data() + at, 4);
                // Grows the buffer before the completeness check, so a frame larger than the
                // buffer still has room on the next recv.
                if (n + 4 > buf.size()) buf.resize(n + 4);
                if (have - at < n + 4) break;
                at += n + 4;
                frames_.fetch_add(1);
            }
            std::memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
        }
    }

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> frames_{0};
    int fd_ = -1;
};

// Polls pred every 20 ms. Returns true as soon as it holds, and false once the timeout has passed
// without it holding. pred runs at least once.
bool wait_until(const std::function<bool()>& pred, double timeout_s) {
    auto start = Clock::now();
    while (!pred()) {
        if (seconds_since(start) > timeout_s) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One row of the markdown table, flushed right away so rows already printed survive a run that
// stops later.
void row(const std::string& figure, const std::string& value) {
    std::printf("| %s | %s |\n", figure.c_str(), value.c_str());
    std::fflush(stdout);
}

// Always passes three doubles, so f may use only double conversions, at most three of them.
std::string fmt(const char* f, double a, double b = 0, double c = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Runs the service against N local instances and prints its costs."};
    std::size_t instances = 100, threads = 4;
    std::string trust = "system", service_cpus, upstream_cpus;
    double rate = 2000, repeats = 0.3, event_secs = 20, idle_secs = 10, outage_secs = 5;
    double start_timeout = 900;
    bool start_only = false;
    unsigned short base_port = 21000;
    app.add_option("-n,--instances", instances, "instances to follow")->capture_default_str();
    app.add_option("--trust", trust,
                   "system: the system's roots plus the test CA, as a bundle and a hashed "
                   "directory; one: a file with the test CA only")
        ->check(CLI::IsMember({"system", "one"}))
        ->capture_default_str();
    app.add_option("--rate", rate, "events per second over all instances")->capture_default_str();
    app.add_option("--repeats", repeats, "share of events that repeat a recent URL")
        ->capture_default_str();
    app.add_option("--event-secs", event_secs, "length of the streaming interval")
        ->capture_default_str();
    app.add_option("--idle-secs", idle_secs, "length of the quiet interval")->capture_default_str();
    app.add_option("--outage-secs", outage_secs, "how long the upstream refuses")
        ->capture_default_str();
    app.add_option("--start-timeout", start_timeout, "seconds to wait for all connections")
        ->capture_default_str();
    app.add_option("--service-cpus", service_cpus, "the service's cores (default: first two)");
    app.add_option("--upstream-cpus", upstream_cpus, "this program's cores (default: the rest)");
    app.add_option("--upstream-threads", threads, "upstream threads")->capture_default_str();
    app.add_option("--base-port", base_port, "first port to try")->capture_default_str();
    app.add_flag("--start-only", start_only,
                 "measure the start alone (no memory baselines, no later figures)");
    CLI11_PARSE(app, argc, argv);

    // Cores: the service gets two (it sizes its workers from its mask), the upstream the rest.
    cpu_set_t mask;
    ::sched_getaffinity(0, sizeof mask, &mask);
    std::vector<int> allowed;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mask)) allowed.push_back(c);
    // By default the first two allowed cores go to the service and the rest to this program, which
    // needs at least two allowed cores. The upstream is pinned before its threads start, so they
    // inherit the mask. The child pins itself again after fork.
    std::vector<int> svc = service_cpus.empty()
                               ? std::vector<int>(allowed.begin(), allowed.begin() + 2)
                               : parse_cpus(service_cpus);
    std::vector<int> ups = upstream_cpus.empty()
                               ? std::vector<int>(allowed.begin() + 2, allowed.end())
                               : parse_cpus(upstream_cpus);
    pin(ups);

    // Each side holds a descriptor or two per instance; the child inherits the limit.
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Raises the soft descriptor limit to the hard one.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);

    // Named after this process's pid, so concurrent runs do not share sockets, cursors or logs.
    const fs::path dir =
        fs::temp_directory_path() / ("veldrune-scale-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto ca = veldrune::test::shared_test_ca();

    std::string cert_file = ca->ca_file().string(), cert_dir;
    std::size_t roots = 1;
    if (trust == "system") {
        // As Debian lays it out: a bundle file and a hashed directory, each with the
        // system's roots and the test CA.
        const auto bundle = dir / "ca-certificates.crt";
        std::ofstream(bundle) << read_text("/etc/ssl/certs/ca-certificates.crt") << ca->ca_pem();
        fs::create_directories(dir / "certs");
        roots = 1;
        // roots counts the test CA plus every .pem copied from the system directory.
        for (const auto& e : fs::directory_iterator("/etc/ssl/certs")) {
            if (e.path().extension() != ".pem") continue;
            fs::copy_file(e.path(), dir / "certs" / e.path().filename());
            ++roots;
        }
        ca->write_ca(dir / "certs" / "veldrune-test-ca.pem");
        // Creates the hash-named links that a certificate directory needs for lookup. Without
        // them, the copied files would not be found by subject.
        const std::string rehash = "openssl rehash " + (dir / "certs").string();
        if (std::system(rehash.c_str()) != 0) {
            std::fprintf(stderr, "openssl rehash failed\n");
            return 1;
        }
        cert_file = bundle.string();
        cert_dir = (dir / "certs").string();
    }

    // Trailing newlines are stripped so they do not end up in every templated status.
    auto status = read_text(fs::path(VELDRUNE_SOURCE_DIR) / "tests/fixtures/mastodon_status.json");
    while (!status.empty() && status.back() == '\n') status.pop_back();
    Upstream up(instances, threads, *ca, Template(status), base_port);

    const auto sock = dir / "events.sock";
    // The metrics listener takes the port just below base_port. Each instance gets one
    // [[translator.instances]] entry pointing at its upstream port.
    std::ostringstream cfg;
    cfg << "[translator]\nipc_socket_path = \"" << sock.string() << "\"\ncursor_path = \""
        << (dir / "cursor.json").string()
        << "\"\n[translator.metrics]\nbind = \"127.0.0.1:" << (base_port - 1) << "\"\n";
    for (std::size_t i = 0; i < instances; ++i) {
        cfg << "[[translator.instances]]\nhost = \"localhost:" << up.port(i)
            << "\"\naccess_token = \"t\"\nsoftware_hint = \"mastodon\"\n";
    }
    const unsigned short metrics_port = base_port - 1;

    std::printf(
        "scale_bench: N = %zu, trust %s (%zu roots), service on %zu cores, rate %.0f/s, "
        "%.0f %% repeats\n\n| figure | N = %zu |\n|---|---|\n",
        instances, trust.c_str(), roots, svc.size(), rate, repeats * 100, instances);

    // What the service costs with no instance at all, and with all of them while every
    // host refuses.
    auto settled = [&](const std::string& config) -> std::optional<std::pair<double, std::size_t>> {
        // Starts a service and waits up to 120 s until its metrics answer or it dies. It then
        // settles for 3 s before memory and descriptors are read. The Service destructor stops it
        // when the lambda returns, and nullopt means it never came up.
        Service s(dir, config, svc, cert_file, cert_dir);
        if (!wait_until([&] { return scrape(metrics_port).ok || !s.alive(); }, 120) || !s.alive())
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return std::pair{rss_kib(s.pid()), open_fds(s.pid())};
    };
    // head is the configuration up to the first instance entry.
    const std::string head = cfg.str().substr(0, cfg.str().find("[[translator.instances]]"));
    double base_rss = 0, zero_rss = 0;
    std::size_t base_fds = 0;
    if (!start_only) {
        // Puts "instances = []" before the metrics table so it belongs to [translator]. That gives
        // the same service with no instance at all.
        const auto zero =
            settled(head.substr(0, head.find("[translator.metrics]")) + "instances = []\n" +
                    head.substr(head.find("[translator.metrics]")));
        // This uses the full configuration before accept() has ever been called. Every port is
        // closed, so each host refuses.
        const auto refused = settled(cfg.str());
        if (!zero || !refused) {
            std::fprintf(stderr, "service did not start; see %s\n", (dir / "service.log").c_str());
            return 1;
        }
        std::tie(base_rss, base_fds) = *refused;
        zero_rss = zero->first;
    }
    // The measured start begins with no cursor and a fresh log, so both baseline runs leave no
    // trace in it.
    fs::remove(dir / "cursor.json");
    fs::remove(dir / "service.log");

    up.accept();
    // The clock starts before the fork, so the start time includes exec and the service's own
    // setup.
    const auto start = Clock::now();
    std::optional<Service> s;
    s.emplace(dir, cfg.str(), svc, cert_file, cert_dir);
    FrameReader reader(sock);
    std::size_t peak_fds = 0;
    // Samples the descriptor count every 20 ms while connecting, keeping the highest value.
    const bool up_all = wait_until(
        [&] {
            peak_fds = std::max(peak_fds, open_fds(s->pid()));
            return up.streaming() >= instances || !s->alive();
        },
        start_timeout);
    const double start_s = seconds_since(start);
    const double start_cpu = cpu_seconds(s->pid());
    if (!up_all || !s->alive()) {
        std::fprintf(stderr, "only %zu of %zu connected after %.0f s; see %s\n", up.streaming(),
                     instances, start_s, (dir / "service.log").c_str());
        return 1;
    }
    row("start until every connection is up", fmt("%.2f s, %.1f CPU-s", start_s, start_cpu));
    if (start_only) return 0;

    // Quiet: every connection open, each has had one status.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // Taken after 5 s, once every connection has had its first status.
    const double idle_rss = rss_kib(s->pid());
    const std::size_t idle_fds = open_fds(s->pid());
    const double idle_cpu0 = cpu_seconds(s->pid());
    const auto idle_t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_secs));
    // CPU seconds divided by wall seconds gives CPU time per idle second, printed in milliseconds.
    const double idle_cpu = (cpu_seconds(s->pid()) - idle_cpu0) / seconds_since(idle_t0);
    // Two baselines, each divided by N. For example, 300000 KiB connected minus 100000 KiB with no
    // instance, at N = 1000, gives 200 KiB per connection.
    row("resident memory per idle connection",
        fmt("%.1f KiB over no instance; %.1f KiB over all refused",
            (idle_rss - zero_rss) / static_cast<double>(instances),
            (idle_rss - base_rss) / static_cast<double>(instances)) +
            fmt(" (%.0f MiB connected, %.0f MiB refused, %.0f MiB with none)", idle_rss / 1024,
                base_rss / 1024, zero_rss / 1024));
    row("open descriptors, idle (refused; peak while connecting)",
        std::to_string(idle_fds) + " (" + std::to_string(base_fds) + "; " +
            std::to_string(peak_fds) + ")");
    row("CPU per idle second", fmt("%.2f ms", idle_cpu * 1e3));

    // Streaming: every instance at its share of the total rate.
    up.set_rate(rate, repeats);
    // The 3 s cover the up-to-1 s poll that each stream loop makes at rate zero, plus its first
    // phase-shifted gap.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    auto m0 = scrape(metrics_port);
    const double cpu0 = cpu_seconds(s->pid());
    const auto frames0 = reader.frames();
    const auto sent0 = up.sent();
    const auto t0 = Clock::now();
    std::vector<double> scrapes;
    // Scrapes once a second under load. Failed scrapes are left out of the timing figures.
    while (seconds_since(t0) < event_secs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        auto m = scrape(metrics_port);
        if (m.ok) scrapes.push_back(m.ms);
    }
    auto m1 = scrape(metrics_port);
    const double cpu1 = cpu_seconds(s->pid());
    const double elapsed = seconds_since(t0);
    // Received events come from the service's own counter, and sent events from the upstream's.
    // Both are printed, so a loss shows up as a difference.
    const double received = m1.received - m0.received;
    up.set_rate(0, repeats);
    row("CPU per received event, all streaming, " + fmt("%.0f %% repeats", repeats * 100),
        fmt("%.1f us (%.0f events/s received of %.0f/s sent", (cpu1 - cpu0) * 1e6 / received,
            received / elapsed, static_cast<double>(up.sent() - sent0) / elapsed) +
            fmt(", %.0f frames/s read; %.2f cores)",
                static_cast<double>(reader.frames() - frames0) / elapsed, (cpu1 - cpu0) / elapsed));
    // After sorting, index size/2 is the median; for an even count it is the upper of the two
    // middle values.
    std::sort(scrapes.begin(), scrapes.end());
    if (!scrapes.empty())
        row("\"/metrics\" scrape under that load, median / max",
            fmt("%.1f / %.1f ms", scrapes[scrapes.size() / 2], scrapes.back()) + " (" +
                std::to_string(scrapes.size()) + " scrapes)");

    // Outage: every connection dropped, every host refusing for a while, then back.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // The baselines are read after a 3 s pause, so streams set to rate zero have stopped writing
    // before the drop.
    const auto gaps0 = up.gap_pages(), gap_requests0 = up.gap_requests();
    const double rc_cpu0 = cpu_seconds(s->pid());
    const auto drop = Clock::now();
    up.refuse();
    // During the outage the predicate never holds, so the wait lasts the full outage and only
    // samples descriptors.
    std::size_t rc_peak_fds = 0;
    wait_until(
        [&] {
            rc_peak_fds = std::max(rc_peak_fds, open_fds(s->pid()));
            return false;
        },
        outage_secs);
    up.accept();
    const auto back = Clock::now();
    const bool again = wait_until(
        [&] {
            rc_peak_fds = std::max(rc_peak_fds, open_fds(s->pid()));
            return up.streaming() >= instances || !s->alive();
        },
        start_timeout);
    // The time from the drop includes the outage itself. The time from the hosts' return does not.
    const double rc_s = seconds_since(drop), rc_back_s = seconds_since(back);
    const double rc_cpu = cpu_seconds(s->pid()) - rc_cpu0;
    row(fmt("all reconnect after a %.0f s outage, every instance with a cursor", outage_secs),
        again ? fmt("%.2f s from the drop (%.2f s after the hosts came back), %.1f CPU-s", rc_s,
                    rc_back_s, rc_cpu) +
                    ", " + std::to_string(rc_peak_fds) + " descriptors at most, " +
                    std::to_string(up.gap_pages() - gaps0) + " gaps filled (" +
                    std::to_string(up.gap_requests() - gap_requests0) + " page requests)"
              : std::to_string(up.streaming()) + " of " + std::to_string(instances) +
                    " connected, " + std::to_string(up.gap_pages() - gaps0) +
                    " gaps filled after " + fmt("%.0f s", rc_s));
    std::fflush(stdout);

    s.reset();  // its cursor is flushed before the directory goes
    std::error_code ec;
    // Every instance held a cursor from its first status, so each reconnect should produce at
    // least one gap page.
    if (again && up.gap_pages() - gaps0 < instances) {
        // Worth a look: some instance reconnected without asking for what it missed.
        fs::copy_file(dir / "service.log", dir.string() + ".log", ec);
        std::fprintf(stderr, "not every gap was filled; the service's log is in %s.log\n",
                     dir.c_str());
    }
    fs::remove_all(dir, ec);
    // The exit status is nonzero when not every connection came back within the timeout.
    return again ? 0 : 1;
}
