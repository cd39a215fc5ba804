/*
 * Checks the translator's logging setup: how filter directive strings are parsed and fall back
 * when read from the environment, how settings pick the format and colour, how timestamps are
 * written, and how LogSink turns records into JSON lines or pretty text and writes them to a
 * descriptor. Every record carries the same time, file and line, so whole output lines can be
 * compared byte for byte. Sinks given descriptor -1 are only asked to format. Sinks that write use
 * a temporary file that is read back afterwards. One test installs a sink globally with
 * log::install and removes it again with log::install(nullptr) before reading.
 */
#include "log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "veldrune/json.hpp"

namespace veldrune::logsetup {
namespace {

using log::Level;
using namespace std::chrono;

// The sum has microsecond precision; the cast turns it into a plain system_clock::time_point so it
// can be compared and stored like any clock reading.
system_clock::time_point at(sys_days day, microseconds since_midnight) {
    return time_point_cast<system_clock::duration>(day + since_midnight);
}

// Noon plus 3 s and 42117 µs. The fraction has a leading zero, so every expected ".042117" also
// checks that the microseconds are zero-padded to six digits.
const auto NOON = at(sys_days{year{2024} / 5 / 1}, hours{12} + seconds{3} + microseconds{42117});

// Only level, target, message and fields vary between records; file and line are fixed, which is
// why the pretty form always ends with "at translator/metrics.cpp:42".
log::Record record(Level level, std::string_view target, std::string_view message,
                   std::span<const log::Field> fields) {
    return log::Record{level, target, message, fields, "translator/metrics.cpp", 42, NOON};
}

// Format and colour are left unset, which the FormatAndColour cases show gives JSON without
// colour; the filter text "trace" enables every level.
Settings json_settings(const char* filter = "trace") {
    return Settings::from_env(filter, std::nullopt, std::nullopt);
}

// A temporary file as the sink's output.
class OutputFile {
  public:
    // mkstemp rewrites the XXXXXX in the buffer in place and opens the file, so the name is copied
    // only after the call and kept for the unlink in the destructor.
    OutputFile() {
        char path[] = "/tmp/veldrune-log-XXXXXX";
        fd_ = ::mkstemp(path);
        path_ = path;
    }
    ~OutputFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    // pread does not move the descriptor's offset, so reading back does not disturb where the
    // sink's next write lands; the loop ends at end of file (0) or on an error (-1).
    std::string text() const {
        std::string out;
        char buf[65536];
        for (off_t off = 0;;) {
            auto n = ::pread(fd_, buf, sizeof buf, off);
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            off += n;
        }
        return out;
    }

