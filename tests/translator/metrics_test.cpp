/*
 * Checks the metrics registry from the outside: a family is registered only when first touched,
 * and exposition() renders the touched families in name order, with children in label-value order
 * and escaped label values. Each RegistryTest resets the shared registry before and after it runs,
 * so every test starts from an empty exposition. Where promtool is installed, the rendered text is
 * also validated through promtool_check, and when it is missing the test is skipped rather than
 * failed. The threaded tests race first uses, cached updates and scrapes against each other. A
 * last table pins permille's truncation and saturation.
 */
#include "metrics.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veldrune::metrics {
namespace {

// The registry is global, so resetting on both sides keeps families touched in one test out of
// another test's exposition.
class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { reset_registry_for_tests(); }
    void TearDown() override { reset_registry_for_tests(); }
};

// Runs `promtool check metrics` on `text`; nullopt when promtool is not installed.
std::optional<std::pair<int, std::string>> promtool_check(const std::string& text) {
    // `command -v` exits nonzero when the tool is not on PATH. A missing tool returns nullopt so
    // the caller can skip instead of failing.
    if (std::system("command -v promtool >/dev/null 2>&1") != 0) return std::nullopt;
    // mkstemp rewrites the trailing XXXXXX in place, so the template must be a writable array
    // rather than a pointer to a literal.
    char path[] = "/tmp/veldrune-metrics-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) return std::nullopt;
    // The descriptor is closed before the length check, so it is not leaked on a short write
    // either.
    auto n = ::write(fd, text.data(), text.size());
    ::close(fd);
    // A short or failed write returns nullopt, which the callers treat like a missing promtool.
    if (n != static_cast<ssize_t>(text.size())) return std::nullopt;
    // The text is fed on stdin, and stderr is merged into the captured output, so promtool's
    // complaints appear in the assertion message.
    std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    int status = p ? ::pclose(p) : -1;
    ::unlink(path);
    // An exit code is reported only when the shell exited normally; if it ended on a signal the
    // code is -1, which fails the EXPECT_EQ against 0.
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
}

TEST_F(RegistryTest, NothingTouchedGivesAnEmptyExposition) {
    // With nothing touched there are no samples and no HELP or TYPE lines either.
    EXPECT_EQ(exposition(), "");
}

TEST_F(RegistryTest, FamiliesAppearOnlyOnceTouched) {
    // Touching one unlabeled counter renders its sample with no braces, while untouched families
    // stay absent.
    EVENTS_DEDUPED_TOTAL.inc();
    auto text = exposition();
    EXPECT_NE(text.find("veldrune_translator_events_deduped_total 1\n"), std::string::npos);
    EXPECT_EQ(text.find("events_emitted_total"), std::string::npos);
    EXPECT_EQ(text.find("instance_connected"), std::string::npos);
}

