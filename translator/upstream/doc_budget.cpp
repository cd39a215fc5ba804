#include "upstream/doc_budget.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veldrune::upstream {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Reading a large document peaks at about five times its size (its index, its copy and
// what is built of it), beside the receive buffer that holds it. Two of the largest
// messages at once, with eight connections' full buffers, stay within 1.5 GiB.
constexpr std::size_t PROCESS_BUDGET_BYTES = 128 * 1024 * 1024;

}  // namespace

DocBudget::Permit& DocBudget::Permit::operator=(Permit&& other) noexcept {
    if (this != &other) {
        reset();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = other.bytes_;
    }
    return *this;
}

void DocBudget::Permit::reset() noexcept {
    if (budget_ != nullptr) std::exchange(budget_, nullptr)->release(bytes_);
}

DocBudget& DocBudget::process() {
    // Never destroyed: a task still waiting at exit must not be completed after the
    // runtime that would resume it is gone.
    static DocBudget* budget = new DocBudget(PROCESS_BUDGET_BYTES);
    return *budget;
}

asio::awaitable<std::optional<DocBudget::Permit>> DocBudget::acquire(std::size_t bytes) {
    bytes = std::min(bytes, capacity_);
    auto executor = co_await asio::this_coro::executor;
    auto token = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await asio::async_initiate<decltype(token), void(error_code)>(
        [this, bytes, executor](auto handler) {
            start(bytes, Handler(std::move(handler)), executor);
        },
        token);
    if (ec) co_return std::nullopt;
    co_return Permit(this, bytes);
}

std::size_t DocBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::size_t DocBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void DocBudget::start(std::size_t bytes, Handler handler, asio::any_io_executor executor) {
    std::unique_lock lock(mutex_);
    const std::uint64_t id = next_id_++;
    if (waiters_.empty() && used_ + bytes <= capacity_) {
        used_ += bytes;
        lock.unlock();
        complete(Waiter{id, bytes, std::move(handler), std::move(executor)}, {});
        return;
    }
    // The slot is emitted on the waiter's own executor, as is its completion below.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { cancel(id); });
    waiters_.push_back(Waiter{id, bytes, std::move(handler), std::move(executor)});
}

void DocBudget::cancel(std::uint64_t id) {
    std::optional<Waiter> cancelled;
    std::deque<Waiter> granted;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(waiters_.begin(), waiters_.end(),
                               [id](const Waiter& w) { return w.id == id; });
        // Already granted: its completion is on its way and it gives the permit back.
        if (it == waiters_.end()) return;
        cancelled.emplace(std::move(*it));
        waiters_.erase(it);
        // A waiter at the head that did not fit may have held back smaller ones.
        granted = grant_locked();
    }
    complete(std::move(*cancelled), asio::error::operation_aborted);
    for (auto& w : granted) complete(std::move(w), {});
}

void DocBudget::release(std::size_t bytes) {
    std::deque<Waiter> granted;
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
        granted = grant_locked();
    }
    for (auto& w : granted) complete(std::move(w), {});
}

std::deque<DocBudget::Waiter> DocBudget::grant_locked() {
    std::deque<Waiter> out;
    while (!waiters_.empty() && used_ + waiters_.front().bytes <= capacity_) {
        used_ += waiters_.front().bytes;
        out.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
    }
    return out;
}

void DocBudget::complete(Waiter waiter, error_code ec) {
    // Never resumed on the releasing thread: on its own executor, after the slot is
    // cleared there.
    asio::post(waiter.executor, [handler = std::move(waiter.handler), ec]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(ec);
    });
}

}  // namespace veldrune::upstream
