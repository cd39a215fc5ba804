#include "instance_pool.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "http_client.hpp"
#include "nodeinfo.hpp"
#include "streaming_url.hpp"
#include "veldrune/log.hpp"

namespace veldrune::instance_pool {
namespace {

constexpr const char* TARGET = "veldrune_translator::instance_pool";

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

namespace {

// What the set-ups share; only the pool's own thread touches it.
struct Pool {
    boost::asio::io_context& io;
    const Options& options;
    http_client::Client client;
    std::vector<Instance> instances;
    std::shared_ptr<Dedup> dedup;
    std::shared_ptr<Cursor> cursor;
    broadcast::Sender tx;
    metrics::ConnectedCount connected;
    bool retain_raw;
    std::size_t next = 0;  // the first instance no set-up has taken yet
};

boost::asio::awaitable<void> set_up(Pool& pool, std::size_t index) {
    auto& instance = pool.instances[index];
    SourceSoftware software = instance.software_hint ? from_nodeinfo_name(*instance.software_hint)
                                                     : co_await nodeinfo::async_detect_software(
                                                           pool.client, instance.host);
    metrics::INSTANCE_SOFTWARE.with({instance.host, as_str(software)}).set(1);
    std::string base = co_await streaming_url::async_discover(pool.client, instance.host);
    std::string host = instance.host;

    UpstreamCtx ctx;
    ctx.instance = std::move(instance);
    ctx.streaming_base_url = std::move(base);
    ctx.dedup = pool.dedup;
    ctx.cursor = pool.cursor;
    ctx.tx = pool.tx;
    ctx.connected = pool.connected;
    ctx.retain_raw = pool.retain_raw;
    ctx.software = software;
    // Detached: never awaited and never aborted; it ends with the runtime.
    auto& target = pool.options.io_for ? pool.options.io_for(index) : pool.io;
    boost::asio::co_spawn(target, pool.options.task(std::move(host), software, std::move(ctx)),
                          boost::asio::detached);
}

// One of the parallel lanes: takes the next instance in file order until none is left.
boost::asio::awaitable<void> lane(Pool& pool) {
    while (pool.next < pool.instances.size()) co_await set_up(pool, pool.next++);
}

}  // namespace

void run(boost::asio::io_context& io, std::vector<Instance> instances, std::shared_ptr<Dedup> dedup,
         std::shared_ptr<Cursor> cursor, broadcast::Sender tx, metrics::ConnectedCount connected,
         bool retain_raw, const Options& options) {
    auto client = http_client::Client::build(options.timeout);
    if (!client) fatal("Failed building the HTTP client: " + client.error().message);

    Pool pool{io,
              options,
              std::move(*client),
              std::move(instances),
              std::move(dedup),
              std::move(cursor),
              std::move(tx),
              std::move(connected),
              retain_raw};
    // The requests run on this context, so the set-up needs no thread of the runtime.
    boost::asio::io_context setup(1);
    const std::size_t lanes = std::min(pool.instances.size(), SETUPS_IN_FLIGHT);
    for (std::size_t i = 0; i < lanes; ++i) {
        boost::asio::co_spawn(setup, lane(pool), [](std::exception_ptr e) {
            if (e) std::rethrow_exception(e);
        });
    }
    setup.run();
}

boost::asio::awaitable<void> instance_task(std::string host, SourceSoftware software,
                                           UpstreamCtx ctx) {
    VELDRUNE_LOG(Info, TARGET, "spawning instance task", {"host", host},
                 {"software", fmt(software)});
    co_await upstream::run(std::move(ctx));
}

}  // namespace veldrune::instance_pool
