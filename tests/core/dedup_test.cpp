#include "veldrune/dedup.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "../../core/src/dedup_rotation.hpp"
#include "capture_log.hpp"

namespace veldrune {
namespace {

std::shared_ptr<Dedup> make(std::uint64_t n, double p) {
    auto d = Dedup::create(n, p, 60);
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error());
    return d ? *d : nullptr;
}

TEST(DedupSizing, FollowsTheRuleForEachRow) {
    struct Row {
        std::uint64_t n;
        double p;
        std::uint64_t bytes, bits;
        std::uint32_t k;
    };
    const Row rows[] = {
        {10000000, 0.01, 11981323, 95850584, 7},
        {1, 0.01, 2, 16, 12},
        {1, 0.5, 1, 8, 6},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.n) + " at " + std::to_string(r.p));
        auto s = dedup::sizing(r.n, r.p);
        ASSERT_TRUE(s.has_value()) << s.error();
        EXPECT_EQ(s->bytes, r.bytes);
        EXPECT_EQ(s->bits, r.bits);
        EXPECT_EQ(s->k, r.k);

        auto g = dedup::new_generation(r.n, r.p);
        ASSERT_TRUE(g.has_value()) << g.error();
        EXPECT_EQ(g->bytes, r.bytes);
        EXPECT_EQ(g->bits, r.bits);
        EXPECT_EQ(g->k, r.k);
    }
}

TEST(DedupSizing, EachGenerationDrawsItsOwnKeys) {
    auto a = dedup::new_generation(1000, 0.01);
    auto b = dedup::new_generation(1000, 0.01);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->key0[0], a->key1[0]);
    EXPECT_NE(a->key0[0], b->key0[0]);
    EXPECT_NE(a->key1[1], b->key1[1]);
}

