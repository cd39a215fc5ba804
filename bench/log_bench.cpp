// The cost of a log call site: suppressed by the filter, and written as a JSON line.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "log.hpp"

namespace {

using namespace veldrune;

std::shared_ptr<logsetup::LogSink> install(int fd) {
    auto sink = std::make_shared<logsetup::LogSink>(
        logsetup::Settings::from_env(std::nullopt, std::nullopt, std::nullopt), fd);
    log::install(sink);
    return sink;
}

// A DEBUG call site under the default "info" filter.
void BM_SuppressedDebugCall(benchmark::State& state) {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto sink = install(fd);
    std::uint64_t n = 0;
    for (auto _ : state) {
        VELDRUNE_LOG(Debug, "veldrune_translator::upstream", "envelope handled",
                     {"host", "a.example"}, {"n", n});
        ++n;
        benchmark::ClobberMemory();
    }
    log::install(nullptr);
    ::close(fd);
}
BENCHMARK(BM_SuppressedDebugCall);

// An INFO call site that passes: formatted and written to /dev/null.
void BM_JsonLineWritten(benchmark::State& state) {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto sink = install(fd);
    std::uint64_t n = 0;
    for (auto _ : state) {
        VELDRUNE_LOG(Info, "veldrune_translator::upstream", "envelope handled",
                     {"host", "a.example"}, {"n", n}, {"ratio", 0.25});
        ++n;
    }
    log::install(nullptr);
    ::close(fd);
}
BENCHMARK(BM_JsonLineWritten);

}  // namespace

BENCHMARK_MAIN();
