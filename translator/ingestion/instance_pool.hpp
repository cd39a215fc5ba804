#pragma once
// The instance pool: settles each configured instance's software and streaming base and
// starts its ingestion task. The set-ups of different instances overlap, so that a host
// that never answers holds up only itself; each instance still takes its own steps in
// order (software, gauge, discovery, task).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "broadcast.hpp"
#include "config.hpp"
#include "cursor.hpp"
#include "metrics.hpp"
#include "upstream.hpp"
#include "veldrune/dedup.hpp"
#include "veldrune/event.hpp"

namespace boost::asio {
class io_context;
}

namespace veldrune::instance_pool {

// The time-out of every detection and discovery request.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{10'000};

// Set-ups in flight at once: enough that dozens of silent hosts cost one time-out between
// them, few enough that a list of thousands does not open thousands of connections and
// TLS handshakes in the same moment.
inline constexpr std::size_t SETUPS_IN_FLIGHT = 64;

// Blocks the calling thread until the task of every instance has been started on `io`;
// the tasks run on `io`'s threads from the moment each is started. The set-ups run on
// the calling thread, on an io_context of its own. Ends the process (status 101) when
// the HTTP client cannot be built.
void run(boost::asio::io_context& io, std::vector<Instance> instances, std::shared_ptr<Dedup> dedup,
         std::shared_ptr<Cursor> cursor, broadcast::Sender tx, metrics::ConnectedCount connected,
         bool retain_raw);

// One instance's task: logs its start, then runs the per-instance loop for ever.
boost::asio::awaitable<void> instance_task(std::string host, SourceSoftware software,
                                           UpstreamCtx ctx);

// `run` with another request time-out and another task body, for tests.
using TaskBody =
    std::function<boost::asio::awaitable<void>(std::string, SourceSoftware, UpstreamCtx)>;
struct Options {
    std::chrono::milliseconds timeout = REQUEST_TIMEOUT;
    TaskBody task = instance_task;
    // Where the set-up and then the task of the instance at this position run, so that
    // the set-ups spread over the workers as the tasks do (each context must be running
    // meanwhile); unset: the set-ups on the calling thread and the tasks on `io`.
    std::function<boost::asio::io_context&(std::size_t)> io_for;
};
void run(boost::asio::io_context& io, std::vector<Instance> instances, std::shared_ptr<Dedup> dedup,
         std::shared_ptr<Cursor> cursor, broadcast::Sender tx, metrics::ConnectedCount connected,
         bool retain_raw, const Options& options);

}  // namespace veldrune::instance_pool
