#pragma once
// A bound on the bytes of large documents being read at once, across the whole process.
//
// Reading a document costs several times its size for as long as it is read; a
// document above LARGE_DOCUMENT_BYTES first waits for its share of a budget, so that
// many instances sending large messages at once take the memory of a few, one after
// another. The wait suspends only the waiting task: its worker thread runs other
// instances meanwhile. Waiters are served in the order they came, so a large request is
// never passed over by a stream of smaller ones.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace veldrune::upstream {

// Documents up to this size are read at once, without the budget.
inline constexpr std::size_t LARGE_DOCUMENT_BYTES = 64 * 1024;

class DocBudget {
  public:
    // A share of the budget, given back when destroyed.
    class Permit {
      public:
        Permit(Permit&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
            other.budget_ = nullptr;
        }
        Permit& operator=(Permit&& other) noexcept;
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;
        ~Permit() { reset(); }
        std::size_t bytes() const noexcept { return bytes_; }

      private:
        friend class DocBudget;
        Permit(DocBudget* budget, std::size_t bytes) noexcept : budget_(budget), bytes_(bytes) {}
        void reset() noexcept;
        DocBudget* budget_;
        std::size_t bytes_;
    };

    explicit DocBudget(std::size_t capacity) : capacity_(capacity) {}
    DocBudget(const DocBudget&) = delete;
    DocBudget& operator=(const DocBudget&) = delete;
    // Waiters still queued are dropped with it: it must outlive every task that uses it.
    ~DocBudget() = default;

    // Waits until `bytes` (at most the capacity) fit beside the permits out; none when
    // the wait is cancelled.
    boost::asio::awaitable<std::optional<Permit>> acquire(std::size_t bytes);

    std::size_t capacity() const noexcept { return capacity_; }
    std::size_t in_use() const;
    std::size_t waiting() const;

    // The one budget of the service, for streaming messages and gap-fill pages alike.
    static DocBudget& process();

  private:
    struct Waiter;

    void release(std::size_t bytes);
    // With the lock held: takes the waiters at the head that now fit.
    std::deque<std::shared_ptr<Waiter>> grant_locked();
    static void wake(const std::deque<std::shared_ptr<Waiter>>& granted);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace veldrune::upstream
