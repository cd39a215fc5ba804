#pragma once
// The configuration records, read once at start from one TOML document.
//
//   auto cfg = config::load("/etc/veldrune/veldrune.toml");
//   if (!cfg) return unexpected(std::move(cfg).error());  // "loading config from ..."

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "startup_error.hpp"
#include "veldrune/expected.hpp"

namespace veldrune {

// A literal IP address and port ("127.0.0.1:9100", "[::1]:9100").
struct SocketAddress {
    std::string ip;  // canonical text, without brackets
    std::uint16_t port = 0;
    bool is_v6 = false;

    // The standard text form: IPv6 addresses in square brackets.
    std::string to_string() const;

    bool operator==(const SocketAddress&) const = default;
};

// Read and checked for its types; the log filter and format come from the environment.
struct Logging {
    std::string level = "info";
    std::string format = "json";

    bool operator==(const Logging&) const = default;
};

struct DedupCfg {
    std::uint64_t expected_urls_24h = 10000000;
    double false_positive_rate = 0.01;
    std::uint64_t generation_rotation_secs = 21600;

    bool operator==(const DedupCfg&) const = default;
};

struct Metrics {
    SocketAddress bind;

    bool operator==(const Metrics&) const = default;
};

struct Instance {
    std::string host;
    std::string stream = "public";
    std::string access_token;  // a secret: never logged
    std::optional<std::string> software_hint;
    std::uint64_t reconnect_min_delay_ms = 500;
    std::uint64_t reconnect_max_delay_ms = 30000;
    std::uint32_t gap_fill_max_pages = 5;

    bool operator==(const Instance&) const = default;
};

struct Translator {
    std::filesystem::path ipc_socket_path;
    std::filesystem::path cursor_path;
    std::uint64_t cursor_flush_secs = 5;
    std::uint64_t broadcast_buffer = 10000;
    bool retain_raw = false;
    DedupCfg dedup;
    Metrics metrics;
    std::vector<Instance> instances;

    bool operator==(const Translator&) const = default;
};

struct Config {
    Logging logging;
    Translator translator;
    // `server` is accepted whatever it holds and not kept.

    bool operator==(const Config&) const = default;
};

namespace config {

// The largest `broadcast_buffer` accepted: the channel rounds up to a power of two and
// allocates every slot at start, so 2^30 events (24 GiB of slots) is the ceiling.
inline constexpr std::uint64_t MAX_BROADCAST_BUFFER = std::uint64_t{1} << 30;

// Reads the file, expands its environment references and parses it; errors carry the
// chain "loading config from {}" over "reading {}" or "parsing TOML".
Expected<Config, StartupError> load(const std::filesystem::path& path);

// Parses an already expanded document and checks the value limits; an error is the
// reader's diagnostic ("TOML parse error at line L, column C", the line, a marker and
// the message), or the message alone where there is no place to show.
Expected<Config, std::string> parse(std::string_view text);

// Replaces each ${NAME} by the variable's value, an unset one by nothing (with a WARN).
std::string expand_env(std::string_view text);

}  // namespace config
}  // namespace veldrune
