#pragma once
// What the fuzz targets share: a logger that formats and drops every record, a
// per-instance context over small shared objects, and the check that every event that
// reaches the channel is one well-formed JSON object.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <simdjson.h>

#include "broadcast.hpp"
#include "cursor.hpp"
#include "log.hpp"
#include "upstream.hpp"
#include "veldrune/dedup.hpp"
#include "veldrune/log.hpp"

namespace veldrune::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Reports a broken property the way a sanitizer would: libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view what, std::string_view detail) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n%.*s\n", static_cast<int>(what.size()),
                 what.data(), static_cast<int>(detail.size()), detail.data());
    std::abort();
}

// Every level enabled, each record formatted as a JSON line and in the pretty form, as
// the service would write it, then dropped: the log code runs on fuzzed fields while
// the fuzzer's output stays readable.
class QuietLog final : public log::Sink {
  public:
    QuietLog()
        : json_(settings(logsetup::Format::Json), -1),
          pretty_(settings(logsetup::Format::Pretty), -1) {}

    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Record& record) override {
        static_cast<void>(json_.format(record));
        static_cast<void>(pretty_.format(record));
    }

    static void install() { log::install(std::make_shared<QuietLog>()); }

  private:
    static logsetup::Settings settings(logsetup::Format format) {
        logsetup::Settings s{logsetup::Filter::from_env("trace")};
        s.format = format;
        s.colour = format == logsetup::Format::Pretty;
        return s;
    }

    logsetup::LogSink json_;
    logsetup::LogSink pretty_;
};

// One instance's road into the channel, with a client that takes every event. Each input
// starts from an empty deduplicator, so that an input behaves the same on every run.
class Road {
  public:
    Road() {
        ctx.instance.host = "fuzz.example";
        ctx.instance.access_token = "fuzz-token";
        ctx.streaming_base_url = "wss://fuzz.example";
        ctx.dedup = Dedup::create(256, 0.01, 3600).value();
        // Never flushed: the path only has to be a valid one.
        ctx.cursor = std::make_shared<Cursor>("/tmp/veldrune-fuzz/cursor.json", CursorMap{});
        ctx.tx = broadcast::channel(1024);  // more than a small page holds
        ctx.connected = std::make_shared<std::atomic<std::uint64_t>>(0);
        rx_ = ctx.tx.subscribe();
    }

    // The software and `retain_raw` vary with the input, so that both event forms occur.
    void start(std::size_t input_size) {
        ctx.dedup->rotate();
        ctx.dedup->rotate();
        constexpr auto kinds = static_cast<std::size_t>(SourceSoftware::Unknown) + 1;
        ctx.software = static_cast<SourceSoftware>(input_size % kinds);
        ctx.retain_raw = (input_size / kinds) % 2 == 1;
    }

    // Takes every event sent and checks that it is one JSON object.
    void drain() {
        while (auto r = rx_.try_recv()) {
            if (auto* p = std::get_if<broadcast::Payload>(&*r)) check_event(**p);
        }
    }

    UpstreamCtx ctx;

  private:
    void check_event(const std::string& bytes) {
        // The default depth limit (1024) is far above the reader's: an event wraps its `raw`
        // payload in one more level.
        simdjson::dom::element root;
        if (auto e = parser_.parse(bytes).get(root)) fail(simdjson::error_message(e), bytes);
        if (!root.is_object()) fail("an event that is not a JSON object", bytes);
    }

    broadcast::Receiver rx_;
    simdjson::dom::parser parser_;  // depth limit 1024
};

}  // namespace veldrune::fuzz
