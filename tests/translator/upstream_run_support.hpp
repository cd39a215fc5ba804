#pragma once
// Runs one upstream operation on a strand of a small multi-threaded runtime, while the test
// watches from its own thread: one handler at a time, as on the service's workers, but on
// either thread. The cancellation is emitted on the strand too, as a task's own would be.

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "test_instance.hpp"

namespace veldrune::test {

template <typename T>
class Runner {
  public:
    // Not `cancellable`: for a test that destroys the runtime under the operation, since
    // a cancellation slot's handler must not outlive the runtime whose executor it holds.
    explicit Runner(boost::asio::awaitable<T> op, bool cancellable = true) {
        auto done = [this](std::exception_ptr e, T value) {
            error_ = e;
            result_.emplace(std::move(value));
            done_ = true;
        };
        if (cancellable) {
            boost::asio::co_spawn(strand_, std::move(op),
                                  boost::asio::bind_cancellation_slot(cancel_.slot(), done));
        } else {
            boost::asio::co_spawn(strand_, std::move(op), done);
        }
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Runner() { stop(); }

    bool done() const { return done_; }
    // Waits for the operation to finish on its own; false if it does not within `timeout`.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return TestInstance::wait_until([this] { return done(); }, timeout);
    }
    // Emits a terminal cancellation to the operation, as a dropped task gets.
    void cancel() {
        boost::asio::post(strand_,
                          [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
    }
    // Stops the runtime and destroys whatever is still suspended in it.
    void stop() {
        io_.stop();
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    const T& result() const { return *result_; }
    std::exception_ptr exception() const { return error_; }

  private:
    // The signal outlives the runtime: the operations bound to it refer to its slot.
    boost::asio::cancellation_signal cancel_;
    boost::asio::io_context io_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_{io_.get_executor()};
    std::optional<T> result_;
    std::exception_ptr error_;
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

}  // namespace veldrune::test
