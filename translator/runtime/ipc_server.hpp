#pragma once
// The Unix-socket event server: one client at a time receives every event sent on the
// broadcast channel, one frame per event; a new connection replaces the previous one.

#include <filesystem>

#include "broadcast.hpp"
#include "startup_error.hpp"
#include "veldrune/expected.hpp"

namespace boost::asio {
class io_context;
}

namespace veldrune::ipc_server {

// Removes a stale socket at `path`, binds and listens there, logs, and starts the accept
// loop on `io`. Fails with the bind's error alone, without a context.
Expected<void, StartupError> serve(boost::asio::io_context& io, std::filesystem::path path,
                                   broadcast::Sender tx);

}  // namespace veldrune::ipc_server
