// Dedup::check_and_insert at the default sizing (10,000,000 items, 0.01), one and eight
// threads on one shared Dedup, with distinct URL-like keys; and once on a small filter.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "veldrune/dedup.hpp"

namespace {

constexpr std::size_t kKeys = std::size_t{1} << 20;

// URL-like keys in one buffer, so that the keys themselves stay out of the way.
struct Keys {
    std::string text;
    std::vector<std::string_view> views;

    Keys() {
        std::vector<std::size_t> ends;
        char buf[96];
        for (std::size_t i = 0; i < kKeys; ++i) {
            const int n =
                std::snprintf(buf, sizeof buf, "https://mastodon%zu.example/@user%zu/1122%014zu",
                              i % 97, i * 7919 % 100003, i);
            text.append(buf, static_cast<std::size_t>(n));
            ends.push_back(text.size());
        }
        std::size_t begin = 0;
        for (auto end : ends) {
            views.emplace_back(text.data() + begin, end - begin);
            begin = end;
        }
    }
};

const Keys& keys() {
    static const Keys k;
    return k;
}

veldrune::Dedup& shared_dedup() {
    static const std::shared_ptr<veldrune::Dedup> d = [] {
        auto r = veldrune::Dedup::create(10000000, 0.01, 86400);
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            std::abort();
        }
        return *r;
    }();
    return *d;
}

void BM_CheckAndInsert(benchmark::State& state) {
    const auto& k = keys().views;
    auto& d = shared_dedup();
    std::size_t i = static_cast<std::size_t>(state.thread_index());
    const std::size_t step = static_cast<std::size_t>(state.threads());
    for (auto _ : state) {
        benchmark::DoNotOptimize(d.check_and_insert(k[i & (kKeys - 1)]));
        i += step;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckAndInsert)->Threads(1)->Threads(8)->UseRealTime();

// The same call on a filter that stays in cache (10,000 items): the cost of hashing and
// locking alone, apart from the memory latency that dominates at the default sizing.
void BM_CheckAndInsertCacheResident(benchmark::State& state) {
    const auto& k = keys().views;
    auto d = *veldrune::Dedup::create(10000, 0.01, 86400);
    std::size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(d->check_and_insert(k[i++ & (kKeys - 1)]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckAndInsertCacheResident);

}  // namespace

BENCHMARK_MAIN();
