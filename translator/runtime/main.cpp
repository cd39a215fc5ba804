// The process entry and the main sequence: start-up in a fixed order, the wait for
// SIGINT or SIGTERM, the final cursor flush, and the start-up error report.

#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "broadcast.hpp"
#include "config.hpp"
#include "cursor.hpp"
#include "instance_pool.hpp"
#include "ipc_server.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "metrics_server.hpp"
#include "runtime.hpp"
#include "startup_error.hpp"
#include "veldrune/dedup.hpp"
#include "veldrune/log.hpp"

namespace veldrune::main {
namespace {

constexpr const char* TARGET = "veldrune_translator";
constexpr const char* DEFAULT_CONFIG = "/etc/veldrune/veldrune.toml";

struct Args {
    std::filesystem::path config;
};

// Exits the process right away: help, version and usage errors, and fatal errors.
[[noreturn]] void exit_now(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    exit_now(101);
}

Args parse_args(int argc, char** argv) {
    CLI::App app{
        "Pulls Mastodon-API streaming feeds from N instances, normalizes, dedupes, broadcasts "
        "over UDS.",
        "veldrune-translator"};
    app.set_version_flag("-V,--version", "veldrune-translator 0.1.0");
    // CLI11 takes an empty variable for an absent one; set to the empty text it is still
    // the path asked for.
    std::string config = DEFAULT_CONFIG;
    if (const char* env = std::getenv("VELDRUNE_CONFIG")) config = env;
    app.add_option("--config", config, "Path to the configuration file")
        ->type_name("CONFIG")
        ->envname("VELDRUNE_CONFIG")
        ->default_str(DEFAULT_CONFIG);
    try {
        // CLI11 shows the help for "--help=x"; a value for a flag is a usage error.
        for (int i = 1; i < argc; ++i) {
            std::string_view arg = argv[i];
            if (arg == "--") break;
            for (std::string_view flag : {"--help=", "-h="}) {
                if (arg.starts_with(flag)) {
                    throw CLI::ArgumentMismatch("unexpected value '" +
                                                std::string(arg.substr(flag.size())) + "' for '" +
                                                std::string(flag.substr(0, flag.size() - 1)) +
                                                "' found; no more were expected");
                }
            }
        }
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        exit_now(0);
    } catch (const CLI::CallForVersion&) {
        std::cout << "veldrune-translator 0.1.0\n";
        exit_now(0);
    } catch (const CLI::ParseError& e) {
        std::cerr << "error: " << e.what() << "\n\nUsage: veldrune-translator [OPTIONS]\n\n"
                  << "For more information, try '--help'.\n";
        exit_now(2);
    }
    return Args{config};
}

// Sets the fill gauge from the dedup's fill ratio at start and every 15 s after.
boost::asio::awaitable<void> dedup_gauge_task(std::shared_ptr<Dedup> dedup) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(boost::asio::use_awaitable);
        metrics::DEDUP_BLOOM_FILL_PERMILLE.set(metrics::permille(dedup->fill_ratio()));
        next += std::chrono::seconds(15);
    }
}

}  // namespace

void spawn_dedup_gauge(boost::asio::io_context& io, std::shared_ptr<Dedup> dedup) {
    boost::asio::co_spawn(io, dedup_gauge_task(std::move(dedup)), boost::asio::detached);
}

// Installs the SIGINT and SIGTERM notifications and blocks until the first one arrives.
// The wait runs on a context of its own on the calling thread, so a worker kept busy by
// an instance cannot hold the shutdown back. The signal set stays installed afterwards,
// so later signals have no effect.
void shutdown_signal() {
    static boost::asio::io_context io(1);
    static std::optional<boost::asio::signal_set> signals;
    signals.emplace(io);
    boost::system::error_code ec;
    signals->add(SIGTERM, ec);
    if (ec) fatal("install SIGTERM handler: " + ec.message());
    signals->add(SIGINT, ec);
    if (ec) return;  // without SIGINT there is nothing to wait for: shut down now
    signals->async_wait([](const boost::system::error_code&, int) {});
    io.run_one();
}

