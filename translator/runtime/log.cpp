/*
 * Builds the process's log sink from the environment: VELDRUNE_LOG becomes a Filter of an optional
 * default level plus per-target directives, VELDRUNE_LOG_FORMAT picks JSON or pretty text, and
 * NO_COLOR turns colour off in pretty text. init_logging installs one LogSink on standard output.
 * Each record is formatted without a lock, then written whole under write_mutex_, so concurrent
 * lines do not interleave. A failed write drops the rest of that record and reports it on standard
 * error.
 */
#include "log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "veldrune/error.hpp"
#include "veldrune/json.hpp"
#include "veldrune/utf8.hpp"

namespace veldrune::logsetup {
namespace {

// A limit beside the log::Level values cast to uint8_t; it names no level, so max_level maps it
// back to Error.
constexpr std::uint8_t OFF = 0;

// Strips ASCII space, tab, CR and LF only.
std::string_view trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Only `a` is lowered, so `b` must already be lowercase, as parse_level's names are: "WARN"
// matches "warn", but not the other way round.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// A level name, or OFF; nullopt for anything else.
std::optional<std::uint8_t> parse_level(std::string_view s) {
    static constexpr std::pair<std::string_view, std::uint8_t> names[] = {
        {"off", OFF},
        {"error", static_cast<std::uint8_t>(log::Level::Error)},
        {"warn", static_cast<std::uint8_t>(log::Level::Warn)},
        {"info", static_cast<std::uint8_t>(log::Level::Info)},
        {"debug", static_cast<std::uint8_t>(log::Level::Debug)},
        {"trace", static_cast<std::uint8_t>(log::Level::Trace)},
    };
    for (const auto& [name, level] : names) {
        if (iequals(s, name)) return level;
    }
    return std::nullopt;
}

// An empty target is refused, so a piece such as "=info" fails the whole filter.
bool valid_target(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// `target` is `prefix` itself or a module below it.
bool covers(std::string_view prefix, std::string_view target) {
    if (!target.starts_with(prefix)) return false;
    return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

// The view points into the environment itself, not into a copy.
std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

template <typename T>
void append_int(std::string& out, T v) {
    // 24 bytes hold any 64-bit integer with its sign, so to_chars cannot fail here.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

// Pads with zeros up to `width` but never truncates: 7 at width 2 gives "07", and 12345 at width 4
// stays "12345".
void append_padded(std::string& out, unsigned v, int width) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    for (auto n = res.ptr - buf; n < width; ++n) out += '0';
    out.append(buf, res.ptr);
}

// JSON has no NaN or infinities: those become the strings "NaN", "inf" and "-inf",
// which keeps the line valid and the value recognisable.
void append_double(std::string& out, double d, bool json) {
    if (std::isfinite(d)) {
        json::write_double(out, d);
        return;
    }
    std::string_view text = std::isnan(d) ? "NaN" : (d > 0 ? "inf" : "-inf");
    if (json) {
        json::write_string(out, text);
    } else {
        out += text;
    }
}

void append_value(std::string& out, const log::Field& f, bool json) {
    switch (f.kind) {
        case log::Field::Kind::U64:
            append_int(out, f.u64);
            return;
        case log::Field::Kind::I64:
            append_int(out, f.i64);
            return;
        case log::Field::Kind::F64:
            append_double(out, f.f64, json);
            return;
        case log::Field::Kind::Str:
            if (json) {
                json::write_string(out, f.str);
            } else {
                out += f.str;
            }
            return;
    }
}

// Gives UTC in the form YYYY-MM-DDTHH:MM:SS.ffffffZ, floored to the microsecond, with the day
// split off before the time of day.
void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto us = floor<microseconds>(time);
    auto day = floor<days>(us);
    year_month_day ymd{day};
    hh_mm_ss hms{us - day};
    append_padded(out, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
    out += '-';
    append_padded(out, static_cast<unsigned>(ymd.month()), 2);
    out += '-';
    append_padded(out, static_cast<unsigned>(ymd.day()), 2);
    out += 'T';
    append_padded(out, static_cast<unsigned>(hms.hours().count()), 2);
    out += ':';
    append_padded(out, static_cast<unsigned>(hms.minutes().count()), 2);
    out += ':';
    append_padded(out, static_cast<unsigned>(hms.seconds().count()), 2);
    out += '.';
    // At microsecond precision this counts 0 to 999999, so six digits always fit.
    append_padded(out, static_cast<unsigned>(hms.subseconds().count()), 6);
    out += 'Z';
}

constexpr std::string_view RESET = "\x1b[0m";
constexpr std::string_view DIM = "\x1b[2m";
constexpr std::string_view BOLD = "\x1b[1m";
constexpr std::string_view ITALIC = "\x1b[3m";

std::string_view level_colour(log::Level level) {
    switch (level) {
        case log::Level::Error:
            return "\x1b[31m";
        case log::Level::Warn:
            return "\x1b[33m";
        case log::Level::Info:
            return "\x1b[32m";
        case log::Level::Debug:
            return "\x1b[34m";
        case log::Level::Trace:
            return "\x1b[35m";
    }
    // Reached only for a value outside the five enumerators; the line is then uncoloured.
    return "";
}

// Goes straight to standard error, past the sink and its lock, since the sink's own descriptor
// just failed.
void report_dropped(const std::string& error) {
    std::string text = "failed to write log line: " + error + "\n";
    auto n = ::write(STDERR_FILENO, text.data(), text.size());
    (void)n;  // nowhere left to report to
}

}  // namespace

// Comma-separated pieces, empty ones skipped. A bare level sets the default, and the last one
// wins. "target=level" adds a directive, and a repeated target overwrites its level. Any bad piece
// rejects the whole text. "warn, veldrune=debug" gives default warn and one directive.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    while (true) {
        auto comma = text.find(',');
        auto piece = trim(text.substr(0, comma));
        if (!piece.empty()) {
            auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                auto level = parse_level(piece);
                if (!level) return std::nullopt;
                filter.default_ = *level;
            } else {
                auto target = trim(piece.substr(0, eq));
                auto level = parse_level(trim(piece.substr(eq + 1)));
                if (!level || !valid_target(target)) return std::nullopt;
                auto& ds = filter.directives_;
                auto same = std::find_if(ds.begin(), ds.end(),
                                         [&](const Directive& d) { return d.target == target; });
                if (same != ds.end()) {
                    same->level = *level;
                } else {
                    ds.push_back(Directive{std::string(target), *level});
                }
            }
        }
        // find on the remaining text reaches npos once the last piece is parsed, so a trailing
        // comma only adds an empty piece.
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return filter;
}

// Unset, non-UTF-8 or unparsable text falls back to "info". An empty string parses fine to no
// default and no directives, so it enables nothing.
Filter Filter::from_env(std::optional<std::string_view> value) {
    if (value && utf8::valid(*value)) {
        if (auto parsed = parse(*value)) return std::move(*parsed);
    }
    return *parse("info");
}

// The longest covering directive decides, then the default, then OFF. With "a=warn,a::b=trace",
// target "a::b::c" gets trace, "a::x" gets warn, and "z" gets the default.
bool Filter::enabled(log::Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (covers(d.target, target) &&
            (best == nullptr || d.target.size() > best->target.size())) {
            best = &d;
        }
    }
    std::uint8_t limit = best ? best->level : default_.value_or(OFF);
    return static_cast<std::uint8_t>(level) <= limit;
}

