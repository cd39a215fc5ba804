#pragma once
// The asynchronous form: one libcurl multi handle per client and io_context, driven by
// readiness waits and a timer on the context, with no thread of its own.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "http_client.hpp"
#include "http_client/transfer.hpp"

namespace veldrune::http_client::detail {

struct Core;

// The io_contexts that hold a multi handle of one client; destroying it closes each
// handle on its own context.
class ClientLoops {
  public:
    ClientLoops();
    ~ClientLoops();
    ClientLoops(const ClientLoops&) = delete;
    ClientLoops& operator=(const ClientLoops&) = delete;

    // The key of this client's handle on every context.
    std::uint64_t id() const { return id_; }
    void note(const std::shared_ptr<Core>& core);

  private:
    std::uint64_t id_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<Core>> cores_;
};

// Runs `request` on the io_context behind `caller` and hands the result to `handler` on
// `caller`; `client` stays alive until then. The handler's cancellation slot aborts the
// transfer.
void async_perform(std::shared_ptr<const Client::Impl> client, Request request,
                   boost::asio::any_io_executor caller,
                   boost::asio::any_completion_handler<void(Result)> handler);

}  // namespace veldrune::http_client::detail