// Families appear sorted by full name, and children are sorted by their raw label values rather
// than the escaped text. The value with a quote sorts before "a.example" because the quote byte is
// lower than '.', whereas its escaped backslash would sort after it. A negative gauge such as -3
// is printed as a plain signed integer.
TEST_F(RegistryTest, ExpositionIsSortedEscapedAndExact) {
    // Touched out of order, children created out of order.
    DEDUP_BLOOM_FILL_PERMILLE.set(1000);
    INSTANCE_CONNECTED.with({"b.example"}).set(1);
    INSTANCE_CONNECTED.with({"a\"q\\b\nc"}).set(0);
    INSTANCE_CONNECTED.with({"a.example"}).set(1);
    PARSE_ERRORS_TOTAL.with({"b.example", "normalize"}).inc();
    PARSE_ERRORS_TOTAL.with({"a.example", "no_payload"}).inc(2);
    PARSE_ERRORS_TOTAL.with({"a.example", "envelope_json"}).inc();
    INSTANCE_LAG_SECONDS.with({"a.example"}).set(-3);
    EVENTS_DROPPED_TOTAL.with({"uds_subscriber_lagged"}).inc(37);
    EVENTS_EMITTED_TOTAL.inc();

    const std::string expected =
        "# HELP veldrune_translator_dedup_bloom_fill_permille Current dedup bloom fill, in "
        "permille (0-1000)\n"
        "# TYPE veldrune_translator_dedup_bloom_fill_permille gauge\n"
        "veldrune_translator_dedup_bloom_fill_permille 1000\n"
        "# HELP veldrune_translator_events_dropped_total Events dropped before / instead of "
        "broadcast\n"
        "# TYPE veldrune_translator_events_dropped_total counter\n"
        "veldrune_translator_events_dropped_total{reason=\"uds_subscriber_lagged\"} 37\n"
        "# HELP veldrune_translator_events_emitted_total Events emitted to UDS broadcast "
        "(post-dedup)\n"
        "# TYPE veldrune_translator_events_emitted_total counter\n"
        "veldrune_translator_events_emitted_total 1\n"
        "# HELP veldrune_translator_instance_connected 1 if upstream WS for instance is "
        "currently connected\n"
        "# TYPE veldrune_translator_instance_connected gauge\n"
        "veldrune_translator_instance_connected{instance=\"a\\\"q\\\\b\\nc\"} 0\n"
        "veldrune_translator_instance_connected{instance=\"a.example\"} 1\n"
        "veldrune_translator_instance_connected{instance=\"b.example\"} 1\n"
        "# HELP veldrune_translator_instance_lag_seconds now - status.created_at, last "
        "observation\n"
        "# TYPE veldrune_translator_instance_lag_seconds gauge\n"
        "veldrune_translator_instance_lag_seconds{instance=\"a.example\"} -3\n"
        "# HELP veldrune_translator_parse_errors_total Streaming envelope parse / normalize "
        "errors\n"
        "# TYPE veldrune_translator_parse_errors_total counter\n"
        "veldrune_translator_parse_errors_total{instance=\"a.example\",reason=\"envelope_json\"} "
        "1\n"
        "veldrune_translator_parse_errors_total{instance=\"a.example\",reason=\"no_payload\"} 2\n"
        "veldrune_translator_parse_errors_total{instance=\"b.example\",reason=\"normalize\"} 1\n";
    auto text = exposition();
    // The exact comparison runs first, so the ordering and escaping are checked even where
    // promtool is absent.
    EXPECT_EQ(text, expected);

    auto checked = promtool_check(text);
    if (!checked) GTEST_SKIP() << "promtool is not installed: the text-format check is skipped";
    EXPECT_EQ(checked->first, 0) << checked->second;
}

// One touch of every family, so that promtool sees every HELP and TYPE line together.
TEST_F(RegistryTest, EveryFamilyPassesPromtool) {
    INSTANCE_CONNECTED.with({"h"}).set(1);
    INSTANCE_SOFTWARE.with({"h", "mastodon"}).set(1);
    EVENTS_RECEIVED_TOTAL.with({"h"}).inc();
    EVENTS_EMITTED_TOTAL.inc();
    EVENTS_DEDUPED_TOTAL.inc();
    EVENTS_DROPPED_TOTAL.with({"no_subscriber"}).inc();
    INSTANCE_DROPPED_TOTAL.with({"h", "gap_fill_status"}).inc();
    PARSE_ERRORS_TOTAL.with({"h", "gap_normalize"}).inc();
    INSTANCE_RECONNECTS_TOTAL.with({"h"}).inc();
    INSTANCE_LAG_SECONDS.with({"h"}).set(5);
    DEDUP_BLOOM_FILL_PERMILLE.set(7);
    auto text = exposition();
    // Spot-checks the HELP texts of the families that the exact-text test does not cover, plus the
    // two-label info-style sample.
    for (const char* help : {
             "# HELP veldrune_translator_instance_software Detected source software per "
             "instance (info-style; value always 1)\n",
             "# TYPE veldrune_translator_instance_software gauge\n",
             "# HELP veldrune_translator_events_received_total Streaming envelopes received per "
             "instance\n",
             "# HELP veldrune_translator_instance_dropped_total Per-instance drops (rate limits, "
             "parse errors, etc)\n",
             "# HELP veldrune_translator_instance_reconnects_total Per-instance WS reconnect "
             "attempts\n",
             "# HELP veldrune_translator_events_deduped_total Events suppressed by "
             "cross-instance dedup\n",
             "veldrune_translator_instance_software{instance=\"h\",software=\"mastodon\"} 1\n",
         }) {
        EXPECT_NE(text.find(help), std::string::npos) << help;
    }
    auto checked = promtool_check(text);
    if (!checked) GTEST_SKIP() << "promtool is not installed: the text-format check is skipped";
    EXPECT_EQ(checked->first, 0) << checked->second;
}

