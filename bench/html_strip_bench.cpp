// strip_html on the content of a typical Mastodon status.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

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

void BM_StripHtmlMastodonStatus(benchmark::State& state) {
    const std::string html = status_content();
    for (auto _ : state) {
        std::string text = veldrune::html_strip::strip_html(html);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_StripHtmlMastodonStatus);

}  // namespace

BENCHMARK_MAIN();