TEST(DedupCreate, RefusesValuesOutsideTheLimitsNamingTheSetting) {
    struct Row {
        std::uint64_t n;
        double p;
        std::uint64_t secs;
        const char* names;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Row rows[] = {
        {0, 0.01, 60, "expected_urls_24h"},
        {10, 0.0, 60, "false_positive_rate"},
        {10, 1.0, 60, "false_positive_rate"},
        {10, -0.5, 60, "false_positive_rate"},
        {10, 1.5, 60, "false_positive_rate"},
        {10, nan, 60, "false_positive_rate"},
        {10, inf, 60, "false_positive_rate"},
        {10, 0.01, 0, "generation_rotation_secs"},
        // 8 x bytes would not fit in 64 bits.
        {std::numeric_limits<std::uint64_t>::max(), 1e-300, 60, "expected_urls_24h"},
        // Addressable, but about 120 PB per generation.
        {100000000000000000ull, 0.01, 60, "cannot allocate"},
    };
    for (const auto& r : rows) {
        auto d = Dedup::create(r.n, r.p, r.secs);
        ASSERT_FALSE(d.has_value()) << r.names;
        EXPECT_NE(d.error().find(r.names), std::string::npos) << d.error();
    }
}

TEST(Dedup, RemembersAKeyForOneToTwoRotations) {
    auto d = make(1000, 1e-6);
    // Seen twice, then carried into the next generation by the check after a rotation.
    EXPECT_FALSE(d->check_and_insert("https://a.example/@x/1"));
    EXPECT_TRUE(d->check_and_insert("https://a.example/@x/1"));
    EXPECT_FALSE(d->check_and_insert("https://a.example/@x/2"));
    d->rotate();
    EXPECT_TRUE(d->check_and_insert("https://a.example/@x/1"));
    d->rotate();
    // Entered into the new current generation one rotation ago: still known.
    EXPECT_TRUE(d->check_and_insert("https://a.example/@x/1"));
    // Not checked for two rotations: forgotten, and counts as new again.
    EXPECT_FALSE(d->check_and_insert("https://a.example/@x/2"));
    d->rotate();
    d->rotate();
    EXPECT_FALSE(d->check_and_insert("https://a.example/@x/1"));
    EXPECT_TRUE(d->check_and_insert("https://a.example/@x/1"));
}

TEST(Dedup, FillRatioCountsKeysNewToTheCurrentGeneration) {
    auto d = make(4, 1e-9);
    EXPECT_EQ(d->fill_ratio(), 0.0);
    EXPECT_FALSE(d->check_and_insert("a"));
    EXPECT_EQ(d->fill_ratio(), 0.25);
    EXPECT_TRUE(d->check_and_insert("a"));  // already in current: not counted
    EXPECT_EQ(d->fill_ratio(), 0.25);

    d->rotate();
    EXPECT_EQ(d->fill_ratio(), 0.0);
    EXPECT_TRUE(d->check_and_insert("a"));  // only in previous: a duplicate, yet counted
    EXPECT_EQ(d->fill_ratio(), 0.25);
    for (const char* k : {"b", "c", "d"}) EXPECT_FALSE(d->check_and_insert(k));
    EXPECT_EQ(d->fill_ratio(), 1.0);
    // Past its sizing the filter may well take "e" for a repeat; new or not, the ratio
    // stays capped.
    d->check_and_insert("e");
    EXPECT_EQ(d->fill_ratio(), 1.0);
}

TEST(Dedup, NeverForgetsAKeyAndKeepsNearItsFalsePositiveRate) {
    constexpr int n = 20000;
    auto d = make(n, 0.01);
    auto key = [](const char* kind, int i) {
        return "https://" + std::string(kind) + ".example/@user/" + std::to_string(i);
    };
    for (int i = 0; i < n; ++i) d->check_and_insert(key("seen", i));
    for (int i = 0; i < n; ++i) ASSERT_TRUE(d->check_and_insert(key("seen", i))) << i;
    // At its design load the filter answers about 1% of new keys wrongly; a weak position
    // scheme (positions that coincide, a poor reduction) shows up as several times that.
    int false_positives = 0;
    for (int i = 0; i < 2000; ++i) false_positives += d->check_and_insert(key("fresh", i));
    EXPECT_LT(false_positives, 60);
}

TEST(Dedup, ConcurrentChecksOfOneKeyGiveExactlyOneNew) {
    constexpr int threads = 6;
    constexpr int keys = 2000;
    auto d = make(100000, 1e-6);
    std::vector<std::atomic<int>> news(keys);
    std::barrier start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < keys; ++i) {
                if (!d->check_and_insert("https://x.example/" + std::to_string(i))) ++news[i];
            }
        });
    }
    for (auto& th : pool) th.join();
    for (int i = 0; i < keys; ++i) ASSERT_EQ(news[i].load(), 1) << "key " << i;
}

// Records, at each WARN, whether another thread could take the dedup's lock meanwhile.
class LockProbe : public log::Sink {
  public:
    explicit LockProbe(std::shared_ptr<Dedup> d) : dedup_(std::move(d)) {}
    bool enabled(log::Level level, std::string_view) const override {
        return level <= log::Level::Warn;
    }
    log::Level max_level() const override { return log::Level::Warn; }
    void write(const log::Record& r) override {
        messages.emplace_back(r.message);
        // Held by the writer, the lock would keep this waiting until the write returns.
        auto done = std::make_shared<std::promise<void>>();
        auto taken = done->get_future();
        std::thread([d = dedup_, done] {
            d->fill_ratio();
            done->set_value();
        }).detach();
        lock_free.push_back(taken.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
    }
    std::vector<std::string> messages;
    std::vector<bool> lock_free;

  private:
    std::shared_ptr<Dedup> dedup_;
};

TEST(Dedup, FailedRotationKeepsBothGenerationsAndWarnsOutsideTheLock) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP()
        << "needs the address-space limit lowered, which the sanitizer runtime cannot bear";
#endif
    // Generations of about 512 MiB, only reserved: the pages are never touched.
    auto d = make(448'000'000, 0.01);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->check_and_insert("kept"));

    auto probe = std::make_shared<LockProbe>(d);
    log::install(probe);
    // Room for the probe's thread, not for a third generation.
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
    rlimit low = old;
    low.rlim_cur = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (rlim_t{128} << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &low), 0);
    const bool rotated = d->rotate();
    ::setrlimit(RLIMIT_AS, &old);
    log::install(nullptr);

    EXPECT_FALSE(rotated);
    ASSERT_EQ(probe->messages,
              std::vector<std::string>{"dedup: rotation failed; keeping the current generations"});
    EXPECT_TRUE(probe->lock_free[0]);
    // Nothing was forgotten, and the lock serves the checks afterwards.
    EXPECT_TRUE(d->check_and_insert("kept"));
    EXPECT_TRUE(d->rotate());
    EXPECT_TRUE(d->check_and_insert("kept"));
}

