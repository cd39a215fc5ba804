/*
 * Starts one detached upstream task per configured instance. For each instance in turn, run
 * settles the source software from the configured hint or a nodeinfo probe and records it as a
 * metric. It then discovers the streaming base URL and packs the instance, with the shared dedup,
 * cursor, sender and connection count, into a context that the task takes over. All probes share
 * one HTTP client built up front, and failing to build it ends the process.
 */
#include "instance_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>

#include "http_client.hpp"
#include "nodeinfo.hpp"
#include "streaming_url.hpp"
#include "veldrune/log.hpp"

namespace veldrune::instance_pool {
namespace {

constexpr const char* TARGET = "veldrune_translator::instance_pool";

// Flushes stdout first so earlier output is not lost, then exits at once with status 101; _Exit
// runs no atexit handlers or static destructors.
[[noreturn]] void fatal(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

}  // namespace

void run(boost::asio::io_context& io, std::vector<Instance> instances, std::shared_ptr<Dedup> dedup,
         std::shared_ptr<Cursor> cursor, broadcast::Sender tx, metrics::ConnectedCount connected,
         bool retain_raw) {
    run(io, std::move(instances), std::move(dedup), std::move(cursor), std::move(tx),
        std::move(connected), retain_raw, Options{});
}

void run(boost::asio::io_context& io, std::vector<Instance> instances, std::shared_ptr<Dedup> dedup,
         std::shared_ptr<Cursor> cursor, broadcast::Sender tx, metrics::ConnectedCount connected,
         bool retain_raw, const Options& options) {
    auto client = http_client::Client::build(options.timeout);
    if (!client) fatal("Failed building the HTTP client: " + client.error().message);

    for (std::size_t index = 0; index < instances.size(); ++index) {
        auto& instance = instances[index];
        // A configured hint avoids the network probe; otherwise detection and the discovery below
        // are plain calls made in the loop, one instance after another, before that instance's
        // task is spawned.
        SourceSoftware software = instance.software_hint
                                      ? from_nodeinfo_name(*instance.software_hint)
                                      : nodeinfo::detect_software(*client, instance.host);
        // The gauge is labelled with the host and software name and set to 1.
        metrics::INSTANCE_SOFTWARE.with({instance.host, as_str(software)}).set(1);
        std::string base = streaming_url::discover(*client, instance.host);
        // The host is copied out before the instance is moved into the context, since the task
        // also takes it as a separate argument.
        std::string host = instance.host;

        UpstreamCtx ctx;
        ctx.instance = std::move(instance);
        ctx.streaming_base_url = std::move(base);
        // Each context gets its own copies of the shared handles, so the arguments stay intact for
        // the next instance.
        ctx.dedup = dedup;
        ctx.cursor = cursor;
        ctx.tx = tx;
        ctx.connected = connected;
        ctx.retain_raw = retain_raw;
        ctx.software = software;
        // Detached: never awaited and never aborted; it ends with the runtime.
        auto& target = options.io_for ? options.io_for(index) : io;
        boost::asio::co_spawn(target, options.task(std::move(host), software, std::move(ctx)),
                              boost::asio::detached);
    }
}

boost::asio::awaitable<void> instance_task(std::string host, SourceSoftware software,
                                           UpstreamCtx ctx) {
    // Logs the host and software, then hands the context to upstream::run and finishes when that
    // does.
    VELDRUNE_LOG(Info, TARGET, "spawning instance task", {"host", host},
                 {"software", fmt(software)});
    co_await upstream::run(std::move(ctx));
}

}  // namespace veldrune::instance_pool
