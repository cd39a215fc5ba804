/*
 * Formats a socket address as text, bracketing IPv6 addresses.
 */
#include "config.hpp"

namespace veldrune {

std::string SocketAddress::to_string() const {
    if (is_v6) return "[" + ip + "]:" + std::to_string(port);
    return ip + ":" + std::to_string(port);
}

}  // namespace veldrune
