// Client: the blocking form on a pool of easy handles, and the entry of the asynchronous
// form, whose loop is in multi_loop.cpp.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "http_client.hpp"
#include "http_client/client_impl.hpp"
#include "http_client/multi_loop.hpp"
#include "http_client/transfer.hpp"

namespace veldrune::http_client {

namespace asio = boost::asio;
using detail::Easy;
using detail::Result;

namespace {

// Runs curl_global_init once per process, however many clients are built, before build makes its
// first easy handle.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Initiate {
    std::shared_ptr<const Client::Impl> impl;

    template <typename Handler>
    void operator()(Handler&& handler, Request req) const {
        // The caller's executor, taken from the completion handler, is how async_perform finds the
        // io_context to run on and where it resumes the awaiting task.
        asio::any_io_executor caller = asio::get_associated_executor(handler);
        detail::async_perform(
            impl, std::move(req), std::move(caller),
            asio::any_completion_handler<void(Result)>(std::forward<Handler>(handler)));
    }
};

}  // namespace

// Pops the most recently returned handle, so a handle whose connections were just used is reused
// first. The lock covers only the pop; curl_easy_init runs outside it.
Easy Client::Impl::take() const {
    {
        std::lock_guard lock(mutex);
        if (!idle.empty()) {
            Easy e = std::move(idle.back());
            idle.pop_back();
            return e;
        }
    }
    return Easy(curl_easy_init());
}

void Client::Impl::give_back(Easy e) const {
    std::lock_guard lock(mutex);
    idle.push_back(std::move(e));
}

Result Client::Impl::perform(const Request& req) const {
    auto checked = detail::check(req);
    if (!checked) return unexpected(checked.error());
    Easy easy = take();
    if (!easy) return unexpected(detail::error(HttpError::Kind::Builder, "builder error"));
    // Clears options left from the handle's previous request while keeping its cached connections.
    curl_easy_reset(easy.get());
    detail::Transfer t;
    // The request's own time-out wins over the client's default.
    detail::prepare(t, easy.get(), req, req.timeout.value_or(timeout), *checked);
    CURLcode rc = curl_easy_perform(easy.get());
    Result result = detail::outcome(t, rc, *checked);
    // The token stays with the handle's options until the next reset; clear it now.
    curl_easy_reset(easy.get());
    // The handle goes back to the pool on error results too, since the outcome is already taken.
    give_back(std::move(easy));
    return result;
}

Expected<Client, HttpError> Client::build(std::chrono::milliseconds timeout) {
    global_init();
    auto impl = std::make_shared<Impl>();
    impl->timeout = timeout;
    // A handle is made and pooled at once, so a libcurl that cannot be initialised fails build
    // rather than the first get, and the pool starts with one idle handle.
    Easy first = impl->take();
    if (!first) {
        return unexpected(
            detail::error(HttpError::Kind::Builder, "libcurl could not be initialised"));
    }
    impl->give_back(std::move(first));
    return Client(std::move(impl));
}

std::chrono::milliseconds Client::timeout() const {
    return impl_->timeout;
}

Expected<Response, HttpError> Client::get(const Request& request) const {
    return impl_->perform(request);
}

asio::awaitable<Expected<Response, HttpError>> Client::async_get(Request request) const {
    // Named rather than a temporary of the co_await expression: g++ 12 may destroy such
    // a temporary twice.
    Initiate initiate{impl_};
    // Suspends until async_perform's handler runs on the caller's executor with the Result.
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        std::move(initiate), asio::use_awaitable, std::move(request));
    co_return result;
}

}  // namespace veldrune::http_client
