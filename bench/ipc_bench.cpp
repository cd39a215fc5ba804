// ipc::write_frame of a ~1 KB payload to a Unix socket pair, a reader thread draining
// the other end.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "veldrune/ipc.hpp"

namespace {

// Each iteration is one framed write. The coroutine runs the benchmark loop itself, so all timing
// happens inside io.run() on this thread.
void BM_WriteFrame(benchmark::State& state) {
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
    boost::asio::io_context io;
    boost::asio::local::stream_protocol::socket writer(io), reader(io);
    boost::asio::local::connect_pair(writer, reader);

    // The drain thread does blocking reads on the raw descriptor so the writer's socket buffer
    // never fills and stalls the writes. It stops when read returns 0 or an error.
    std::thread drain([fd = reader.native_handle()] {
        char buf[1 << 16];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
    });

    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            for (auto _ : state) {
                if (auto ec = co_await veldrune::ipc::write_frame(writer, payload)) {
                    state.SkipWithError(ec.message().c_str());
                    break;
                }
            }
        },
        boost::asio::detached);
    io.run();

    // Closing the writer gives the reader end-of-file, which ends the drain loop; without it join
    // would block forever.
    writer.close();
    drain.join();
    state.SetItemsProcessed(state.iterations());
    // Each frame counts four bytes beyond its payload, so Arg(1024) reports 1028 bytes per write.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size() + 4));
}
BENCHMARK(BM_WriteFrame)->Arg(1024);

}  // namespace

BENCHMARK_MAIN();
