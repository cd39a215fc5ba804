/*
 * These tests check three things: that Event::to_json writes every key in a fixed order, byte for
 * byte; that a parsed raw value survives the trip out and back; and the written forms of the
 * enums. Two builders give base events, and each JSON case starts from one and changes a few
 * fields. encode folds a failed result into a string, so a mismatch shows up as a readable
 * EXPECT_EQ difference.
 */
#include "veldrune/event.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace veldrune {
namespace {

// This fills only the fields that are always written. Its expected output shows the defaults:
// empty lists, sensitive false, media_count 0, and no text or other optional keys at all.
Event delete_event() {
    Event e;
    e.time_us = 1700000000123456;
    e.kind = EventKind::Delete;
    e.source_instance = "h.example";
    e.author_instance = "h.example";
    e.account = "?@h.example";
    e.source_software = SourceSoftware::Mastodon;
    e.url = "https://h.example/web/statuses/9";
    e.id = "9";
    e.visibility = Visibility::Other;
    return e;
}

// Short one-letter values keep the expected strings short. Text is set here, so unlike the delete
// event this one writes a text key.
Event create_event() {
    Event e;
    e.time_us = 0;
    e.kind = EventKind::Create;
    e.source_instance = "h";
    e.author_instance = "o";
    e.account = "a@o";
    e.source_software = SourceSoftware::GoToSocial;
    e.url = "u";
    e.id = "1";
    e.text = "t";
    e.visibility = Visibility::Public;
    return e;
}

std::string encode(const Event& e) {
    auto out = e.to_json();
    // Dereferencing a failed result would not report anything useful. Prefixing the error message
    // instead makes the comparison fail and show the message.
    return out ? *out : "error: " + out.error().message;
}

TEST(EventJson, EncodesByteForByte) {
    struct Case {
        const char* name;
        std::function<Event()> make;
        std::string expected;
    };
    const Case cases[] = {
        {"delete: fixed keys, empty lists, no optional keys", delete_event,
         R"({"time_us":1700000000123456,"kind":"delete","source_instance":"h.example",)"
         R"("author_instance":"h.example","account":"?@h.example","source_software":"mastodon",)"
         R"("url":"https://h.example/web/statuses/9","id":"9","languages":[],"sensitive":false,)"
         R"("visibility":"other","tags":[],"mention_handles":[],"media_count":0})"},
        {"create: every optional field, present-and-empty texts, largest media count",
         [] {
             Event e = create_event();
             // An optional that holds an empty string is still written, as "in_reply_to_url":""
             // and "text":"". That is what separates it from an unset optional.
             e.in_reply_to_url = "";
             e.text = "";
             e.languages = {"en"};
             e.sensitive = true;
             e.spoiler_text = "cw";
             e.tags = {"a", "b"};
             e.mention_handles = {"x@y"};
             // 4294967295 is 2^32−1, and the expected text carries the same decimal digits.
             e.media_count = 4294967295u;
             return e;
         },
         R"({"time_us":0,"kind":"create","source_instance":"h","author_instance":"o",)"
         R"("account":"a@o","source_software":"go_to_social","url":"u","id":"1",)"
         R"("in_reply_to_url":"","text":"","languages":["en"],"sensitive":true,)"
         R"("spoiler_text":"cw","visibility":"public","tags":["a","b"],)"
         R"("mention_handles":["x@y"],"media_count":4294967295})"},
        {"boost: boost_of_url where in_reply_to_url would stand, no text",
         [] {
             Event e = create_event();
             e.kind = EventKind::Boost;
             // The expected output puts boost_of_url right after id, in the slot in_reply_to_url
             // takes in the create case.
             e.boost_of_url = e.url;
             // A reset text drops the key entirely rather than writing an empty string.
             e.text.reset();
             e.visibility = Visibility::Unlisted;
             e.source_software = SourceSoftware::Unknown;
             return e;
         },
         R"({"time_us":0,"kind":"boost","source_instance":"h","author_instance":"o",)"
         R"("account":"a@o","source_software":"unknown","url":"u","id":"1",)"
         R"("boost_of_url":"u","languages":[],"sensitive":false,"visibility":"unlisted",)"
         R"("tags":[],"mention_handles":[],"media_count":0})"},
        {"edit: escapes in texts and list elements",
         [] {
             Event e = create_event();
             e.kind = EventKind::Edit;
             e.text = "q\" b\\ n\n t\t \x1b \xc3\xa9 / \b\f\r \x7f \xe2\x80\xa8";
             e.tags = {std::string("nul\0x", 5)};
             e.source_software = SourceSoftware::Pixelfed;
             return e;
         },
         R"({"time_us":0,"kind":"edit","source_instance":"h","author_instance":"o",)"
         R"("account":"a@o","source_software":"pixelfed","url":"u","id":"1",)"
         "\"text\":\"q\\\" b\\\\ n\\n t\\t \\u001b \xc3\xa9 / \\b\\f\\r \x7f \xe2\x80\xa8\","
         R"("languages":[],"sensitive":false,"visibility":"public","tags":["nul\u0000x"],)"
         R"("mention_handles":[],"media_count":0})"},
        {"raw: keys in byte order, numbers as read",
         [] {
             Event e = create_event();
             // The expected raw object has its keys sorted by byte, so "B" (0x42) comes before "a"
             // and "b". Numbers keep their written spelling, such as 2.0 and 1e300. The
             // dereference assumes the parse succeeds.
             e.raw = *json::parse(
                 R"({"url":"u","id":109,"account":{"b":-5,"B":2.0,"a":[0.1,1e300,true,null,"x"]}})");
             return e;
         },
         R"({"time_us":0,"kind":"create","source_instance":"h","author_instance":"o",)"
         R"("account":"a@o","source_software":"go_to_social","url":"u","id":"1","text":"t",)"
         R"("languages":[],"sensitive":false,"visibility":"public","tags":[],)"
         R"("mention_handles":[],"media_count":0,)"
         R"("raw":{"account":{"B":2.0,"a":[0.1,1e300,true,null,"x"],"b":-5},"id":109,"url":"u"}})"},
    };
    // Streaming the name labels whichever case fails.
    for (const auto& c : cases) EXPECT_EQ(encode(c.make()), c.expected) << c.name;
}

TEST(EventJson, RawReadsBackAsTheSameValue) {
    // Doubles that need all their digits, integers at the ends of both ranges.
    const char* doc = R"({"d":[0.1,-0.0,5e-324,1.7976931348623157e308,123456.789,2.5e-7,1.0],)"
                      R"("i":[-9223372036854775808,18446744073709551615,0],"s":"\u2028\"","z":{}})";
    Event e = create_event();
    e.raw = *json::parse(doc);
    auto out = e.to_json();
    ASSERT_TRUE(out);
    auto back = json::parse(*out);
    ASSERT_TRUE(back) << *out;
    // find returns a null pointer when the key is absent, so this check guards the dereference
    // below.
    ASSERT_NE(back->find("raw"), nullptr);
    // The comparison is between parsed values rather than text, so it holds as long as each number
    // reads back as the same value, whatever digits the writer chose.
    EXPECT_EQ(*back->find("raw"), *e.raw) << *out;
}

