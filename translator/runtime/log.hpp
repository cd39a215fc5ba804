#pragma once
// The service's log sink: the filter directives, JSON lines or the pretty form, written
// to standard output.
//
//   VELDRUNE_LOG="info,veldrune_translator::upstream=debug"   filter
//   VELDRUNE_LOG_FORMAT=pretty                                 multi-line human form
//   NO_COLOR=1                                                 pretty form without colour

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veldrune/log.hpp"

namespace veldrune::logsetup {

// Comma-separated directives, each a bare level (the default) or `target=level`, where
// a target covers the targets below it (`a::b` is under `a`) and the longest matching
// target wins. Levels are error, warn, info, debug, trace or off, in any case.
class Filter {
  public:
    // nullopt when any directive is malformed. The empty text has no directives: it
    // enables nothing.
    static std::optional<Filter> parse(std::string_view text);
    // The filter the environment value selects: "info" when the value is absent, not
    // UTF-8 or malformed.
    static Filter from_env(std::optional<std::string_view> value);

    bool enabled(log::Level level, std::string_view target) const;
    log::Level max_level() const;

  private:
    struct Directive {
        std::string target;      // empty for the default
        std::uint8_t level = 0;  // 0 for off, else a log::Level
    };
    std::vector<Directive> directives_;  // targets only; later duplicates replace earlier
    std::optional<std::uint8_t> default_;
};

enum class Format { Json, Pretty };

struct Settings {
    Filter filter;
    Format format = Format::Json;
    bool colour = false;  // pretty form only

    // VELDRUNE_LOG, VELDRUNE_LOG_FORMAT and NO_COLOR, each nullopt when unset.
    static Settings from_env(std::optional<std::string_view> log_filter,
                             std::optional<std::string_view> log_format,
                             std::optional<std::string_view> no_color);
};

class LogSink final : public log::Sink {
  public:
    // Writes to the file descriptor `fd`, which stays the caller's.
    LogSink(Settings settings, int fd);

    bool enabled(log::Level level, std::string_view target) const override;
    log::Level max_level() const override;
    void write(const log::Record& record) override;

    // The text of one event, line end(s) included.
    std::string format(const log::Record& record) const;

  private:
    Settings settings_;
    int fd_;
    std::mutex write_mutex_;  // one event's text goes out whole
};

// Builds the sink from the environment and installs it as the process-wide logger on
// standard output.
void init_logging();

// The JSON line's time stamp: UTC with microseconds, "2024-05-01T12:00:03.042117Z".
std::string format_timestamp(std::chrono::system_clock::time_point time);

}  // namespace veldrune::logsetup
