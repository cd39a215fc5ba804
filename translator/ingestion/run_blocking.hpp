#pragma once
// The blocking forms of detection and discovery, for callers outside any runtime.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace veldrune::ingestion {

// Runs `op` to its end on a context of its own on the calling thread.
template <class T>
T run_blocking(boost::asio::awaitable<T> op) {
    boost::asio::io_context io(1);
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(op), [&out](std::exception_ptr e, T value) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(value));
    });
    io.run();
    return std::move(*out);
}

}  // namespace veldrune::ingestion
