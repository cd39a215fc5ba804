#pragma once
// The core library's error type.

#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "veldrune/json.hpp"

namespace veldrune {

class Error {
  public:
    struct Normalize {
        std::string message;
    };
    struct IpcFrame {
        std::string message;
    };
    struct Io {
        std::error_code code;
    };
    struct Json {
        JsonError error;
    };

    explicit Error(Normalize v) : v_(std::move(v)) {}
    explicit Error(IpcFrame v) : v_(std::move(v)) {}
    explicit Error(Io v) : v_(std::move(v)) {}
    explicit Error(Json v) : v_(std::move(v)) {}

    static Error normalize(std::string message) { return Error(Normalize{std::move(message)}); }

    // "normalize: ...", "ipc frame: ...", "io: ...", "json: ...".
    std::string to_string() const;

    const auto& variant() const noexcept { return v_; }

  private:
    std::variant<Normalize, IpcFrame, Io, Json> v_;
};

// The display text of an operating-system error: its message, then " (os error N)".
std::string os_error_text(const std::error_code& ec);

}  // namespace veldrune