Expected<void, StartupError> run(int argc, char** argv, Runtime& runtime) {
    auto& io = runtime.services();
    // The command line; help, version and usage errors end the process here.
    Args args = parse_args(argc, argv);

    // The logger, from the environment only.
    logsetup::init_logging();

    // The configuration file.
    auto loaded = config::load(args.config);
    if (!loaded) return unexpected(std::move(loaded).error());
    Config cfg = std::move(loaded).value();
    Translator& tr = cfg.translator;

    // The instances are known: log the start and make room for their descriptors.
    VELDRUNE_LOG(Info, TARGET, "veldrune-translator starting",
                 {"instance_count", static_cast<std::uint64_t>(tr.instances.size())},
                 {"ipc", tr.ipc_socket_path.string()});
    runtime::raise_descriptor_limit();

    // The count of open upstream connections that "/health" reads.
    auto connected = std::make_shared<std::atomic<std::uint64_t>>(0);

    // The metrics and health server.
    if (auto served = metrics::serve(io, tr.metrics.bind, connected); !served) {
        return unexpected(std::move(served).error());
    }

    // The deduplicator and its rotation. The limits were checked while loading, so this
    // only fails when memory runs out.
    auto dedup = Dedup::create(tr.dedup.expected_urls_24h, tr.dedup.false_positive_rate,
                               tr.dedup.generation_rotation_secs);
    if (!dedup) return unexpected(StartupError::message(dedup.error()));
    Dedup::spawn_rotation(*dedup, io);

    // The fill gauge.
    spawn_dedup_gauge(io, *dedup);

    // The cursor file, and its flusher on the thread for blocking file work.
    auto cursor = Cursor::load(tr.cursor_path);
    if (!cursor) return unexpected(std::move(cursor).error());
    cursor::spawn_flusher(runtime.blocking(), *cursor, tr.cursor_flush_secs);

    // The broadcast channel starts without a receiver: sends fail until a client connects.
    broadcast::Sender tx;
    try {
        tx = broadcast::channel(static_cast<std::size_t>(tr.broadcast_buffer));
    } catch (const std::bad_alloc&) {
        return unexpected(StartupError::message(
            "broadcast_buffer " + std::to_string(tr.broadcast_buffer) + " is too large"));
    }

    // The client socket and its accept loop.
    if (auto served = ipc_server::serve(io, tr.ipc_socket_path, tx); !served) {
        return unexpected(std::move(served).error());
    }

    // The instances, each on a worker in turn; returns once the last task has been started.
    instance_pool::Options placement;
    placement.io_for = [&runtime](std::size_t index) -> boost::asio::io_context& {
        return runtime.for_instance(index);
    };
    instance_pool::run(io, std::move(tr.instances), *dedup, *cursor, tx, connected, tr.retain_raw,
                       placement);

    // Only now the wait for SIGINT or SIGTERM.
    shutdown_signal();

    // Shutdown: the last flush waits for a periodic one in progress; none renames after it.
    VELDRUNE_LOG(Info, TARGET, "shutdown signal received; flushing cursor");
    if (auto flushed = (*cursor)->final_flush(); !flushed) {
        VELDRUNE_LOG(Warn, TARGET, "final cursor flush failed",
                     {"error", flushed.error().display()});
    }
    return {};
}

// "Error: " and the outermost context, then the causes: one indented by four spaces, or
// several numbered; further lines of a cause aligned under its text.
std::string report(const StartupError& error) {
    auto indent_lines = [](const std::string& text, const std::string& pad) {
        std::string out;
        for (char c : text) {
            out += c;
            if (c == '\n') out += pad;
        }
        return out;
    };
    std::string out = "Error: " + error.chain.front() + "\n";
    if (error.chain.size() == 1) return out;
    out += "\nCaused by:\n";
    if (error.chain.size() == 2) {
        out += "    " + indent_lines(error.chain[1], "    ") + "\n";
        return out;
    }
    for (std::size_t i = 1; i < error.chain.size(); ++i) {
        char index[32];  // room for any size_t, so the text is never cut
        std::snprintf(index, sizeof index, "%5zu: ", i - 1);
        out += index + indent_lines(error.chain[i], "       ") + "\n";
    }
    return out;
}

}  // namespace veldrune::main

int main(int argc, char** argv) {
    // A write to a socket whose peer has gone must fail, not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    std::optional<veldrune::Runtime> runtime;
    try {
        runtime.emplace(veldrune::runtime::worker_count());
    } catch (const std::exception& e) {
        veldrune::main::fatal(std::string("Failed building the Runtime: ") + e.what());
    }

    auto result = veldrune::main::run(argc, argv, *runtime);

    // Nothing is written to the log after the main sequence ends; the tasks are dropped
    // where they wait, and the socket file stays.
    veldrune::log::install(nullptr);
    if (!result) std::fputs(veldrune::main::report(result.error()).c_str(), stderr);
    veldrune::main::exit_now(result ? 0 : 1);
}