// A clock that only the test moves, and wait traits that never let the reactor sleep on
// it, so that polling the io_context after each move completes every timer now due.
struct TestClock {
    using rep = std::int64_t;
    using period = std::nano;
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<TestClock>;
    static constexpr bool is_steady = true;
    static inline std::atomic<std::int64_t> now_ns{0};
    static time_point now() noexcept { return time_point(duration(now_ns.load())); }
};
struct NoWait {
    static TestClock::duration to_wait_duration(const TestClock::duration&) { return {}; }
    static TestClock::duration to_wait_duration(const TestClock::time_point&) { return {}; }
};
using TestTimer = boost::asio::basic_waitable_timer<TestClock, NoWait>;

void drain(boost::asio::io_context& io) {
    for (int idle = 0; idle < 4;) idle = io.poll() ? 0 : idle + 1;
}

TEST(DedupRotationTask, KeepsAFixedScheduleFromOnePeriodAfterTheStart) {
    auto capture = test::CaptureLog::install(log::Level::Info);
    const std::chrono::nanoseconds period = std::chrono::seconds(21600);
    const std::int64_t start = 5'000'000'000;
    auto at = [&](double periods) {
        TestClock::now_ns = start + static_cast<std::int64_t>(periods * period.count());
    };
    auto rotations = [&] { return capture->with_message("dedup: generation rotated"); };

    auto d = make(1000, 1e-6);
    boost::asio::io_context io;
    at(0);
    boost::asio::co_spawn(io, dedup::rotation_task<TestTimer>(d, period), boost::asio::detached);
    drain(io);
    EXPECT_TRUE(rotations().empty());  // the tick at the start is not a rotation
    EXPECT_FALSE(d->check_and_insert("k"));

    TestClock::now_ns = start + period.count() - 1;
    drain(io);
    EXPECT_TRUE(rotations().empty());

    at(1);
    drain(io);
    auto events = rotations();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Info);
    EXPECT_EQ(events[0].target, "veldrune_core::dedup");
    EXPECT_EQ(std::stod(events[0].field("fill_ratio")), 0.0);
    EXPECT_TRUE(d->check_and_insert("k"));  // in previous now, entered again

    // Late by three and a half periods: the three ticks due come at once, not one.
    at(4.5);
    drain(io);
    EXPECT_EQ(rotations().size(), 4u);
    EXPECT_FALSE(d->check_and_insert("k"));

    // The schedule stays anchored at the start, not at the late ticks.
    at(4.99);
    drain(io);
    EXPECT_EQ(rotations().size(), 4u);
    at(5);
    drain(io);
    EXPECT_EQ(rotations().size(), 5u);
    log::install(nullptr);
}

TEST(DedupRotationTask, SharesTheDedupUntilTheRuntimeGoes) {
    auto d = make(10, 0.01);
    std::weak_ptr<Dedup> weak = d;
    {
        boost::asio::io_context io;
        Dedup::spawn_rotation(std::move(d), io);
        io.poll();
        EXPECT_FALSE(weak.expired());
    }
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace veldrune