// The highest limit anywhere, so no record that enabled() would pass is above it.
log::Level Filter::max_level() const {
    std::uint8_t most = default_.value_or(OFF);
    for (const auto& d : directives_) most = std::max(most, d.level);
    // Nothing enabled at all still has to be a level; enabled() refuses each call then.
    return most == OFF ? log::Level::Error : static_cast<log::Level>(most);
}

// Only the exact text "pretty" selects pretty output; unset or anything else means JSON. Colour
// needs pretty output and a NO_COLOR that is unset, empty or not UTF-8.
Settings Settings::from_env(std::optional<std::string_view> log_filter,
                            std::optional<std::string_view> log_format,
                            std::optional<std::string_view> no_color) {
    Settings s{Filter::from_env(log_filter)};
    s.format = log_format && *log_format == "pretty" ? Format::Pretty : Format::Json;
    bool colour_off = no_color && utf8::valid(*no_color) && !no_color->empty();
    s.colour = s.format == Format::Pretty && !colour_off;
    return s;
}

LogSink::LogSink(Settings settings, int fd) : settings_(std::move(settings)), fd_(fd) {}

bool LogSink::enabled(log::Level level, std::string_view target) const {
    return settings_.filter.enabled(level, target);
}

log::Level LogSink::max_level() const {
    return settings_.filter.max_level();
}

