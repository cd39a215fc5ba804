// The process-wide budget for large documents: never more out than its capacity, every
// waiter served, in the order of arrival, and nothing kept after a cancelled wait or a
// failure while a permit is held.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "upstream/doc_budget.hpp"

namespace veldrune::upstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(DocBudget, ManyTasksOnManyThreadsNeverExceedTheCapacityAndAllFinish) {
    constexpr std::size_t CAPACITY = 100;
    constexpr int TASKS = 40;
    DocBudget budget(CAPACITY);
    asio::io_context io;
    std::atomic<std::size_t> out{0}, most{0};
    std::atomic<int> done{0};
    std::atomic<bool> other_ran_while_waiting{false};
    std::mt19937 rng(7);
    for (int i = 0; i < TASKS; ++i) {
        // Sizes from small to over the capacity, which is served alone.
        const std::size_t size = std::uniform_int_distribution<std::size_t>(1, 130)(rng);
        asio::co_spawn(
            asio::make_strand(io),
            [&, size]() -> asio::awaitable<void> {
                auto permit = co_await budget.acquire(size);
                if (!permit) co_return;
                const auto now = out.fetch_add(permit->bytes()) + permit->bytes();
                for (auto m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                }
                asio::steady_timer hold(co_await asio::this_coro::executor, 2ms);
                co_await hold.async_wait(asio::use_awaitable);
                out.fetch_sub(permit->bytes());
                ++done;
            },
            asio::detached);
    }
    // A task that needs no budget keeps running while the others wait.
    asio::co_spawn(
        asio::make_strand(io),
        [&]() -> asio::awaitable<void> {
            asio::steady_timer tick(co_await asio::this_coro::executor, 1ms);
            co_await tick.async_wait(asio::use_awaitable);
            other_ran_while_waiting = budget.waiting() > 0;
        },
        asio::detached);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
    for (auto& t : threads) t.join();

    EXPECT_EQ(done.load(), TASKS);
    EXPECT_LE(most.load(), CAPACITY);
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
    EXPECT_TRUE(other_ran_while_waiting);
}

// Requests in arrival order: a large one at the head is not passed by smaller ones that
// would fit, so it cannot starve.
TEST(DocBudget, ServesWaitersInArrivalOrder) {
    DocBudget budget(100);
    asio::io_context io;
    std::vector<std::string> order;
    std::optional<DocBudget::Permit> first;
    auto request = [&](std::string name, std::size_t bytes, std::chrono::milliseconds hold) {
        asio::co_spawn(
            io,
            [&, name, bytes, hold]() -> asio::awaitable<void> {
                auto permit = co_await budget.acquire(bytes);
                order.push_back(name);
                asio::steady_timer t(co_await asio::this_coro::executor, hold);
                co_await t.async_wait(asio::use_awaitable);
            },
            asio::detached);
    };
    request("a", 60, 20ms);
    io.poll();  // "a" holds 60
    request("large", 100, 1ms);
    request("small", 10, 1ms);
    io.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"a"})) << "small passed the large one";
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "large", "small"}));
    EXPECT_EQ(budget.in_use(), 0u);
}

TEST(DocBudget, CancelledWaitEndsWithoutPermitAndLetsTheNextOneIn) {
    DocBudget budget(100);
    asio::io_context io;
    // Kept from running out of work, so that each poll goes on where the last one ended.
    auto work = asio::make_work_guard(io);
    asio::cancellation_signal cancel;
    std::optional<bool> cancelled_got_permit;
    bool next_got_permit = false;
    auto holder = std::make_shared<std::optional<DocBudget::Permit>>();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { *holder = co_await budget.acquire(50); },
        asio::detached);
    io.poll();
    ASSERT_TRUE(holder->has_value());
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto p = co_await budget.acquire(100);
            cancelled_got_permit = p.has_value();
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto p = co_await budget.acquire(40);
            next_got_permit = p.has_value();
        },
        asio::detached);
    io.poll();
    EXPECT_EQ(budget.waiting(), 2u);
    cancel.emit(asio::cancellation_type::terminal);
    io.poll();
    EXPECT_EQ(cancelled_got_permit, false);
    EXPECT_TRUE(next_got_permit) << "the cancelled head kept holding the queue";
    holder->reset();
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(DocBudget, PermitIsGivenBackWhenTheHandlingThrows) {
    DocBudget budget(100);
    asio::io_context io;
    bool caught = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto permit = co_await budget.acquire(70);
            throw std::runtime_error("handling failed");
        },
        [&](std::exception_ptr e) { caught = e != nullptr; });
    io.run();
    EXPECT_TRUE(caught);
    EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace veldrune::upstream