  private:
    int fd_ = -1;
    std::string path_;
};

// A target matches a directive when it equals the directive's target or continues it after "::";
// that is why "upstream::ws" matches and "upstreamer" does not.
TEST(LogFilter, DirectiveGrammar) {
    struct Probe {
        Level level;
        const char* target;
        bool enabled;
    };
    const struct {
        const char* text;
        bool valid;
        std::vector<Probe> probes;
    } cases[] = {
        {"info",
         true,
         {{Level::Info, "veldrune_translator", true},
          {Level::Debug, "veldrune_translator", false}}},
        {"WaRn", true, {{Level::Warn, "x", true}, {Level::Info, "x", false}}},
        {"trace", true, {{Level::Trace, "x", true}}},
        {"off", true, {{Level::Error, "x", false}}},
        // The empty value has no directives: nothing at all is enabled.
        {"", true, {{Level::Error, "x", false}}},
        // Only the named target and those below it; no default for the rest.
        {"veldrune_translator::upstream=debug",
         true,
         {{Level::Debug, "veldrune_translator::upstream", true},
          {Level::Debug, "veldrune_translator::upstream::ws", true},
          {Level::Trace, "veldrune_translator::upstream", false},
          {Level::Error, "veldrune_translator", false},
          {Level::Error, "veldrune_translator::upstreamer", false},
          {Level::Error, "veldrune_core::dedup", false}}},
        // The most specific directive wins whatever the order.
        {"a::b=trace,warn,a=error",
         true,
         {{Level::Trace, "a::b::c", true},
          {Level::Warn, "a", false},
          {Level::Error, "a", true},
          {Level::Warn, "other", true},
          {Level::Info, "other", false}}},
        {"debug,noisy=off", true, {{Level::Error, "noisy", false}, {Level::Debug, "quiet", true}}},
        // A later directive for the same target, or a later default, replaces the earlier.
        {"a=trace,a=warn,debug,error",
         true,
         {{Level::Info, "a", false}, {Level::Warn, "b", false}}},
        {" info , a = DEBUG ,", true, {{Level::Debug, "a", true}, {Level::Debug, "b", false}}},
        {"verbose", false, {}},
        {"info,a=loud", false, {}},
        {"=info", false, {}},
        {"a=b=info", false, {}},
        {"a", false, {}},
        {"a b=info", false, {}},
        {"a[span]=info", false, {}},
        {"3", false, {}},
    };
    // A case that fails to parse has an empty probe list, so f-> is only dereferenced when parse
    // produced a filter.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("filter \"") + c.text + "\"");
        auto f = Filter::parse(c.text);
        ASSERT_EQ(f.has_value(), c.valid);
        for (const auto& p : c.probes) {
            EXPECT_EQ(f->enabled(p.level, p.target), p.enabled)
                << log::as_str(p.level) << " " << p.target;
        }
    }
}

// An unset, unparseable or non-UTF-8 value falls back to "info". A single bad directive rejects
// the whole value: "warn,x=bogus" enables info and not just warn. A valid value is used as given,
// so the empty value enables nothing.
TEST(LogFilter, EnvironmentValueFallsBackToInfo) {
    const struct {
        std::optional<std::string_view> value;
        bool info, debug;
    } cases[] = {
        {std::nullopt, true, false},   {"nonsense", true, false},
        {"warn,x=bogus", true, false}, {"\xff\xfe", true, false},  // not UTF-8
        {"debug", true, true},         {"", false, false},
    };
    for (const auto& c : cases) {
        auto f = Filter::from_env(c.value);
        SCOPED_TRACE(c.value ? std::string(*c.value) : "(unset)");
        EXPECT_EQ(f.enabled(Level::Info, "veldrune_translator"), c.info);
        EXPECT_EQ(f.enabled(Level::Debug, "veldrune_translator"), c.debug);
    }
}

// max_level is the most verbose level that any directive enables; an unset environment value gives
// Info through the fallback.
TEST(LogFilter, MaxLevelIsTheMostVerboseDirective) {
    EXPECT_EQ(Filter::from_env(std::nullopt).max_level(), Level::Info);
    EXPECT_EQ(Filter::parse("warn,a::b=trace")->max_level(), Level::Trace);
    EXPECT_EQ(Filter::parse("a=debug")->max_level(), Level::Debug);
    // Nothing enabled still reports a level, and enabled() refuses it.
    auto none = *Filter::parse("off");
    EXPECT_EQ(none.max_level(), Level::Error);
    EXPECT_FALSE(none.enabled(Level::Error, "x"));
}

// The format must be exactly "json" or "pretty", so a change of case or a trailing space gives
// JSON. Colour is on only for Pretty, and only when no_color is unset, empty or not UTF-8; any
// other value, such as "1", turns it off.
TEST(LogSettings, FormatAndColour) {
    const struct {
        std::optional<std::string_view> format, no_color;
        Format want;
        bool colour;
    } cases[] = {
        {std::nullopt, std::nullopt, Format::Json, false},
        {"json", std::nullopt, Format::Json, false},
        {"pretty", std::nullopt, Format::Pretty, true},
        {"pretty", "", Format::Pretty, true},
        {"pretty", "1", Format::Pretty, false},
        {"pretty", "\xff", Format::Pretty, true},  // not UTF-8 counts as unset
        {"Pretty", std::nullopt, Format::Json, false},
        {"pretty ", std::nullopt, Format::Json, false},
        {"json", "", Format::Json, false},
    };
    for (const auto& c : cases) {
        auto s = Settings::from_env(std::nullopt, c.format, c.no_color);
        SCOPED_TRACE(std::string(c.format.value_or("(unset)")) + " / " +
                     std::string(c.no_color.value_or("(unset)")));
        EXPECT_EQ(s.format, c.want);
        EXPECT_EQ(s.colour, c.colour);
    }
}

// Times before the epoch round down to the earlier instant: one microsecond before the epoch is
// 23:59:59.999999 of the previous day, not a negative fraction.
TEST(LogTimestamp, UtcWithMicroseconds) {
    const struct {
        system_clock::time_point time;
        const char* want;
    } cases[] = {
        {NOON, "2024-05-01T12:00:03.042117Z"},
        {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
        {system_clock::time_point{} - microseconds{1}, "1969-12-31T23:59:59.999999Z"},
        {at(sys_days{year{2024} / 2 / 29}, hours{23} + minutes{59} + seconds{59}) +
             nanoseconds{999999999},  // sub-microseconds are cut, not rounded
         "2024-02-29T23:59:59.999999Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.time), c.want);
}

TEST(LogJson, LineShape) {
    LogSink sink(json_settings(), -1);
    const log::Field fields[] = {
        {"host", std::string_view("a\"b\\c\nd\x01")},
        {"count", std::uint64_t{18446744073709551615u}},
        {"delta", std::int64_t{-7}},
        {"ratio", 0.25},
        {"whole", 2.0},
        {"ok", true},
        {"message", std::string_view("not the first")},
    };
    auto line = sink.format(
        record(Level::Warn, "veldrune_translator::ipc_server", "client \"gone\"", fields));
    EXPECT_EQ(line,
              "{\"timestamp\":\"2024-05-01T12:00:03.042117Z\",\"level\":\"WARN\","
              "\"fields\":{\"message\":\"client \\\"gone\\\"\",\"host\":\"a\\\"b\\\\c\\nd\\u0001\","
              "\"count\":18446744073709551615,\"delta\":-7,\"ratio\":0.25,\"whole\":2.0,"
              "\"ok\":\"true\",\"message\":\"not the first\"},"
              "\"target\":\"veldrune_translator::ipc_server\"}\n");
}

TEST(LogJson, OnlyMessageWithoutFields) {
    LogSink sink(json_settings(), -1);
    // With no fields, the fields object holds only the message.
    auto line = sink.format(record(Level::Info, "veldrune_translator", "starting", {}));
    EXPECT_EQ(line,
              "{\"timestamp\":\"2024-05-01T12:00:03.042117Z\",\"level\":\"INFO\","
              "\"fields\":{\"message\":\"starting\"},\"target\":\"veldrune_translator\"}\n");
}

// JSON has no literal for NaN or infinity, so they become the strings "NaN", "inf" and "-inf". The
// smallest subnormal is printed in its short form 5e-324. The line without its newline must still
// parse.
TEST(LogJson, NonFiniteNumbersStayValidJson) {
    LogSink sink(json_settings(), -1);
    const log::Field fields[] = {
        {"nan", std::numeric_limits<double>::quiet_NaN()},
        {"up", std::numeric_limits<double>::infinity()},
        {"down", -std::numeric_limits<double>::infinity()},
        {"tiny", 5e-324},
    };
    auto line = sink.format(record(Level::Info, "t", "m", fields));
    EXPECT_NE(line.find("\"nan\":\"NaN\",\"up\":\"inf\",\"down\":\"-inf\",\"tiny\":5e-324"),
              std::string::npos)
        << line;
    ASSERT_TRUE(line.ends_with("\n"));
    EXPECT_TRUE(json::parse(std::string_view(line).substr(0, line.size() - 1)).has_value());
}

// Fields follow the message as key=value with strings unquoted; each record ends with an indented
// "at file:line" line and a blank line.
TEST(LogPretty, WithoutColour) {
    LogSink sink(Settings::from_env("trace", "pretty", "1"), -1);
    const log::Field fields[] = {
        {"host", std::string_view("a.example")}, {"attempt", std::uint64_t{3}}, {"ratio", 0.5}};
    auto text =
        sink.format(record(Level::Info, "veldrune_translator::upstream", "reconnecting", fields));
    EXPECT_EQ(text,
              "2024-05-01T12:00:03.042117Z  INFO veldrune_translator::upstream: reconnecting "
              "host=a.example attempt=3 ratio=0.5\n"
              "    at translator/metrics.cpp:42\n"
              "\n");
}

// An empty no_color keeps colour on. Removing every escape sequence must give exactly the
// colourless text, so colour only adds escapes around unchanged text.
TEST(LogPretty, ColourWrapsTheSameText) {
    LogSink plain(Settings::from_env("trace", "pretty", "1"), -1);
    LogSink coloured(Settings::from_env("trace", "pretty", ""), -1);
    const log::Field fields[] = {{"error", std::string_view("boom")}};
    auto r = record(Level::Error, "veldrune_translator::metrics", "metrics server exited", fields);
    auto text = coloured.format(r);
    EXPECT_NE(text.find("\x1b[31m"), std::string::npos) << "ERROR in red";
    // Removing the escape sequences leaves exactly the colourless form.
    std::string stripped;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b') {
            // find returns the index of the escape's closing 'm', and the loop's ++i then steps
            // past it.
            i = text.find('m', i);
            continue;
        }
        stripped += text[i];
    }
    EXPECT_EQ(stripped, plain.format(r));
}

// With the default filter (info), the Debug call site writes nothing, while Info and a Warn from
// another target are written because the default covers every target. Counting exactly two
// newlines rules out a third line. The sink is uninstalled before out's destructor closes the
// descriptor.
TEST(LogSink, DisabledCallSitesWriteNothing) {
    OutputFile out;
    log::install(std::make_shared<LogSink>(Settings::from_env(std::nullopt, {}, {}), out.fd()));
    VELDRUNE_LOG(Debug, "veldrune_translator", "hidden", {"n", 1});
    VELDRUNE_LOG(Info, "veldrune_translator", "shown", {"n", 2});
    VELDRUNE_LOG(Warn, "veldrune_core::dedup", "also shown");
    log::install(nullptr);
    auto text = out.text();
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("\"fields\":{\"message\":\"shown\",\"n\":2}"), std::string::npos);
    EXPECT_NE(text.find("\"message\":\"also shown\"}"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

// Four threads each write 200 lines of about 8000 bytes to one descriptor. Each line read back
// must parse on its own and there must be 800 of them, so every record has to reach the file as
// one unbroken piece.
TEST(LogSink, ConcurrentLinesNeverInterleave) {
    OutputFile out;
    LogSink sink(json_settings(), out.fd());
    // Longer than a pipe's atomic write, so a split write would show.
    const std::string big(8000, 'x');
    constexpr int threads = 4, per_thread = 200;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            const log::Field fields[] = {{"thread", t}, {"pad", std::string_view(big)}};
            for (int i = 0; i < per_thread; ++i) sink.write(record(Level::Info, "t", "m", fields));
        });
    }
    for (auto& th : pool) th.join();
    auto text = out.text();
    std::size_t lines = 0;
    for (std::size_t start = 0; start < text.size();) {
        auto end = text.find('\n', start);
        // A final line without its newline fails here rather than being counted.
        ASSERT_NE(end, std::string::npos);
        EXPECT_TRUE(json::parse(std::string_view(text).substr(start, end - start)).has_value());
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(threads * per_thread));
}

// Writing to a pipe's read end fails with EBADF. The sink reports the operating system error on
// standard error and does not echo the lost record's message there.
TEST(LogSink, UnwritableLineIsReportedOnStandardError) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    int bad = fds[0];  // a read-only descriptor: every write fails with EBADF
    LogSink sink(json_settings(), bad);
    testing::internal::CaptureStderr();
    sink.write(record(Level::Error, "t", "lost", {}));
    auto err = testing::internal::GetCapturedStderr();
    ::close(bad);
    EXPECT_NE(err.find("Bad file descriptor (os error 9)"), std::string::npos) << err;
    EXPECT_EQ(err.find("lost"), std::string::npos);
}

}  // namespace
}  // namespace veldrune::logsetup
