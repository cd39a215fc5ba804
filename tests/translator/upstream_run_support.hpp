#pragma once
// Runs one upstream operation on a runtime thread of its own, as each of the service's
// workers runs its instances, while the test watches from its own thread. The cancellation
// is emitted on that thread too, as a task's own would be.

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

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
            boost::asio::co_spawn(io_, std::move(op),
                                  boost::asio::bind_cancellation_slot(cancel_.slot(), done));
        } else {
            boost::asio::co_spawn(io_, std::move(op), done);
        }
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Runner() { stop(); }

    bool done() const { return done_; }
    // Waits for the operation to finish on its own; false if it does not within `timeout`.
    bool wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return TestInstance::wait_until([this] { return done(); }, timeout);
    }
    // Emits a terminal cancellation to the operation, as a dropped task gets.
    void cancel() {
        boost::asio::post(io_, [this] { cancel_.emit(boost::asio::cancellation_type::terminal); });
    }
    // Stops the runtime and destroys whatever is still suspended in it.
    void stop() {
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    const T& result() const { return *result_; }
    std::exception_ptr exception() const { return error_; }

  private:
    // The signal outlives the runtime: the operations bound to it refer to its slot.
    boost::asio::cancellation_signal cancel_;
    boost::asio::io_context io_{1};
    std::optional<T> result_;
    std::exception_ptr error_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace veldrune::test