// Each software value has three forms: a label, a JSON name and a log name. GoToSocial is the only
// one whose label and JSON name differ ("gotosocial" against "go_to_social").
TEST(EventEnums, WrittenForms) {
    struct Case {
        SourceSoftware software;
        const char* label;
        const char* json;
        const char* log;
    } cases[] = {
        {SourceSoftware::Mastodon, "mastodon", "mastodon", "Mastodon"},
        {SourceSoftware::Pleroma, "pleroma", "pleroma", "Pleroma"},
        {SourceSoftware::Akkoma, "akkoma", "akkoma", "Akkoma"},
        {SourceSoftware::GoToSocial, "gotosocial", "go_to_social", "GoToSocial"},
        {SourceSoftware::Misskey, "misskey", "misskey", "Misskey"},
        {SourceSoftware::Pixelfed, "pixelfed", "pixelfed", "Pixelfed"},
        {SourceSoftware::Unknown, "unknown", "unknown", "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(as_str(c.software), c.label);
        EXPECT_EQ(json_name(c.software), c.json);
        EXPECT_EQ(fmt(c.software), c.log);
    }
    EXPECT_EQ(as_str(EventKind::Create), "create");
    EXPECT_EQ(as_str(EventKind::Boost), "boost");
    EXPECT_EQ(as_str(EventKind::Edit), "edit");
    EXPECT_EQ(as_str(EventKind::Delete), "delete");
    EXPECT_EQ(as_str(Visibility::Public), "public");
    EXPECT_EQ(as_str(Visibility::Unlisted), "unlisted");
    EXPECT_EQ(as_str(Visibility::Other), "other");
}

// Only the exact strings "public" and "unlisted" map to their values. Other visibility names, a
// change of case, a trailing space and the empty string all give Other.
TEST(EventEnums, ParseVisibilityIsExact) {
    struct Case {
        const char* text;
        Visibility expected;
    } cases[] = {
        {"public", Visibility::Public}, {"unlisted", Visibility::Unlisted},
        {"private", Visibility::Other}, {"direct", Visibility::Other},
        {"Public", Visibility::Other},  {"", Visibility::Other},
        {"public ", Visibility::Other},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_visibility(c.text), c.expected) << c.text;
}

// Matching ignores ASCII case, and several distinct names all map to Misskey. Leading or trailing
// spaces, suffixes and unlisted names give Unknown.
TEST(EventEnums, FromNodeinfoName) {
    struct Case {
        const char* name;
        SourceSoftware expected;
    } cases[] = {
        {"Mastodon", SourceSoftware::Mastodon},
        {"MASTODON", SourceSoftware::Mastodon},
        {"pleroma", SourceSoftware::Pleroma},
        {"Akkoma", SourceSoftware::Akkoma},
        {"GoToSocial", SourceSoftware::GoToSocial},
        {"misskey", SourceSoftware::Misskey},
        {"CalcKey", SourceSoftware::Misskey},
        {"sharKEY", SourceSoftware::Misskey},
        {"FIREFISH", SourceSoftware::Misskey},
        {"IceShrimp", SourceSoftware::Misskey},
        {"PixelFed", SourceSoftware::Pixelfed},
        {" mastodon", SourceSoftware::Unknown},
        {"mastodon ", SourceSoftware::Unknown},
        {"mastodon-fork", SourceSoftware::Unknown},
        {"lemmy", SourceSoftware::Unknown},
        {"", SourceSoftware::Unknown},
        // Only ASCII letters fold: a dotted capital I is not "i".
        {"M\xc4\xb0SSKEY", SourceSoftware::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(from_nodeinfo_name(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace veldrune
