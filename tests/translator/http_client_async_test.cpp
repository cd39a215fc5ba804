// The asynchronous form of the HTTP client: many requests at once on one thread, several
// io_contexts on several threads, connections kept per client, contexts destroyed under
// running transfers.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_client.hpp"
#include "loopback_servers.hpp"
#include "test_ca.hpp"
#include "test_instance.hpp"

namespace veldrune {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using http_client::Client;
using http_client::HttpError;
using http_client::Request;
using http_client::Response;
using test::HttpReply;
using test::SilentHosts;
using test::TestInstance;
using Result = Expected<Response, HttpError>;

class HttpClientAsync : public ::testing::Test {
  protected:
    TestInstance up_;
    test::TrustCa trust_{up_.ca()};
    Client client_ = Client::build(10s).value();
};

TEST_F(HttpClientAsync, HealthyHostAnswersWhileFiftySilentOnesWaitOnTheSameThread) {
    SilentHosts silent(50);
    up_.route("/ok", HttpReply::json("[1]"));
    asio::io_context io;
    std::vector<std::optional<Result>> silent_results(silent.size());
    std::optional<Result> healthy;
    std::size_t silent_done_before_healthy = 0;
    std::size_t silent_done = 0;

    for (std::size_t i = 0; i < silent.size(); ++i) {
        asio::co_spawn(
            io,
            [&, i]() -> asio::awaitable<void> {
                Request req{.url = silent.url(i, "/api/v1/timelines/public"), .timeout = 5s};
                auto r = co_await client_.async_get(std::move(req));
                silent_results[i].emplace(std::move(r));
                ++silent_done;
            },
            asio::detached);
    }
    // Started last, behind every silent request.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Request req{.url = up_.https_url("/ok")};
            auto r = co_await client_.async_get(std::move(req));
            healthy.emplace(std::move(r));
            silent_done_before_healthy = silent_done;
        },
        asio::detached);
    io.run();  // one thread for all 51

    ASSERT_TRUE(healthy && *healthy) << (healthy ? healthy->error().message : "not run");
    EXPECT_EQ((*healthy)->body, "[1]");
    EXPECT_EQ(silent_done_before_healthy, 0u);
    for (std::size_t i = 0; i < silent.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(silent_results[i]);
        ASSERT_FALSE(*silent_results[i]);
        EXPECT_EQ(silent_results[i]->error().kind, HttpError::Kind::Send);
        EXPECT_EQ(
            silent_results[i]->error().message,
            "error sending request for url (" + silent.url(i, "/api/v1/timelines/public") + ")");
    }
    // Every silent host had its connection at the same time: none waited for another.
    EXPECT_TRUE(TestInstance::wait_until([&] { return silent.accepted() == silent.size(); }));
}

TEST_F(HttpClientAsync, SeveralContextsOnSeveralThreadsShareOneClient) {
    constexpr int CONTEXTS = 4;
    constexpr int PER_CONTEXT = 8;
    SilentHosts silent(1);
    for (int c = 0; c < CONTEXTS; ++c) {
        for (int i = 0; i < PER_CONTEXT; ++i) {
            std::string body = "[" + std::to_string(c) + "," + std::to_string(i) + "]";
            up_.route("/d/" + std::to_string(c) + "/" + std::to_string(i), HttpReply::json(body));
        }
    }
    struct Lane {
        asio::io_context io;
        asio::cancellation_signal cancel;
        std::vector<std::string> bodies;
        std::optional<HttpError::Kind> canceled_kind;
    };
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int c = 0; c < CONTEXTS; ++c) lanes.push_back(std::make_unique<Lane>());
    for (int c = 0; c < CONTEXTS; ++c) {
        Lane& lane = *lanes[c];
        for (int i = 0; i < PER_CONTEXT; ++i) {
            asio::co_spawn(
                lane.io,
                [&, c, i]() -> asio::awaitable<void> {
                    Request req{
                        .url = up_.https_url("/d/" + std::to_string(c) + "/" + std::to_string(i))};
                    auto r = co_await client_.async_get(std::move(req));
                    lane.bodies.push_back(r ? r->body : r.error().message);
                    // The last answer of the lane cancels its silent request.
                    if (lane.bodies.size() == PER_CONTEXT) {
                        lane.cancel.emit(asio::cancellation_type::terminal);
                    }
                },
                asio::detached);
        }
        asio::co_spawn(
            lane.io,
            [&]() -> asio::awaitable<void> {
                Request req{.url = silent.url(0, "/x")};
                auto r = co_await client_.async_get(std::move(req));
                lane.canceled_kind = r ? std::nullopt : std::optional(r.error().kind);
            },
            asio::bind_cancellation_slot(lane.cancel.slot(), asio::detached));
    }
    std::vector<std::thread> threads;
    for (auto& lane : lanes) threads.emplace_back([&io = lane->io] { io.run(); });
    for (auto& t : threads) t.join();

    for (int c = 0; c < CONTEXTS; ++c) {
        SCOPED_TRACE(c);
        auto bodies = lanes[c]->bodies;
        std::sort(bodies.begin(), bodies.end());
        std::vector<std::string> want;
        for (int i = 0; i < PER_CONTEXT; ++i) {
            want.push_back("[" + std::to_string(c) + "," + std::to_string(i) + "]");
        }
        EXPECT_EQ(bodies, want);
        EXPECT_EQ(lanes[c]->canceled_kind, HttpError::Kind::Canceled);
    }
}