std::string LogSink::format(const log::Record& r) const {
    std::string out;
    out.reserve(256);
    // One object per line: timestamp, level, a "fields" object led by the message, then the
    // target.
    if (settings_.format == Format::Json) {
        out += "{\"timestamp\":\"";
        append_timestamp(out, r.time);
        out += "\",\"level\":\"";
        out += log::as_str(r.level);
        out += "\",\"fields\":{\"message\":";
        json::write_string(out, r.message);
        for (const auto& f : r.fields) {
            out += ',';
            json::write_string(out, f.name);
            out += ':';
            append_value(out, f, true);
        }
        out += "},\"target\":";
        json::write_string(out, r.target);
        out += "}\n";
        return out;
    }

    const bool c = settings_.colour;
    auto style = [&](std::string_view code) {
        if (c) out += code;
    };
    style(DIM);
    append_timestamp(out, r.time);
    style(RESET);
    out += ' ';
    auto level = log::as_str(r.level);
    style(level_colour(r.level));
    // Right-aligns the level name in five columns: "info" gets one leading space, "error" none.
    out.append(5 - std::min<std::size_t>(level.size(), 5), ' ');
    out += level;
    style(RESET);
    out += ' ';
    style(BOLD);
    out += r.target;
    style(RESET);
    out += ": ";
    out += r.message;
    for (const auto& f : r.fields) {
        out += ' ';
        style(ITALIC);
        out += f.name;
        style(RESET);
        out += '=';
        append_value(out, f, false);
    }
    // The source location goes on its own indented line, and a blank line separates records.
    out += "\n    ";
    style(DIM);
    out += "at";
    style(RESET);
    out += ' ';
    // A null file name prints as "?".
    out += r.file ? r.file : "?";
    out += ':';
    append_int(out, r.line);
    out += "\n\n";
    return out;
}

// Formatting happens before the lock, so only the system calls are serialised. Short writes resume
// at `done`, and EINTR retries. Any other error or a zero-byte write abandons what remains, which
// can leave a partial line on the descriptor.
void LogSink::write(const log::Record& record) {
    std::string text = format(record);
    std::lock_guard lock(write_mutex_);
    std::size_t done = 0;
    while (done < text.size()) {
        auto n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            report_dropped(os_error_text(std::error_code(errno, std::system_category())));
            return;
        }
        if (n == 0) {
            report_dropped("write zero");
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

// Reads the three variables once; later changes to the environment have no effect on the installed
// sink.
void init_logging() {
    auto settings =
        Settings::from_env(env("VELDRUNE_LOG"), env("VELDRUNE_LOG_FORMAT"), env("NO_COLOR"));
    log::install(std::make_shared<LogSink>(std::move(settings), STDOUT_FILENO));
}

// The same timestamp form the sink writes, for callers outside it.
std::string format_timestamp(std::chrono::system_clock::time_point time) {
    std::string out;
    append_timestamp(out, time);
    return out;
}

}  // namespace veldrune::logsetup
