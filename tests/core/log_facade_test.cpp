/*
 * Tests the logging macro and fields: call sites write through whichever sink log::install set
 * last, a sink's level filters events, and each Field constructor picks a kind from its value's
 * type.
 */
#include "veldrune/log.hpp"

#include <gtest/gtest.h>

#include "capture_log.hpp"

namespace veldrune {
namespace {

void site_info(int n) {
    VELDRUNE_LOG(Info, "veldrune_core::test", "info event", {"n", n});
}
void site_debug() {
    VELDRUNE_LOG(Debug, "veldrune_core::test", "debug event");
}

TEST(LogFacade, CallSitesFollowTheInstalledSink) {
    log::install(nullptr);
    site_info(1);  // nothing installed: dropped

    auto capture = test::CaptureLog::install(log::Level::Info);
    site_info(2);
    // Debug is below the capture's Info level, so only site_info's event is kept.
    site_debug();
    auto events = capture->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "info event");
    EXPECT_EQ(events[0].target, "veldrune_core::test");
    EXPECT_EQ(events[0].field("n"), "2");

    // A new sink invalidates the cached decisions of every call site.
    auto verbose = test::CaptureLog::install(log::Level::Debug);
    site_debug();
    // The same call site that was filtered a moment ago now logs under the Debug sink.
    EXPECT_EQ(verbose->events().size(), 1u);
    // The sink is removed so that later tests start with none installed.
    log::install(nullptr);
}

TEST(LogFacade, FieldKindsKeepNumbersAsNumbers) {
    log::Field a("a", std::uint64_t{7}), b("b", -3), c("c", 0.5), d("d", std::string("x")),
        e("e", true);
    EXPECT_EQ(a.kind, log::Field::Kind::U64);
    EXPECT_EQ(b.kind, log::Field::Kind::I64);
    EXPECT_EQ(c.kind, log::Field::Kind::F64);
    EXPECT_EQ(d.kind, log::Field::Kind::Str);
    // A bool is stored as the text "true" rather than as a number kind.
    EXPECT_EQ(e.kind, log::Field::Kind::Str);
    EXPECT_EQ(e.str, "true");
}

}  // namespace
}  // namespace veldrune
