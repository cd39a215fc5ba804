// The cost of one streaming message from parse to broadcast.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "bench_fixture.hpp"
#include "broadcast.hpp"
#include "cursor.hpp"
#include "upstream.hpp"
#include "veldrune/dedup.hpp"
#include "veldrune/json.hpp"

// Every allocation of the program, for an allocations-per-call figure. The operators stay
// out of line: inlined, g++ sees malloc and free behind new and delete and reports a
// mismatched pair.
std::atomic<std::uint64_t> g_allocations{0};

// Counts every allocation with a relaxed increment, since only the total is read later and no
// other memory depends on it. A zero-byte request asks malloc for one byte so that a usable
// pointer comes back, and a failed malloc throws bad_alloc.
[[gnu::noinline]] void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
// Returns to malloc's free list what the counting operator new took. Frees are not counted, so the
// figure is allocations made, not blocks live.
[[gnu::noinline]] void operator delete(void* p) noexcept {
    std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace veldrune;

// Allocations per iteration, counted over the timed loop.
class AllocationCount {
  public:
    explicit AllocationCount(benchmark::State& state) : state_(state) {}
    // At scope end, divides the allocations since construction by the timed iterations. For
    // example, 3,276,800 allocations over 409,600 iterations gives 8. The max with 1 keeps a run
    // of zero iterations from dividing by zero.
    ~AllocationCount() {
        const auto n = g_allocations.load(std::memory_order_relaxed) - start_;
        state_.counters["allocs_per_call"] =
            static_cast<double>(n) /
            static_cast<double>(std::max<std::int64_t>(state_.iterations(), 1));
    }

  private:
    benchmark::State& state_;
    // Read when the object is built, so each benchmark creates it after Setup and its envelopes,
    // keeping their allocations out of the figure.
    std::uint64_t start_ = g_allocations.load(std::memory_order_relaxed);
};

// The payload goes in as an escaped JSON string, not as an object, so a payload {"a":1} becomes
// "payload":"{\"a\":1}".
std::string wrap(const std::string& event, const std::string& payload) {
    std::string out = R"({"stream":["public"],"event":")" + event + R"(","payload":)";
    json::write_string(out, payload);
    out += "}";
    return out;
}

struct Setup {
    UpstreamCtx ctx;
    broadcast::Receiver rx;  // keeps the send succeeding; never read, so the ring wraps

    // The order matters: the receiver is subscribed only after the channel exists. The dedup is
    // sized for 10,000,000 keys at a 1% false-positive rate; value() throws if create refused the
    // settings.
    Setup() {
        ctx.instance.host = "mastodon.social";
        ctx.dedup = Dedup::create(10'000'000, 0.01, 21600).value();
        ctx.cursor = std::make_shared<Cursor>("/nonexistent/cursor.json", CursorMap{});
        ctx.tx = broadcast::channel(1024);
        ctx.connected = std::make_shared<std::atomic<std::uint64_t>>(0);
        ctx.software = SourceSoftware::Mastodon;
        rx = ctx.tx.subscribe();
    }
};

// The typical status without its HTML, to weigh the path apart from the HTML stage.
std::string without_content(std::string status) {
    const std::string key = R"("content":")";
    auto at = status.find(key);
    if (at == std::string::npos) return status;
    auto end = at + key.size();
    while (status[end] != '"') end += status[end] == '\\' ? 2 : 1;
    // Replaces everything from the key through the closing quotation mark, leaving "content":"".
    status.replace(at, end + 1 - at, R"("content":"")");
    return status;
}

// Envelopes that differ only in the status URL, so that none is a duplicate.
std::vector<std::string> distinct_updates(std::size_t n, const std::string& status) {
    const std::string url = R"("url":"https://mastodon.social/@ellenwrites/113581726382711045")";
    auto at = status.find(url);
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::string s = status;
        if (at != std::string::npos) {
            // Inserts just before the URL's closing quotation mark, so the URL for i = 7 ends in
            // ...045-7". If the URL is absent, every copy is identical.
            s.insert(at + url.size() - 1, "-" + std::to_string(i));
        }
        out.push_back(wrap("update", s));
    }
    return out;
}

void handle_distinct(benchmark::State& state, const std::string& status) {
    Setup setup;
    // 16,384 envelopes, cycled through by the timed loop.
    const auto envelopes = distinct_updates(1 << 14, status);
    std::size_t i = 0;
    AllocationCount allocations(state);
    for (auto _ : state) {
        // After a full pass, two rotations retire both generations, so the same envelopes count as
        // new again; this is done with the timer paused.
        if (i == envelopes.size()) {
            state.PauseTiming();
            setup.ctx.dedup->rotate();
            setup.ctx.dedup->rotate();
            i = 0;
            state.ResumeTiming();
        }
        upstream::handle_envelope(setup.ctx, envelopes[i++]);
    }
    // The byte figure takes the first envelope's size for every iteration, although later
    // envelopes carry a few more suffix digits.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * envelopes[0].size()));
}

void BM_HandleEnvelope_Update(benchmark::State& state) {
    handle_distinct(state, read_status_fixture());
}
BENCHMARK(BM_HandleEnvelope_Update);

void BM_HandleEnvelope_UpdateWithoutHtml(benchmark::State& state) {
    handle_distinct(state, without_content(read_status_fixture()));
}
BENCHMARK(BM_HandleEnvelope_UpdateWithoutHtml);

void BM_HandleEnvelope_Duplicate(benchmark::State& state) {
    Setup setup;
    const std::string env = wrap("update", read_status_fixture());
    // One untimed call enters the key first, so every timed call takes the duplicate path.
    upstream::handle_envelope(setup.ctx, env);
    AllocationCount allocations(state);
    for (auto _ : state) upstream::handle_envelope(setup.ctx, env);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * env.size()));
}
BENCHMARK(BM_HandleEnvelope_Duplicate);

// The payload as an object rather than a JSON string: what the string's unescaping and
// second parse cost a duplicate.
void BM_HandleEnvelope_DuplicateObjectPayload(benchmark::State& state) {
    Setup setup;
    // The status is spliced in raw as an object, with no write_string escaping.
    const std::string env =
        R"({"stream":["public"],"event":"update","payload":)" + read_status_fixture() + "}";
    upstream::handle_envelope(setup.ctx, env);
    AllocationCount allocations(state);
    for (auto _ : state) upstream::handle_envelope(setup.ctx, env);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * env.size()));
}
BENCHMARK(BM_HandleEnvelope_DuplicateObjectPayload);

void BM_HandleEnvelope_Delete(benchmark::State& state) {
    Setup setup;
    std::vector<std::string> envelopes;
    for (std::size_t i = 0; i < (1 << 14); ++i) {
        // Each payload is a distinct numeric id written as a JSON string, so no delete repeats
        // within a pass.
        envelopes.push_back(wrap("delete", std::to_string(113581726382711045ull + i)));
    }
    std::size_t i = 0;
    AllocationCount allocations(state);
    for (auto _ : state) {
        if (i == envelopes.size()) {
            state.PauseTiming();
            setup.ctx.dedup->rotate();
            setup.ctx.dedup->rotate();
            i = 0;
            state.ResumeTiming();
        }
        upstream::handle_envelope(setup.ctx, envelopes[i++]);
    }
}
BENCHMARK(BM_HandleEnvelope_Delete);

}  // namespace

BENCHMARK_MAIN();
