#include "upstream/doc_budget.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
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

// A task waiting for its share: woken through its channel, which may be sent to from any
// thread and resumes the task on its own executor.
struct DocBudget::Waiter {
    Waiter(const asio::any_io_executor& executor, std::size_t n) : bytes(n), wake(executor, 1) {}
    std::size_t bytes;
    asio::experimental::concurrent_channel<void(error_code)> wake;
};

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
    // Never destroyed: tasks may still hold or wait for a share while the process exits.
    static DocBudget* budget = new DocBudget(PROCESS_BUDGET_BYTES);
    return *budget;
}

asio::awaitable<std::optional<DocBudget::Permit>> DocBudget::acquire(std::size_t bytes) {
    bytes = std::min(bytes, capacity_);
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty() && used_ + bytes <= capacity_) {
            used_ += bytes;
            co_return Permit(this, bytes);
        }
        waiter = std::make_shared<Waiter>(executor, bytes);
        waiters_.push_back(waiter);
    }
    auto [ec] = co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return Permit(this, bytes);

    // Cancelled: out of the queue, or, when its share was granted meanwhile, that share back.
    std::deque<std::shared_ptr<Waiter>> granted;
    bool was_granted = false;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
        if (it == waiters_.end()) {
            was_granted = true;
        } else {
            waiters_.erase(it);
            // A waiter at the head that did not fit may have held back smaller ones.
            granted = grant_locked();
        }
    }
    wake(granted);
    if (was_granted) release(bytes);
    co_return std::nullopt;
}

std::size_t DocBudget::in_use() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::size_t DocBudget::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void DocBudget::release(std::size_t bytes) {
    std::deque<std::shared_ptr<Waiter>> granted;
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
        granted = grant_locked();
    }
    wake(granted);
}

std::deque<std::shared_ptr<DocBudget::Waiter>> DocBudget::grant_locked() {
    std::deque<std::shared_ptr<Waiter>> out;
    while (!waiters_.empty() && used_ + waiters_.front()->bytes <= capacity_) {
        used_ += waiters_.front()->bytes;
        out.push_back(std::move(waiters_.front()));
        waiters_.pop_front();
    }
    return out;
}

void DocBudget::wake(const std::deque<std::shared_ptr<Waiter>>& granted) {
    // One slot per channel and one send per waiter: never refused.
    for (const auto& w : granted) w->wake.try_send(error_code{});
}

}  // namespace veldrune::upstream