TEST_F(RegistryTest, SameLabelValuesShareOneChild) {
    // with() hands back a reference to the stored child, so a later lookup with equal values must
    // return the same address.
    auto& first = EVENTS_RECEIVED_TOTAL.with({"dup.example"});
    first.inc();
    EVENTS_RECEIVED_TOTAL.with({"dup.example"}).inc(4);
    EXPECT_EQ(&first, &EVENTS_RECEIVED_TOTAL.with({"dup.example"}));
    // The first inc adds 1 and the second adds 4, for a total of 5 on the one shared child.
    EXPECT_EQ(first.get(), 5u);
    // Values are a list, not a joined text: ("ab","c") and ("a","bc") are two children.
    INSTANCE_DROPPED_TOTAL.with({"ab", "c"}).inc();
    INSTANCE_DROPPED_TOTAL.with({"a", "bc"}).inc(2);
    EXPECT_EQ(INSTANCE_DROPPED_TOTAL.with({"ab", "c"}).get(), 1u);
    EXPECT_EQ(INSTANCE_DROPPED_TOTAL.with({"a", "bc"}).get(), 2u);
}

TEST_F(RegistryTest, ConcurrentFirstUseRegistersOnceAndLosesNoUpdate) {
    // 8 threads × 2000 iterations gives 16000 on the shared child and on the unlabeled counter.
    constexpr int threads = 8, per_thread = 2000;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t] {
            std::string own = "host" + std::to_string(t);
            for (int i = 0; i < per_thread; ++i) {
                // Every thread races on the same "shared" child's first creation as well as on its
                // increments.
                EVENTS_RECEIVED_TOTAL.with({"shared"}).inc();
                EVENTS_RECEIVED_TOTAL.with({own}).inc();
                EVENTS_EMITTED_TOTAL.inc();
            }
        });
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(EVENTS_RECEIVED_TOTAL.with({"shared"}).get(),
              static_cast<std::uint64_t>(threads * per_thread));
    // value() reaches the single child of an unlabeled family.
    EXPECT_EQ(EVENTS_EMITTED_TOTAL.value().get(), static_cast<std::uint64_t>(threads * per_thread));
    auto text = exposition();
    std::size_t helps = 0;
    // Only received and emitted are touched, so exactly two HELP lines prove that each family was
    // registered once despite the racing first uses.
    for (auto at = text.find("# HELP"); at != std::string::npos; at = text.find("# HELP", at + 1)) {
        ++helps;
    }
    EXPECT_EQ(helps, 2u) << text;
    // Each thread's own child gets exactly its own 2000 increments; host7 is the last thread.
    EXPECT_NE(text.find("{instance=\"host7\"} 2000\n"), std::string::npos);
}

TEST_F(RegistryTest, SeriesRegistersNothingBeforeItsFirstUse) {
    // The series fields cache their child after the first get, and holding or copying them
    // registers nothing.
    InstanceSeries series;
    Series<Kind::Counter, 2> copy_before_use(series.error_no_payload);
    EXPECT_EQ(exposition(), "");

    // The same text as the same updates through `with`, in another registry.
    series.received.get({"s.example"}).inc();
    series.error_no_payload.get({"s.example", "no_payload"}).inc(2);
    const auto cached = exposition();
    reset_registry_for_tests();
    EVENTS_RECEIVED_TOTAL.with({"s.example"}).inc();
    PARSE_ERRORS_TOTAL.with({"s.example", "no_payload"}).inc(2);
    EXPECT_EQ(cached, exposition());

    // After a reset the series looks its child up again, in the new registry.
    reset_registry_for_tests();
    EXPECT_EQ(exposition(), "");
    series.received.get({"s.example"}).inc(5);
    // The 5 shows up through with(), so the series did not keep writing to the old registry's
    // child.
    EXPECT_EQ(EVENTS_RECEIVED_TOTAL.with({"s.example"}).get(), 5u);
    // Copies share what was found; one made before the first use finds it itself.
    Series<Kind::Counter, 1> copy(series.received);
    // A copy made after use returns the same child address as the original.
    EXPECT_EQ(&copy.get({"s.example"}), &series.received.get({"s.example"}));
    copy_before_use.get({"s.example", "no_payload"}).inc();
    // This is 1 rather than 3 because the second reset dropped the earlier inc(2), and the copy
    // made before any use resolved the child on its own.
    EXPECT_EQ(PARSE_ERRORS_TOTAL.with({"s.example", "no_payload"}).get(), 1u);
}

