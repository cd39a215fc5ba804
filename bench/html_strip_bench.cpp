// strip_html on the content of a typical Mastodon status, on large contents of several
// shapes, on hostile nesting, and its peak memory on large inputs.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "../core/src/html_stages.hpp"
#include "veldrune/html_strip.hpp"
#include "veldrune/json.hpp"

namespace {

std::string status_content() {
    const std::string path =
        std::string(VELDRUNE_SOURCE_DIR) + "/tests/fixtures/mastodon_status.json";
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    auto status = veldrune::json::parse(text.str());
    const veldrune::JsonValue* content = status ? status->find("content") : nullptr;
    if (content == nullptr || content->as_string() == nullptr) {
        std::fprintf(stderr, "no status content in %s\n", path.c_str());
        std::exit(1);
    }
    return *content->as_string();
}

std::string repeat_to(const std::string& unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
}

constexpr std::size_t MIB = std::size_t{1} << 20;

// The shapes of large content, by name.
std::string shape(const std::string& name, std::size_t bytes) {
    if (name == "statuses") return repeat_to(status_content(), bytes);
    if (name == "short_tags") return repeat_to("<i>x</i>", bytes);
    if (name == "text") return repeat_to("plain words &amp; &eacute; caf\u00e9 &#x1F389;\n", bytes);
    if (name == "nested_div") return repeat_to("<div>", bytes);
    if (name == "reference_prefixes")
        return repeat_to("&CounterClockwiseContourIntegra&notinvb", bytes);
    if (name == "nested_span_text") return repeat_to("<span>a", bytes);
    // Shapes the full parser handles: a table around the content, or formatting elements
    // that tree building must reopen.
    if (name == "table_statuses") return "<table><tr><td>" + repeat_to(status_content(), bytes);
    if (name == "table_nested_div") return "<table><tr><td>" + repeat_to("<div>", bytes);
    if (name == "svg_nested") return "<svg>" + repeat_to("<g>", bytes);
    if (name == "formatting_then_p") {
        std::string out = "<table><td>";
        for (int i = 0; out.size() < bytes; ++i) out += "<b id=" + std::to_string(i) + ">";
        return out + "<p>x";
    }
    if (name == "full_parser_worst") {
        // The costliest content found that the full parser still takes: as many distinct
        // formatting elements as the bound allows, then a paragraph of text to its size.
        namespace detail = veldrune::html_strip::detail;
        std::string out = "<table><td>";
        for (std::size_t i = 0; i + 3 < detail::FULL_PARSER_MAX_TAGS; ++i) {
            out += "<b id=" + std::to_string(i) + ">";
        }
        out += "<p>";
        out.resize(detail::FULL_PARSER_MAX_BYTES, 'x');
        return out;
    }
    std::fprintf(stderr, "unknown shape %s\n", name.c_str());
    std::exit(1);
}

void BM_StripHtmlMastodonStatus(benchmark::State& state) {
    const std::string html = status_content();
    for (auto _ : state) {
        std::string text = veldrune::html_strip::strip_html(html);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_StripHtmlMastodonStatus);

void run_shape(benchmark::State& state, const std::string& name, std::size_t bytes) {
    const std::string html = shape(name, bytes);
    for (auto _ : state) {
        std::string text = veldrune::html_strip::strip_html(html);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

// One MiB of each shape.
BENCHMARK_CAPTURE(run_shape, statuses_1MiB, "statuses", MIB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_shape, short_tags_1MiB, "short_tags", MIB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_shape, text_1MiB, "text", MIB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_shape, nested_div_1MiB, "nested_div", MIB)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_shape, reference_prefixes_1MiB, "reference_prefixes", MIB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_shape, table_statuses_1MiB, "table_statuses", MIB)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(run_shape, table_nested_div_1MiB, "table_nested_div", MIB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(run_shape, svg_nested_1MiB, "svg_nested", MIB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(run_shape, formatting_then_p_1MiB, "formatting_then_p", MIB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_CAPTURE(run_shape, full_parser_worst, "full_parser_worst", 0)
    ->Unit(benchmark::kMillisecond);

// 100,000 nested div elements (500,000 bytes).
BENCHMARK_CAPTURE(run_shape, nested_div_100k, "nested_div", 500'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// 16 MiB of hostile nesting, on the linear path and on shapes that need the full parser.
BENCHMARK_CAPTURE(run_shape, nested_div_16MiB, "nested_div", 16 * MIB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(run_shape, nested_span_text_16MiB, "nested_span_text", 16 * MIB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(run_shape, table_nested_div_16MiB, "table_nested_div", 16 * MIB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(run_shape, svg_nested_16MiB, "svg_nested", 16 * MIB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(run_shape, formatting_then_p_16MiB, "formatting_then_p", 16 * MIB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
    }
    return -1;
}

// Peak memory of one call, as the growth of the resident set: a child process gives its
// free heap pages back (malloc_trim), resets its high-water mark (clear_refs 5), calls
// strip_html once and reports how far its peak rose above the resident size it had
// before the call, per byte of input. Every allocator in the call counts,
// Gumbo's included, and only pages that the call touched.
void run_peak_memory(benchmark::State& state, const std::string& name, std::size_t bytes) {
    const std::string html = shape(name, bytes);
    double ratio = 0;
    for (auto _ : state) {
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            // Free heap pages that the parent left resident would hide the call's own.
            malloc_trim(0);
            std::ofstream("/proc/self/clear_refs") << "5";
            const long before = status_kib("VmRSS");
            std::string text = veldrune::html_strip::strip_html(html);
            benchmark::DoNotOptimize(text);
            const long peak = status_kib("VmHWM");
            const double r =
                static_cast<double>(peak - before) * 1024.0 / static_cast<double>(html.size());
            if (write(fds[1], &r, sizeof r) != sizeof r) _exit(1);
            _exit(0);
        }
        close(fds[1]);
        if (read(fds[0], &ratio, sizeof ratio) != sizeof ratio) ratio = -1;
        close(fds[0]);
        waitpid(child, nullptr, 0);
    }
    state.counters["peak_per_input_byte"] = ratio;
    state.counters["input_MiB"] = static_cast<double>(html.size()) / MIB;
}
BENCHMARK_CAPTURE(run_peak_memory, short_tags_60MB, "short_tags", 60'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(run_peak_memory, short_tags_7MB, "short_tags", 7'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(run_peak_memory, nested_div_16MiB, "nested_div", 16 * MIB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(run_peak_memory, table_nested_div_16MiB, "table_nested_div", 16 * MIB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(run_peak_memory, svg_nested_16MiB, "svg_nested", 16 * MIB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(run_peak_memory, formatting_then_p_16MiB, "formatting_then_p", 16 * MIB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(run_peak_memory, statuses_16MiB, "statuses", 16 * MIB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
