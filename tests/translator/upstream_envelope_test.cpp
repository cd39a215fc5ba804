/*
 * Feeds envelope texts straight to upstream::handle_envelope and checks what each leaves behind:
 * the per-host received and parse-error counters, the global emitted, deduped and no_subscriber
 * counters read through Globals snapshots, the cursor, the lag gauge and the JSON events sent on
 * ctx.tx. Each call uses a context with a host of its own, so per-host metric children start at
 * zero and only the global counters need a before-and-after difference. The large-message roads
 * must agree with the in-place one case by case. The RFC 3339 reader and the whole-second
 * difference behind the lag gauge are tested at the end.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "capture_log.hpp"
#include "metrics.hpp"
#include "upstream.hpp"
#include "upstream/rfc3339.hpp"
#include "upstream_test_ctx.hpp"
#include "veldrune/ipc.hpp"
#include "veldrune/json.hpp"

namespace veldrune {
namespace {

using test::envelope;
using test::make_ctx;
using test::status_json;

// The global counters, read before and after one call.
struct Globals {
    // Each member reads its counter when a Globals is built, so a default-constructed Globals is a
    // snapshot.
    std::uint64_t emitted = metrics::EVENTS_EMITTED_TOTAL.value().get();
    std::uint64_t deduped = metrics::EVENTS_DEDUPED_TOTAL.value().get();
    std::uint64_t no_subscriber = metrics::EVENTS_DROPPED_TOTAL.with({"no_subscriber"}).get();

    // Takes a second snapshot and subtracts field by field; emitted 40 before and 41 now gives 1.
    Globals delta() const {
        Globals now;
        return {now.emitted - emitted, now.deduped - deduped, now.no_subscriber - no_subscriber};
    }
};

// How the lag gauge must look after a case: left at LAG_BEFORE, set to 0, or set past one year.
enum class Lag { Unchanged, Zero, Positive };

// `text` as a JSON string, quotes included.
std::string envelope_string(const std::string& text) {
    std::string out;
    // write_string adds the quotes and escapes, so a payload can be nested as a JSON string inside
    // an envelope.
    json::write_string(out, text);
    return out;
}

// One row of the table; parse_error names at most one reason, so every other reason must stay at
// 0.
struct Case {
    const char* name;
    std::string text;
    const char* parse_error;  // the one parse_errors_total reason counted, or ""
    // 0 or 1: how many events the call must count as emitted.
    std::uint64_t emitted;
    std::optional<std::string> cursor;  // the id the cursor holds afterwards
    Lag lag;
    std::string sent_id = "";  // the `id` of the event sent, when one is
};

// The parse-error reasons checked on every case.
const char* const REASONS[] = {"envelope_json", "no_payload", "payload_inner_json", "normalize"};
// Preset before each call. It differs from 0 and from the year-plus values of Lag::Positive, so
// Unchanged shows the gauge was not written.
constexpr std::int64_t LAG_BEFORE = 77;

TEST(HandleEnvelope, EachOutcomeLeavesItsCounts) {
    const std::string old_status = status_json("101", "https://a.example/@ann/101");
    // A created_at in the future: the edit case expects the lag to come out as 0.
    const std::string future_status =
        status_json("102", "https://a.example/@ann/102", "2999-01-01T00:00:00Z");
    const std::string no_time = R"({"id":"103","url":"https://a.example/@ann/103",)"
                                R"("account":{"acct":"ann"}})";
    // A day that does not exist, which the RFC 3339 reader refuses; the lag stays unchanged, but
    // the status is still sent.
    const std::string bad_time =
        status_json("104", "https://a.example/@ann/104", "2024-02-30T00:00:00Z");
    // The outer created_at is in the future and the reblog's is long past; Lag::Zero shows the lag
    // is taken from the outer status.
    const std::string boost =
        R"({"id":"105","url":"https://a.example/@ann/105","created_at":"2999-01-01T00:00:00Z",)"
        R"("account":{"acct":"ann"},"reblog":)" +
        status_json("9", "https://b.example/@bob/9", "2001-01-01T00:00:00Z") + "}";

    // Events other than update, status.update and delete are ignored with no parse error, as are
    // "Update" and a non-string event. Text that is not JSON, is blank, has trailing text or has
    // invalid UTF-8 counts as envelope_json. An update without a payload counts as no_payload. The
    // payload may be a JSON string or the object itself. A delete takes its id as given, digits or
    // not, keeps leading zeros, and never moves the cursor.
    const Case cases[] = {
        {"not_json", "{", "envelope_json", 0, std::nullopt, Lag::Unchanged},
        {"empty", "", "envelope_json", 0, std::nullopt, Lag::Unchanged},
        {"blank", " \n\t", "envelope_json", 0, std::nullopt, Lag::Unchanged},
        {"trailing", R"({"event":"update","payload":"{}"} x)", "envelope_json", 0, std::nullopt,
         Lag::Unchanged},
        {"array", "[1,2]", "", 0, std::nullopt, Lag::Unchanged},
        {"number", "42", "", 0, std::nullopt, Lag::Unchanged},
        {"other_event", R"({"event":"notification","payload":"{}"})", "", 0, std::nullopt,
         Lag::Unchanged},
        {"other_event_no_payload", R"({"event":"filters_changed"})", "", 0, std::nullopt,
         Lag::Unchanged},
        {"event_case", R"({"event":"Update","payload":"{}"})", "", 0, std::nullopt, Lag::Unchanged},
        {"event_not_string", R"({"event":1,"payload":"{}"})", "", 0, std::nullopt, Lag::Unchanged},
        {"no_payload", R"({"event":"update"})", "no_payload", 0, std::nullopt, Lag::Unchanged},
        {"null_payload", R"({"event":"update","payload":null})", "normalize", 0, std::nullopt,
         Lag::Unchanged},
        {"inner_not_json", envelope("update", "{\"id\":"), "payload_inner_json", 0, std::nullopt,
         Lag::Unchanged},
        {"edit_inner_not_json", envelope("status.update", "nope"), "payload_inner_json", 0,
         std::nullopt, Lag::Unchanged},
        {"refused_status", envelope("update", R"({"id":"1"})"), "normalize", 0, std::nullopt,
         Lag::Unchanged},
        {"update", envelope("update", old_status), "", 1, "101", Lag::Positive, "101"},
        {"object_payload", R"({"event":"update","payload":)" + old_status + "}", "", 1, "101",
         Lag::Positive, "101"},
        {"edit", envelope("status.update", future_status), "", 1, "102", Lag::Zero, "102"},
        {"no_created_at", envelope("update", no_time), "", 1, "103", Lag::Unchanged, "103"},
        {"bad_created_at", envelope("update", bad_time), "", 1, "104", Lag::Unchanged, "104"},
        {"boost_outer_time", envelope("update", boost), "", 1, "105", Lag::Zero, "105"},
        {"delete_not_json", envelope("delete", "10a"), "", 1, std::nullopt, Lag::Unchanged, "10a"},
        {"delete_number", envelope("delete", "42"), "", 1, std::nullopt, Lag::Unchanged, "42"},
        {"delete_leading_zero", envelope("delete", "007"), "", 1, std::nullopt, Lag::Unchanged,
         "007"},
        {"delete_bare", R"({"event":"delete","payload":12})", "", 1, std::nullopt, Lag::Unchanged,
         "12"},
        {"delete_refused", R"({"event":"delete","payload":true})", "normalize", 0, std::nullopt,
         Lag::Unchanged},
        // The last of repeated keys counts, in the envelope and in the payload.
        {"repeated_keys",
         R"({"event":"delete","payload":"1","event":"update","payload":)" +
             envelope_string(R"({"id":"1","url":"https://a.example/r","id":"106",)"
                             R"("account":{"acct":"ann"}})") +
             "}",
         "", 1, "106", Lag::Unchanged, "106"},
        // An integer beyond 64 bits anywhere in the payload still reads (as a double).
        {"big_integer",
         envelope("update", R"({"id":"107","url":"https://a.example/107","n":)"
                            R"(123456789012345678901234567890,"account":{"acct":"ann"}})"),
         "", 1, "107", Lag::Unchanged, "107"},
        {"big_integer_envelope",
         R"({"n":123456789012345678901234567890,"event":"update","payload":)" +
             envelope_string(status_json("108", "https://a.example/108")) + "}",
         "", 1, "108", Lag::Positive, "108"},
        {"invalid_utf8", envelope("update", "{\"id\":\"\xff\"}"), "envelope_json", 0, std::nullopt,
         Lag::Unchanged},
    };

    // Each case on the in-place road, with `raw` kept (the general road), and grown past
    // the in-place bound by trailing blanks (the sparse road, from a copy and where it lies
    // in a buffer with room after it): all must leave the same counts.
    const char* roads[] = {"", "-raw", "-large", "-large-buffer"};
    // Every case runs on all four roads, each time with a host of its own.
    for (std::string_view road : roads)
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + std::string(road));
            const std::string host =
                std::string("envelope-") + c.name + std::string(road) + ".example";
            UpstreamCtx ctx = make_ctx(host);
            // Only the -raw road keeps the raw text.
            ctx.retain_raw = road == "-raw";
            auto rx = ctx.tx.subscribe();
            metrics::INSTANCE_LAG_SECONDS.with({host}).set(LAG_BEFORE);
            Globals before;
            std::string text = c.text;
            // Blanks after the value leave the JSON meaning alone, so the large roads must reach
            // the same outcome.
            if (road != "" && road != "-raw") text.append(70 * 1024, ' ');

            if (road == "-large-buffer") {
                // Extra capacity, so the call is told the buffer has room past the text;
                // handle_envelope gets a view and that capacity.
                text.reserve(text.size() + 4096);
                upstream::handle_envelope(ctx, std::string_view(text), text.capacity());
            } else {
                upstream::handle_envelope(ctx, text);
            }

            // A message counts as received whatever becomes of it.
            EXPECT_EQ(metrics::EVENTS_RECEIVED_TOTAL.with({host}).get(), 1u);
            for (const char* reason : REASONS) {
                EXPECT_EQ(metrics::PARSE_ERRORS_TOTAL.with({host, reason}).get(),
                          std::string(reason) == c.parse_error ? 1u : 0u)
                    << reason;
            }
            Globals d = before.delta();
            EXPECT_EQ(d.emitted, c.emitted);
            // update and object_payload share a URL, yet neither is deduplicated: each make_ctx
            // context has its own deduplicator unless one is assigned, as done further down.
            EXPECT_EQ(d.deduped, 0u);
            EXPECT_EQ(d.no_subscriber, 0u);
            EXPECT_EQ(ctx.cursor->get(host), c.cursor);

            auto lag = metrics::INSTANCE_LAG_SECONDS.with({host}).get();
            switch (c.lag) {
                case Lag::Unchanged:
                    EXPECT_EQ(lag, LAG_BEFORE);
                    break;
                case Lag::Zero:
                    EXPECT_EQ(lag, 0);
                    break;
                case Lag::Positive:
                    // More than a year in seconds, so status_json's default created_at must lie
                    // further back than that.
                    EXPECT_GT(lag, 60 * 60 * 24 * 365);
                    break;
            }

            if (c.emitted == 1) {
                auto sent = test::take(rx, 1);
                ASSERT_EQ(sent.size(), 1u);
                auto event = json::parse(sent[0]);
                ASSERT_TRUE(event) << sent[0];
                // The event carries the id the case expects and the host as source_instance.
                EXPECT_EQ(*event->find("id")->as_string(), c.sent_id);
                EXPECT_EQ(*event->find("source_instance")->as_string(), host);
            }
        }
}

// The sparse road builds only what the normaliser reads: every field it reads, in the
// shapes an upstream may send, must come out as on the in-place road.
TEST(HandleEnvelope, LargeMessagesGiveTheSameEvent) {
    // Fields in odd shapes: wrong types, repeated keys, nested reblogs and list items that are not
    // objects. Each must give the same event, or the same refusal, on both roads.
    const std::string payloads[] = {
        R"({"id":"1","url":"https://a.example/1","account":{"acct":"ann","x":[1]},)"
        R"("content":"<p>hi <b>x</b></p>","in_reply_to_url":"https://b.example/2",)"
        R"("visibility":"unlisted","sensitive":true,"spoiler_text":"cw","language":"de",)"
        R"("tags":[{"name":"Cat"},{"url":"x"},"dog",{"name":1},{"name":"B","name":"Owl"}],)"
        R"("mentions":[{"acct":"bob"},{"acct":"eve@c.example"},[],{}],)"
        R"("media_attachments":[{"id":"m"},1,null,[]],"extra":{"deep":[[[{}]]]}})",
        R"({"id":"2","url":"https://a.example/2","account":{"acct":"ann"},"content":[1],)"
        R"("sensitive":"yes","tags":{"name":"x"},"mentions":"bob","media_attachments":{"a":1}})",
        R"({"id":"3","url":"https://a.example/3","account":{"acct":"ann"},"media_attachments":[],)"
        R"("reblog":{"id":"9","url":"https://b.example/9","account":{"acct":"bob"},)"
        R"("content":"<i>boosted</i>","tags":[{"name":"Z"}],"media_attachments":[1,2,3],)"
        R"("reblog":{"url":"nested"}}})",
        R"({"id":"4","url":"https://a.example/4","account":"ann"})",
        R"({"id":"5","url":"https://a.example/5","account":{"acct":"ann"},"reblog":[]})",
        R"({"id":"6","url":"https://a.example/6","account":{"acct":"ann"},"reblog":null,)"
        R"("media_attachments":5})",
    };
    int n = 0;
    for (const std::string& payload : payloads) {
        SCOPED_TRACE(payload);
        // Index 0 holds the in-place run, index 1 the large one.
        std::optional<std::string> events[2];
        std::string errors[2];
        for (int large = 0; large < 2; ++large) {
            // n grows on every run, so the two runs of one payload have different hosts, and the
            // host is masked before comparing.
            const std::string host = "same-" + std::to_string(n++) + ".example";
            UpstreamCtx ctx = make_ctx(host);
            auto rx = ctx.tx.subscribe();
            std::string text = R"({"event":"update","payload":)" + payload + "}";
            if (large) text.append(70 * 1024, ' ');
            upstream::handle_envelope(ctx, text);
            for (const char* reason : REASONS) {
                if (metrics::PARSE_ERRORS_TOTAL.with({host, reason}).get()) errors[large] = reason;
            }
            // Takes one event when no reason was counted, and none otherwise.
            auto sent = test::take(rx, errors[large].empty() ? 1 : 0);
            // Leaves events[large] empty; the check below then requires an error instead.
            if (sent.empty()) continue;
            // The receive time differs between the two calls.
            auto event = json::parse(sent[0]);
            ASSERT_TRUE(event);
            JsonObject members = *event->as_object();
            std::erase_if(members, [](const JsonMember& m) { return m.first == "time_us"; });
            std::string out;
            JsonValue::object(std::move(members)).write(out);
            // Replaces every occurrence of the host, in source_instance and in any URL built from
            // it, with H.
            for (auto at = out.find(host); at != std::string::npos; at = out.find(host)) {
                out.replace(at, host.size(), "H");
            }
            events[large] = out;
        }
        EXPECT_EQ(errors[0], errors[1]);
        // A payload must either produce an event or be refused; it may not do neither.
        EXPECT_TRUE(events[0].has_value() || !errors[0].empty());
        EXPECT_EQ(events[0], events[1]);
    }
}

TEST(HandleEnvelope, KindFollowsTheEventName) {
    UpstreamCtx ctx = make_ctx("envelope-kinds.example");
    auto rx = ctx.tx.subscribe();
    // update maps to create, status.update to edit, and delete to delete.
    upstream::handle_envelope(ctx, envelope("update", status_json("1", "https://k/1")));
    upstream::handle_envelope(ctx, envelope("status.update", status_json("2", "https://k/2")));
    upstream::handle_envelope(ctx, envelope("delete", "3"));
    auto sent = test::take(rx, 3);
    ASSERT_EQ(sent.size(), 3u);
    const char* kinds[] = {"create", "edit", "delete"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(*json::parse(sent[i])->find("kind")->as_string(), kinds[i]);
    }
    // A delete is deduplicated on the URL built for it and leaves the cursor alone.
    EXPECT_EQ(*json::parse(sent[2])->find("url")->as_string(),
              "https://envelope-kinds.example/web/statuses/3");
    // The cursor holds the last id from an update or edit; the delete of 3 left it at 2.
    EXPECT_EQ(ctx.cursor->get("envelope-kinds.example"), "2");
}

TEST(HandleEnvelope, DuplicateMovesCursorAndLagButSendsNothing) {
    const std::string host = "envelope-dup.example";
    UpstreamCtx ctx = make_ctx(host);
    auto rx = ctx.tx.subscribe();
    upstream::handle_envelope(ctx, envelope("update", status_json("1", "https://d/same")));
    ASSERT_EQ(test::take(rx, 1).size(), 1u);
    // Preset so the 0 below shows the duplicate still wrote the lag.
    metrics::INSTANCE_LAG_SECONDS.with({host}).set(LAG_BEFORE);

    Globals before;
    upstream::handle_envelope(
        ctx,
        envelope("status.update", status_json("2", "https://d/same", "2999-01-01T00:00:00+01:00")));
    Globals d = before.delta();
    EXPECT_EQ(d.deduped, 1u);
    EXPECT_EQ(d.emitted, 0u);
    EXPECT_EQ(ctx.cursor->get(host), "2");
    EXPECT_EQ(metrics::INSTANCE_LAG_SECONDS.with({host}).get(), 0);

    // The deduplicator is shared: another instance's copy of the URL is suppressed too.
    UpstreamCtx other = make_ctx("envelope-dup-other.example");
    // Both contexts now point at one deduplicator.
    other.dedup = ctx.dedup;
    Globals before_other;
    upstream::handle_envelope(other, envelope("update", status_json("7", "https://d/same")));
    EXPECT_EQ(before_other.delta().deduped, 1u);
}

// The context carries the instance's metric children, but nothing of them shows until
// the instance's first message, which shows exactly what it updated.
TEST(HandleEnvelope, FirstMessageOfAnInstanceShowsOnlyWhatItUpdated) {
    // Clears every registered child, so the exposition below holds only this test's metrics.
    metrics::reset_registry_for_tests();
    UpstreamCtx ctx = make_ctx("first.example");
    auto rx = ctx.tx.subscribe();
    // Empty, even though make_ctx has already made this host's children.
    EXPECT_EQ(metrics::exposition(), "");

    upstream::handle_envelope(
        ctx, envelope("update", status_json("1", "https://f/1", "2999-01-01T00:00:00Z")));
    // Exactly three metrics appear: emitted, received and lag, with no parse-error or dropped
    // children yet.
    EXPECT_EQ(metrics::exposition(),
              "# HELP veldrune_translator_events_emitted_total Events emitted to UDS broadcast "
              "(post-dedup)\n"
              "# TYPE veldrune_translator_events_emitted_total counter\n"
              "veldrune_translator_events_emitted_total 1\n"
              "# HELP veldrune_translator_events_received_total Streaming envelopes received "
              "per instance\n"
              "# TYPE veldrune_translator_events_received_total counter\n"
              "veldrune_translator_events_received_total{instance=\"first.example\"} 1\n"
              "# HELP veldrune_translator_instance_lag_seconds now - status.created_at, last "
              "observation\n"
              "# TYPE veldrune_translator_instance_lag_seconds gauge\n"
              "veldrune_translator_instance_lag_seconds{instance=\"first.example\"} 0\n");

    // A refused message adds its reason's child, and only that one.
    upstream::handle_envelope(ctx, R"({"event":"update"})");
    auto text = metrics::exposition();
    EXPECT_NE(text.find("veldrune_translator_parse_errors_total{instance=\"first.example\","
                        "reason=\"no_payload\"} 1\n"),
              std::string::npos)
        << text;
    // The normalize child was never touched, so it is absent rather than shown as 0.
    EXPECT_EQ(text.find("reason=\"normalize\""), std::string::npos) << text;
    // The refused message still counts as received.
    EXPECT_NE(text.find("received_total{instance=\"first.example\"} 2\n"), std::string::npos);
}

TEST(HandleEnvelope, NoReceiverCountsNoSubscriber) {
    const std::string host = "envelope-nosub.example";
    // No subscriber is taken, so the send finds no receiver.
    UpstreamCtx ctx = make_ctx(host);
    Globals before;
    upstream::handle_envelope(ctx, envelope("update", status_json("5", "https://n/5")));
    Globals d = before.delta();
    EXPECT_EQ(d.no_subscriber, 1u);
    EXPECT_EQ(d.emitted, 0u);
    EXPECT_EQ(ctx.cursor->get(host), "5");  // the cursor moves whether or not anyone listens
}

TEST(HandleEnvelope, RefusedPayloadLogsAtDebug) {
    auto capture = test::CaptureLog::install(log::Level::Debug);
    UpstreamCtx ctx = make_ctx("envelope-log.example");
    upstream::handle_envelope(ctx, R"({"event":"update","payload":{"id":"1"}})");
    upstream::handle_envelope(ctx, "not json");  // counted, never logged
    auto events = capture->events();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(e.target, "veldrune_translator::upstream");
    EXPECT_EQ(e.message, "normalize failed");
    // Exactly two fields, host first and then error.
    ASSERT_EQ(e.fields.size(), 2u);
    EXPECT_EQ(e.fields[0], (std::pair<std::string, std::string>{"host", "envelope-log.example"}));
    EXPECT_EQ(e.fields[1],
              (std::pair<std::string, std::string>{"error", "normalize: status missing url"}));
    // Clears the logger so later tests do not write into this capture.
    log::install(nullptr);
}

TEST(HandleEnvelope, AnEventTooLongForAFrameIsDroppedWhereItIsEncoded) {
    const std::string host = "envelope-huge.example";
    UpstreamCtx ctx = make_ctx(host);
    auto rx = ctx.tx.subscribe();
    const auto serialize0 = metrics::EVENTS_DROPPED_TOTAL.with({"serialize_error"}).get();
    Globals before;

    // The spoiler is copied into the event as it is: its JSON alone is past the limit.
    const std::string spoiler(ipc::MAX_FRAME_BYTES, 'w');
    upstream::handle_envelope(
        ctx, envelope("update", R"({"id":"1","url":"https://h/1","account":{"acct":"a"},)"
                                R"("spoiler_text":")" +
                                    spoiler + R"("})"));
    // The next status is still sent, and only it counts as emitted.
    upstream::handle_envelope(ctx, envelope("update", status_json("2", "https://h/2")));

    // The oversize event counts as a serialize_error drop and not as emitted.
    EXPECT_EQ(metrics::EVENTS_DROPPED_TOTAL.with({"serialize_error"}).get() - serialize0, 1u);
    EXPECT_EQ(before.delta().emitted, 1u);
    auto sent = test::take(rx, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(*json::parse(sent[0])->find("id")->as_string(), "2");
    EXPECT_EQ(ctx.cursor->get(host), "2");
}

// ---- the RFC 3339 reader behind the lag gauge ------------------------------------------

TEST(Rfc3339, ReadsOnlyStrictDateTimesWithAnOffset) {
    using upstream::Instant;
    struct Row {
        const char* text;
        std::optional<Instant> want;
    };
    // Accepted: lowercase t and z; ±hh:mm offsets, which land on the same instant as Z; fractions
    // cut after nine digits; second 60 read as the next minute's first second; and times before
    // the epoch with non-negative nanos, so half a second before it reads as secs -1, nanos
    // 500000000. Refused: missing or colon-less offsets; hour 24 in an offset or a time; minute
    // 60; second 61; month 0 or 13; day 0 or past the month's end; February 29 outside leap years
    // (the 1900 row is not one, the 2000 row is); and years that are not four digits.
    const Row rows[] = {
        {"1970-01-01T00:00:00Z", Instant{0, 0}},
        {"2024-12-03T14:22:31.417Z", Instant{1733235751, 417000000}},
        {"2024-12-03t14:22:31z", Instant{1733235751, 0}},
        {"2024-12-03T15:22:31+01:00", Instant{1733235751, 0}},
        {"2024-12-03T09:52:31-04:30", Instant{1733235751, 0}},
        {"2024-02-29T00:00:00Z", Instant{1709164800, 0}},
        {"2000-02-29T00:00:00Z", Instant{951782400, 0}},
        {"1969-12-31T23:59:59.5Z", Instant{-1, 500000000}},
        {"2016-12-31T23:59:60Z", Instant{1483228800, 0}},  // leap second
        {"2024-01-01T00:00:00.123456789123Z", Instant{1704067200, 123456789}},
        {"0001-01-01T00:00:00Z", Instant{-62135596800, 0}},
        // refused
        {"", std::nullopt},
        {"2024-12-03T14:22:31", std::nullopt},       // no offset
        {"2024-12-03 14:22:31Z", std::nullopt},      // blank separator
        {"2024-12-03T14:22Z", std::nullopt},         // no seconds
        {"2024-12-03T14:22:31.Z", std::nullopt},     // empty fraction
        {"2024-12-03T14:22:31+0100", std::nullopt},  // offset without colon
        {"2024-12-03T14:22:31+01", std::nullopt},
        {"2024-12-03T14:22:31+24:00", std::nullopt},
        {"2024-12-03T14:22:31Z ", std::nullopt},  // trailing text
        {"2023-02-29T00:00:00Z", std::nullopt},   // not a leap year
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2024-04-31T00:00:00Z", std::nullopt},
        {"2024-13-01T00:00:00Z", std::nullopt},
        {"2024-00-01T00:00:00Z", std::nullopt},
        {"2024-12-00T00:00:00Z", std::nullopt},
        {"2024-12-03T24:00:00Z", std::nullopt},
        {"2024-12-03T23:60:00Z", std::nullopt},
        {"2024-12-03T23:59:61Z", std::nullopt},
        {"24-12-03T14:22:31Z", std::nullopt},
        {"+2024-12-03T14:22:31Z", std::nullopt},
        {"2024-1a-03T14:22:31Z", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        auto got = upstream::parse_rfc3339(r.text);
        // Acceptance and refusal must match before the parts are compared.
        ASSERT_EQ(got.has_value(), r.want.has_value());
        if (got) {
            EXPECT_EQ(got->secs, r.want->secs);
            EXPECT_EQ(got->nanos, r.want->nanos);
        }
    }
}

TEST(Rfc3339, WholeSecondsTruncateTowardZero) {
    using upstream::Instant;
    struct Row {
        Instant from, to;
        std::int64_t want;
    };
    // Sub-second parts count: from 10.5 to 12.4 is 1.9 s, giving 1; the reverse, -1.9 s, gives -1,
    // not the -2 that flooring would give.
    const Row rows[] = {
        {{10, 0}, {12, 999999999}, 2},
        {{10, 500000000}, {12, 400000000}, 1},
        {{10, 500000000}, {10, 900000000}, 0},
        {{12, 400000000}, {10, 500000000}, -1},
        {{12, 0}, {10, 0}, -2},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(upstream::whole_seconds_between(r.from, r.to), r.want)
            << r.from.secs << "." << r.from.nanos << " -> " << r.to.secs << "." << r.to.nanos;
    }
}

}  // namespace
}  // namespace veldrune
