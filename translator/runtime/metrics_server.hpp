#pragma once
// The HTTP server of "/metrics" (the registry's exposition) and "/health" (whether any
// instance is connected), and the policy by which it keeps its connections.

#include <cstddef>
#include <cstdint>

#include "config.hpp"
#include "metrics.hpp"
#include "startup_error.hpp"
#include "veldrune/expected.hpp"

namespace boost::asio {
class io_context;
}

namespace veldrune::metrics {

// Open connections the server keeps at most, so that idle clients cannot take the
// descriptors the rest of the service needs; a newcomer past it takes the seat of the one
// that has waited longest without a complete request.
inline constexpr std::size_t MAX_CONNECTIONS = 64;

// Binds the listener on `bind`, logs, and starts the server task on `io`; returns the
// port it listens on (the one the system chose for port 0). A bind failure is returned
// as the operating system's error, without a context.
Expected<std::uint16_t, StartupError> serve(boost::asio::io_context& io, const SocketAddress& bind,
                                            ConnectedCount connected);

}  // namespace veldrune::metrics
