#pragma once
// The state behind a Client, shared by its copies and by the transfers still running.

#include <chrono>
#include <mutex>
#include <vector>

#include "http_client.hpp"
#include "http_client/multi_loop.hpp"
#include "http_client/transfer.hpp"

namespace veldrune::http_client {

struct Client::Impl {
    std::chrono::milliseconds timeout{};
    mutable std::mutex mutex;  // guards `idle`
    // Easy handles of the blocking form; each keeps its connections between requests.
    mutable std::vector<detail::Easy> idle;
    mutable detail::ClientLoops loops;

    // An idle handle, or a new one (null when libcurl cannot make it).
    detail::Easy take() const;
    void give_back(detail::Easy e) const;
    // The blocking form.
    detail::Result perform(const Request& req) const;
};

}  // namespace veldrune::http_client