TEST_F(HttpClientAsync, TasksOnStrandsAreServedByTheirContext) {
    up_.route("/s", HttpReply::json("\"strand\""));
    asio::io_context io;
    const std::vector<std::pair<std::string, asio::any_io_executor>> executors = {
        {"strand of the context's executor", asio::make_strand(io)},
        {"strand of an any_io_executor",
         asio::make_strand(asio::any_io_executor(io.get_executor()))},
    };
    for (const auto& [name, ex] : executors) {
        SCOPED_TRACE(name);
        std::optional<Result> result;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                Request req{.url = up_.https_url("/s")};
                auto r = co_await client_.async_get(std::move(req));
                result.emplace(std::move(r));
            },
            asio::detached);
        io.restart();
        io.run();
        ASSERT_TRUE(result && *result) << (result ? result->error().message : "not run");
        EXPECT_EQ((*result)->body, "\"strand\"");
    }
}

TEST_F(HttpClientAsync, ConnectionsAreKeptPerClientBetweenItsRequests) {
    up_.route("/p", HttpReply::json("[]"));
    asio::io_context io;
    std::vector<std::string> errors;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) {
                Request req{.url = up_.https_url("/p")};
                auto r = co_await client_.async_get(std::move(req));
                if (!r) errors.push_back(r.error().message);
            }
            // The last request to a host closes the kept connection, so the next opens one.
            for (bool keep : {false, true}) {
                Request req{.url = up_.https_url("/p"), .keep_connection = keep};
                auto r = co_await client_.async_get(std::move(req));
                if (!r) errors.push_back(r.error().message);
            }
            // Another client, as each gap fill builds: a connection of its own.
            Client other = Client::build(10s).value();
            Request req{.url = up_.https_url("/p")};
            auto r = co_await other.async_get(std::move(req));
            if (!r) errors.push_back(r.error().message);
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(up_.requests_to("/p").size(), 6u);
    EXPECT_EQ(up_.tcp_connections(), 3u);
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

TEST_F(HttpClientAsync, DescriptorsAreGivenBackWhenTheClientGoes) {
    SilentHosts silent(10);
    up_.route("/k", HttpReply::json("[]"));
    asio::io_context io;
    asio::steady_timer reactor(io);  // the context's own descriptors exist from here on
    const std::size_t before = open_descriptors();
    {
        auto client = std::make_unique<Client>(Client::build(1s).value());
        for (std::size_t i = 0; i <= silent.size(); ++i) {
            asio::co_spawn(
                io,
                [&, i]() -> asio::awaitable<void> {
                    Request req{.url =
                                    i < silent.size() ? silent.url(i, "/x") : up_.https_url("/k")};
                    (void)co_await client->async_get(std::move(req));
                },
                asio::detached);
        }
        io.run();
        ASSERT_TRUE(TestInstance::wait_until([&] { return silent.accepted() == silent.size(); }));
        // The kept connection to the healthy host, and the loop's own, go with the client.
        client.reset();
        io.restart();
        io.run();
    }
    // What stays open is the silent hosts' side of each connection.
    EXPECT_TRUE(TestInstance::wait_until([&] {
        return open_descriptors() == before + silent.accepted();
    })) << open_descriptors()
        << " open, " << before << " before, " << silent.accepted() << " accepted";
}

TEST_F(HttpClientAsync, DestroyingAContextUnderManyTransfersLeavesTheClientUsable) {
    SilentHosts silent(20);
    HttpReply never = HttpReply::json("{}");
    never.head_delay = 60s;
    up_.route("/never", never);
    std::size_t resumed = 0;
    {
        asio::io_context io;
        for (std::size_t i = 0; i < silent.size() + 5; ++i) {
            asio::co_spawn(
                io,
                [&, i]() -> asio::awaitable<void> {
                    Request req{.url = i < silent.size() ? silent.url(i, "/x")
                                                         : up_.https_url("/never")};
                    (void)co_await client_.async_get(std::move(req));
                    ++resumed;
                },
                asio::detached);
        }
        std::thread runner([&] { io.run(); });
        ASSERT_TRUE(TestInstance::wait_until([&] {
            return silent.accepted() == silent.size() && up_.requests_to("/never").size() == 5;
        }));
        io.stop();
        runner.join();
    }
    EXPECT_EQ(resumed, 0u);

    up_.route("/after", HttpReply::json("\"still here\""));
    asio::io_context io;
    std::optional<Result> after;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Request req{.url = up_.https_url("/after")};
            auto r = co_await client_.async_get(std::move(req));
            after.emplace(std::move(r));
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(after && *after);
    EXPECT_EQ((*after)->body, "\"still here\"");
}

}  // namespace
}  // namespace veldrune
