// The event stages for one typical Mastodon status: normalisation (with and without its
// HTML stage) and the JSON encoding.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "veldrune/event.hpp"
#include "veldrune/normalize.hpp"

namespace veldrune {
namespace {

// Reads and parses the fixture; any parse error is printed and ends the process with status 1, so
// no benchmark runs without a status.
JsonValue load_status() {
    std::ifstream in(VELDRUNE_SOURCE_DIR "/tests/fixtures/mastodon_status.json");
    std::stringstream text;
    text << in.rdbuf();
    auto v = json::parse(text.str());
    if (!v) {
        std::cerr << "cannot read the status fixture: " << v.error().message << "\n";
        std::exit(1);
    }
    return std::move(*v);
}

// A function-local static, so the fixture is parsed once, on first use, and every benchmark shares
// it; parsing never falls inside a timed loop.
const JsonValue& status() {
    static const JsonValue v = load_status();
    return v;
}

// A copy of the status object with every member named "content" removed. Normalising it measures
// normalisation without its HTML stage.
const JsonValue& status_without_content() {
    static const JsonValue v = [] {
        // Dereferences `as_object()` directly, so the fixture must be a JSON object.
        JsonObject members = *status().as_object();
        std::erase_if(members, [](const JsonMember& m) { return m.first == "content"; });
        return JsonValue::object(std::move(members));
    }();
    return v;
}

// Normalises the status once, outside any timed loop, as a Mastodon update from "mastodon.social"
// with a fixed timestamp; `retain_raw` is passed straight through. A failed normalisation prints
// its error and ends the process with status 1.
Event typical_event(bool retain_raw) {
    NormalizeInput input{"mastodon.social",        1733235751417000,     status(),
                         SourceSoftware::Mastodon, UpstreamKind::Update, retain_raw};
    auto event = normalize::normalize(input);
    if (!event) {
        std::cerr << event.error().to_string() << "\n";
        std::exit(1);
    }
    return std::move(*event);
}

// Encodes the same event on every iteration. The output sizes are summed so that the report gives
// bytes of JSON per second.
void run_to_json(benchmark::State& state, bool retain_raw) {
    const Event event = typical_event(retain_raw);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = event.to_json();
        bytes += out->size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_EventToJson(benchmark::State& state) {
    run_to_json(state, false);
}
BENCHMARK(BM_EventToJson);

void BM_EventToJsonWithRaw(benchmark::State& state) {
    run_to_json(state, true);
}
BENCHMARK(BM_EventToJsonWithRaw);

// The input is built once; each iteration normalises the same payload from scratch, never keeping
// the raw status.
void run_normalize(benchmark::State& state, const JsonValue& payload) {
    NormalizeInput input{"mastodon.social",        1733235751417000,     payload,
                         SourceSoftware::Mastodon, UpstreamKind::Update, false};
    for (auto _ : state) {
        auto event = normalize::normalize(input);
        benchmark::DoNotOptimize(event);
    }
}

void BM_Normalize(benchmark::State& state) {
    run_normalize(state, status());
}
BENCHMARK(BM_Normalize);

void BM_NormalizeWithoutContent(benchmark::State& state) {
    run_normalize(state, status_without_content());
}
BENCHMARK(BM_NormalizeWithoutContent);

}  // namespace
}  // namespace veldrune

BENCHMARK_MAIN();