// Updates through cached children, first uses of new children and scrapes all at once:
// no update is lost, and every scrape is whole and in order.
TEST_F(RegistryTest, UpdatesAndFirstUsesRunBesideScrapes) {
    constexpr int threads = 4, per_thread = 3000;
    // Atomic because the main thread writes it while the scraper reads it.
    std::atomic<bool> stop{false};
    // Only the scraper thread writes here, and it is read only after scraper.join().
    std::vector<std::string> bad;
    std::thread scraper([&] {
        while (!stop.load()) {
            // Within a family, each sample's labels come after the one before.
            std::istringstream lines(exposition());
            std::string line, family, labels;
            while (std::getline(lines, line)) {
                auto brace = line.find('{');
                // Comment lines and unlabeled samples carry no label set, so there is nothing to
                // order.
                if (line.starts_with("#") || brace == std::string::npos) continue;
                // The labels run from '{' up to but not including '}'; for example
                // `{instance="own0"`.
                auto now_labels = line.substr(brace, line.find('}') - brace);
                // Only lines of the same family as the previous line are compared, and their
                // labels must strictly increase, so a duplicate or out-of-order child is recorded.
                if (line.compare(0, brace, family) == 0 && !(labels < now_labels)) {
                    bad.push_back(labels + " before " + now_labels);
                }
                family = line.substr(0, brace);
                labels = now_labels;
            }
        }
    });
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([t] {
            // shared_host's caches race with the other threads' on the one "shared" child, while
            // own_host caches a child that no other thread touches.
            InstanceSeries shared_host, own_host;
            const std::string own = "own" + std::to_string(t);
            for (int i = 0; i < per_thread; ++i) {
                shared_host.received.get({"shared"}).inc();
                own_host.received.get({own}).inc();
                // A new child now and then, so that inserts meet the scrapes.
                if (i % 100 == 0) {
                    INSTANCE_LAG_SECONDS.with({own + "-" + std::to_string(i)}).set(i);
                }
            }
        });
    }
    for (auto& th : pool) th.join();
    // stop is raised only after all writers have joined, so the scraper's passes overlap every
    // update.
    stop = true;
    scraper.join();
    EXPECT_TRUE(bad.empty()) << bad.front();
    // 4 threads × 3000 = 12000, so no increment made through a cached child was lost.
    EXPECT_EQ(EVENTS_RECEIVED_TOTAL.with({"shared"}).get(),
              static_cast<std::uint64_t>(threads * per_thread));
    auto text = exposition();
    EXPECT_NE(text.find("{instance=\"own3\"} 3000\n"), std::string::npos);
    // Thread 0's last new child has i = 2900, and its gauge was set to that same i.
    EXPECT_NE(text.find("{instance=\"own0-2900\"} 2900\n"), std::string::npos);
}

// permille multiplies by 1000, truncates toward zero, maps NaN to 0 and clamps anything beyond
// int64 to its bounds.
TEST(Permille, SaturatingTruncation) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const struct {
        double ratio;
        std::int64_t want;
    } cases[] = {
        {1.0, 1000},
        {0.0, 0},
        {0.0004, 0},
        {0.0015, 1},
        {0.9999, 999},
        {-0.0015, -1},  // toward zero, not down
        {std::numeric_limits<double>::quiet_NaN(), 0},
        {std::numeric_limits<double>::infinity(), max},
        {-std::numeric_limits<double>::infinity(), min},
        {1e300, max},
        {-1e300, min},
        {9.2233720368547758e15, max},  // times 1000 is 2^63 exactly: one past the range
        {-9.2233720368547758e15, min},
    };
    // The ratio is streamed so that a failing row names its own input.
    for (const auto& c : cases) EXPECT_EQ(permille(c.ratio), c.want) << c.ratio;
}

}  // namespace
}  // namespace veldrune::metrics
