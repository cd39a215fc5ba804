/*
 * Turns errors into text: each kind of Error gets a prefix that names where it arose, and OS error
 * codes also show their number.
 */
#include "veldrune/error.hpp"

#include <cstring>

namespace veldrune {

std::string Error::to_string() const {
    struct Visitor {
        std::string operator()(const Normalize& e) const { return "normalize: " + e.message; }
        std::string operator()(const IpcFrame& e) const { return "ipc frame: " + e.message; }
        std::string operator()(const Io& e) const { return "io: " + os_error_text(e.code); }
        std::string operator()(const Json& e) const { return "json: " + e.error.message; }
    };
    return std::visit(Visitor{}, v_);
}

std::string os_error_text(const std::error_code& ec) {
    // Only the system and generic categories hold OS error numbers, so only they get the "(os
    // error N)" suffix; other categories show their message alone.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
    }
    return ec.message();
}

}  // namespace veldrune
