#include "instance_pool.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>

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

// What the set-ups share. Each instance's set-up runs where its task will run, so the
// set-ups spread over the workers as the tasks do; `instances[i]` is touched by the one
// set-up of instance i, the rest only under `mutex` or read.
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
    // Without a placement the set-ups run on the calling thread's own context.
    boost::asio::io_context own{1};

    std::mutex mutex;  // guards the members below
    std::condition_variable all_done;
    std::size_t next = 0;   // the first instance no set-up has taken yet
    std::size_t lanes = 0;  // chains of set-ups still going
    std::exception_ptr failure;

    boost::asio::io_context& where(std::size_t index) {
        if (!options.io_for) return own;
        return options.io_for(index);
    }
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
    {
        std::lock_guard lock(pool.mutex);  // the shares' copies change their counts
        ctx.dedup = pool.dedup;
        ctx.cursor = pool.cursor;
        ctx.tx = pool.tx;
        ctx.connected = pool.connected;
    }
    ctx.retain_raw = pool.retain_raw;
    ctx.software = software;
    // Detached: never awaited and never aborted; it ends with the runtime.
    auto& target = pool.options.io_for ? pool.options.io_for(index) : pool.io;
    boost::asio::co_spawn(target, pool.options.task(std::move(host), software, std::move(ctx)),
                          boost::asio::detached);
}

// One of the parallel lanes: when a set-up ends, the lane takes the next instance in
// file order and starts its set-up where that instance's task will run.
void continue_lane(Pool& pool, std::exception_ptr failure) {
    std::size_t index = 0;
    {
        std::lock_guard lock(pool.mutex);
        if (failure && !pool.failure) pool.failure = failure;
        if (pool.failure || pool.next == pool.instances.size()) {
            // The last use of `pool` here: the caller may return once it is unlocked.
            if (--pool.lanes == 0) pool.all_done.notify_all();
            return;
        }
        index = pool.next++;
    }
    boost::asio::co_spawn(pool.where(index), set_up(pool, index),
                          [&pool](std::exception_ptr e) { continue_lane(pool, e); });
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
    {
        std::lock_guard lock(pool.mutex);
        pool.lanes = std::min(pool.instances.size(), SETUPS_IN_FLIGHT);
    }
    const std::size_t lanes = pool.lanes;
    for (std::size_t i = 0; i < lanes; ++i) continue_lane(pool, nullptr);
    if (!options.io_for) pool.own.run();
    std::unique_lock lock(pool.mutex);
    pool.all_done.wait(lock, [&] { return pool.lanes == 0; });
    if (pool.failure) std::rethrow_exception(pool.failure);
}

boost::asio::awaitable<void> instance_task(std::string host, SourceSoftware software,
                                           UpstreamCtx ctx) {
    VELDRUNE_LOG(Info, TARGET, "spawning instance task", {"host", host},
                 {"software", fmt(software)});
    co_await upstream::run(std::move(ctx));
}

}  // namespace veldrune::instance_pool
