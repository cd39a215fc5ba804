// The JSON reader and the value's own operations on the typical status and on a
// public-timeline page of 40 of them.

#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bench_fixture.hpp"
#include "veldrune/json.hpp"

namespace {

using namespace veldrune;

// Joins 40 copies of the status fixture into one array. The separator is empty only for i == 0, so
// the result is "[s,s,...,s]" with 39 commas.
std::string page_text() {
    std::string out = "[";
    for (int i = 0; i < 40; ++i) out += (i ? "," : "") + read_status_fixture();
    return out + "]";
}

// Shared body of both parse benchmarks. Each iteration counts the whole input text, so throughput
// is input bytes per second.
void parse(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto v = json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_JsonParse_Status(benchmark::State& state) {
    parse(state, read_status_fixture());
}
void BM_JsonParse_Page40(benchmark::State& state) {
    parse(state, page_text());
}

void BM_JsonCopy_Status(benchmark::State& state) {
    // Parsed once, outside the timed loop, so only the copy is measured; value() requires the
    // fixture to parse.
    const JsonValue v = json::parse(read_status_fixture()).value();
    for (auto _ : state) {
        JsonValue copy = v;
        benchmark::DoNotOptimize(copy);
    }
}

void BM_JsonWrite_Status(benchmark::State& state) {
    const JsonValue v = json::parse(read_status_fixture()).value();
    std::string out;
    for (auto _ : state) {
        out.clear();
        // write appends, so out is cleared first. The byte count after the loop uses the last
        // iteration's size, which is the same for every iteration.
        v.write(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}

void BM_JsonWriteDouble(benchmark::State& state) {
    // Small fractions, an integral value, large and tiny exponents and the largest finite double.
    // The items counter's 6 matches this array's length.
    const double values[] = {0.1, 2.0, 1e21, 1.5e-7, 123.456, 1.7976931348623157e308};
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (double d : values) json::write_double(out, d);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * 6);
}

BENCHMARK(BM_JsonParse_Status);
BENCHMARK(BM_JsonParse_Page40);
BENCHMARK(BM_JsonCopy_Status);
BENCHMARK(BM_JsonWrite_Status);
BENCHMARK(BM_JsonWriteDouble);

}  // namespace

BENCHMARK_MAIN();
