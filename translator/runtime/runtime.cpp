/*
 * Builds the process's threads and sizes its worker pool. The Runtime constructor gives each
 * thread its own single-threaded io_context, kept running by a work guard, and keeps raw pointers
 * to those contexts for the accessors. worker_count takes the CPU count from the affinity mask and
 * lowers it by any cgroup v2 quota. raise_descriptor_limit lifts the soft descriptor limit to the
 * hard one.
 */
#include "runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "veldrune/log.hpp"

namespace veldrune {

Runtime::Runtime(unsigned workers) {
    for (unsigned i = 0; i < std::max(1u, workers); ++i) {
        workers_.push_back(start("worker-" + std::to_string(i)));
    }
    services_ = start("services");
    blocking_ = start("cursor-writer");
}

Runtime::~Runtime() {
    // Destroying a joinable std::thread calls std::terminate, and the threads never return from
    // run(), so they are detached.
    for (auto& w : threads_) w.detach();
}

// The name shows in top -H and /proc/<pid>/task/*/comm (at most 15 bytes).
boost::asio::io_context* Runtime::start(std::string name) {
    // The concurrency hint of 1 matches the single thread that ever runs this context.
    contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
    auto* io = contexts_.back().get();
    threads_.emplace_back([io, name = std::move(name)] {
        ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
        // Without the guard, run() would return as soon as the queue emptied and the thread would
        // end.
        auto guard = boost::asio::make_work_guard(*io);
        io->run();
    });
    // The unique_ptr owns the context, so this pointer stays valid when contexts_ grows.
    return io;
}

namespace runtime {

// The descriptor limit is logged as a step of the main sequence, under its target.
constexpr const char* TARGET = "veldrune_translator";

unsigned worker_count() {
    // hardware_concurrency may return 0, hence the floor of 1.
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        cpus = std::max(1, CPU_COUNT(&set));
    }
    std::string rel;
    {
        std::ifstream cg("/proc/self/cgroup");
        for (std::string line; std::getline(cg, line);) {
            // Keeps the path from the cgroup v2 line "0::/path", and the last such line wins.
            if (line.rfind("0::", 0) == 0) rel = line.substr(3);
        }
    }
    // A quota anywhere up the hierarchy limits the process.
    std::filesystem::path dir =
        std::filesystem::path("/sys/fs/cgroup") / rel.substr(rel.empty() ? 0 : 1);
    for (;;) {
        std::ifstream f(dir / "cpu.max");
        std::string quota;
        double period = 0;
        // cpu.max holds "quota period", or "max" when there is no limit. For example, "150000
        // 100000" gives ceil(1.5) = 2 CPUs.
        if (f >> quota >> period && quota != "max" && period > 0) {
            double q = std::strtod(quota.c_str(), nullptr);
            if (q > 0) {
                cpus = std::min(cpus, static_cast<unsigned>(std::max(1.0, std::ceil(q / period))));
            }
        }
        // Stops after reading the cgroup root itself, or when the path can climb no further.
        if (dir == "/sys/fs/cgroup" || !dir.has_parent_path() || dir.parent_path() == dir) break;
        dir = dir.parent_path();
    }
    return cpus;
}

void raise_descriptor_limit() {
    rlimit limit{};
    // If the limit cannot be read, nothing is changed or logged.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        } else {
            VELDRUNE_LOG(Warn, TARGET, "could not raise the descriptor limit",
                         {"error", std::string(std::strerror(errno))});
        }
    }
    VELDRUNE_LOG(Info, TARGET, "descriptor limit",
                 {"soft", static_cast<std::uint64_t>(limit.rlim_cur)},
                 {"hard", static_cast<std::uint64_t>(limit.rlim_max)});
}

}  // namespace runtime
}  // namespace veldrune
