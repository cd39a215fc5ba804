// The threads of the process: how many workers it runs, and where each task lands.

#include "runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstddef>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace veldrune {
namespace {

// The worker count as a thread confined to the first `cpus` CPUs of this one's mask
// sees it.
unsigned worker_count_on(const cpu_set_t& mask, int cpus) {
    cpu_set_t fewer;
    CPU_ZERO(&fewer);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
        if (CPU_ISSET(cpu, &mask)) {
            CPU_SET(cpu, &fewer);
            ++taken;
        }
    }
    unsigned got = 0;
    std::thread confined([&] {
        if (::pthread_setaffinity_np(::pthread_self(), sizeof fewer, &fewer) == 0) {
            got = runtime::worker_count();
        }
    });
    confined.join();
    return got;
}

TEST(WorkerCount, FollowsTheAffinityMask) {
    cpu_set_t mask;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mask, &mask), 0);
    const unsigned all = runtime::worker_count();
    ASSERT_GE(all, 1u);
    ASSERT_LE(static_cast<int>(all), CPU_COUNT(&mask));
    // A cgroup quota can only lower the count, and it allows at least `all`.
    for (unsigned cpus = 1; cpus <= std::min(all, 4u); ++cpus) {
        EXPECT_EQ(worker_count_on(mask, static_cast<int>(cpus)), cpus);
    }
}

// The name of the thread that runs a task posted to `io`; "" when none runs it.
std::string runs_on(boost::asio::io_context& io) {
    std::promise<std::string> name;
    auto got = name.get_future();
    boost::asio::post(io, [&name] {
        char buf[16] = {};
        ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
        name.set_value(buf);
    });
    if (got.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "";
    return got.get();
}

TEST(Runtime, EachContextRunsOnAThreadOfItsOwnAndInstancesTakeWorkersInTurn) {
    // Never destroyed, like the service's: its threads run until the process ends.
    static Runtime* const three = new Runtime(3);
    const char* const want[] = {"worker-0", "worker-1", "worker-2", "worker-0", "worker-1"};
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(runs_on(three->for_instance(i)), want[i]) << i;
    }
    EXPECT_EQ(runs_on(three->services()), "services");
    EXPECT_EQ(runs_on(three->blocking()), "cursor-writer");

    static Runtime* const none = new Runtime(0);  // still one worker
    EXPECT_EQ(runs_on(none->for_instance(7)), "worker-0");
}

}  // namespace
}  // namespace veldrune
