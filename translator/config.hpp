#pragma once
// The configuration records, read once at start.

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
    std::string ip;  // without brackets
    std::uint16_t port = 0;
    bool is_v6 = false;

    // The standard text form: IPv6 addresses in square brackets.
    std::string to_string() const;
};

struct Logging {
    std::string level = "info";
    std::string format = "json";
};

struct DedupCfg {
    std::uint64_t expected_urls_24h = 10000000;
    double false_positive_rate = 0.01;
    std::uint64_t generation_rotation_secs = 21600;
};

struct Metrics {
    SocketAddress bind;
};

struct Instance {
    std::string host;
    std::string stream = "public";
    std::string access_token;  // a secret: never logged
    std::optional<std::string> software_hint;
    std::uint64_t reconnect_min_delay_ms = 500;
    std::uint64_t reconnect_max_delay_ms = 30000;
    std::uint32_t gap_fill_max_pages = 5;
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
};

struct Config {
    Logging logging;
    Translator translator;
};

namespace config {

// Reads the file, expands its environment references and parses it; errors carry the
// chain "loading config from {}" over "reading {}" or "parsing TOML".
Expected<Config, StartupError> load(const std::filesystem::path& path);

// Parses an already expanded document; errors are the reader's diagnostic.
Expected<Config, std::string> parse(std::string_view text);

// Replaces each ${NAME} by the variable's value, an unset one by nothing (with a WARN).
std::string expand_env(std::string_view text);

}  // namespace config
}  // namespace veldrune
