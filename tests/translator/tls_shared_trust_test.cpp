// Many wss connections at once on several threads share one trust store, while the
// store's file is replaced under them: every handshake sees a whole generation of it,
// and a generation lives as long as the connections that took it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "metrics.hpp"
#include "test_instance.hpp"
#include "tls_trust.hpp"
#include "upstream.hpp"
#include "upstream_test_ctx.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using test::TestInstance;
using test::WsAction;
using test::WsScript;
using Result = Expected<void, upstream::UpstreamError>;

TEST(SharedTrust, ManyConnectionsOnSeveralThreadsWhileTheStoreIsReplaced) {
    constexpr int CONNECTIONS = 48;
    constexpr int THREADS = 4;
    TestInstance up;
    const std::string update = test::envelope("update", test::status_json("7", "https://m/7"));
    up.set_ws_default(
        WsScript{{WsAction::text(update), WsAction::text(update), WsAction::close()}});

    auto dir = std::filesystem::temp_directory_path() /
               ("veldrune-shared-trust-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto bundle = dir / "bundle.pem";
    up.ca().write_ca(bundle);
    test::TrustCa trust(bundle);

    const auto received0 = metrics::EVENTS_RECEIVED_TOTAL.with({up.host()}).get();
    std::vector<std::unique_ptr<UpstreamCtx>> ctxs;
    std::vector<std::optional<Result>> results(CONNECTIONS);
    std::atomic<int> finished{0};
    boost::asio::io_context io;
    for (int i = 0; i < CONNECTIONS; ++i) {
        ctxs.push_back(std::make_unique<UpstreamCtx>(test::make_ctx(up.host())));
        // Each connection on a strand: its handlers one at a time, on any of the threads.
        boost::asio::co_spawn(boost::asio::make_strand(io),
                              upstream::connect_and_stream(*ctxs.back()),
                              [&, i](std::exception_ptr e, Result r) {
                                  if (!e) results[i].emplace(std::move(r));
                                  finished.fetch_add(1);
                              });
    }

    // A new file in place of the old one, again and again: each is a new generation,
    // built by whichever attempt sees it first.
    std::atomic<bool> stop{false};
    std::thread replacer([&] {
        for (int n = 0; !stop.load(); ++n) {
            auto next = dir / ("next-" + std::to_string(n));
            up.ca().write_ca(next);
            std::filesystem::rename(next, bundle);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) threads.emplace_back([&io] { io.run(); });
    // Beside the connections, callers that only take the current generation.
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (finished.load() < CONNECTIONS) {
                auto g = tls_trust::current();
                ASSERT_TRUE(g) << g.error();
                EXPECT_NE((*g)->store(), nullptr);
            }
        });
    }

    EXPECT_TRUE(TestInstance::wait_until([&] { return finished.load() == CONNECTIONS; }, 60s));
    stop = true;
    replacer.join();
    for (auto& t : readers) t.join();
    io.stop();
    for (auto& t : threads) t.join();
    std::filesystem::remove_all(dir);

    for (int i = 0; i < CONNECTIONS; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(results[i].has_value());
        EXPECT_TRUE(*results[i]) << results[i]->error();
        EXPECT_EQ(ctxs[i]->connected->load(), 0u);
    }
    EXPECT_EQ(metrics::EVENTS_RECEIVED_TOTAL.with({up.host()}).get() - received0, 2u * CONNECTIONS);
}

}  // namespace
}  // namespace veldrune
