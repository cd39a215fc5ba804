/*
 * Tests normalize::normalize, which turns an upstream payload into an Event or into a "normalize:"
 * error; the payload is a status object for updates and edits and a bare id for deletes. Payloads
 * are parsed into JsonValue and run with a fixed host, time 42 and Akkoma as the source, and
 * expect_fields compares only the event JSON keys each case lists. Later tests cover tag
 * lower-casing, acct qualification and error prefixes. They also cover the gated form, which hands
 * an EventKey to a callback before building and can read a simdjson DOM element instead of a
 * JsonValue; both forms must give identical events and refusals.
 */
#include "veldrune/normalize.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <fstream>
#include <sstream>
#include <string>

#include "paths.hpp"

namespace veldrune {
namespace {

constexpr std::string_view HOST = "h.example";

JsonValue parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    // A failed parse is reported and yields a null value, so the test goes on with a null payload.
    return v ? std::move(*v) : JsonValue();
}

Expected<Event, Error> run(UpstreamKind kind, const JsonValue& payload, bool retain_raw = false) {
    // Every run uses the same host and time 42, so the expected fields can spell both out
    // directly.
    NormalizeInput input{HOST, 42, payload, SourceSoftware::Akkoma, kind, retain_raw};
    return normalize::normalize(input);
}

// Checks the encoded event against `expected`: each of its members must be in the event
// JSON with an equal value, and a null member stands for a key that must be left out.
void expect_fields(const Event& event, std::string_view expected, const char* name) {
    auto encoded = event.to_json();
    ASSERT_TRUE(encoded) << name;
    JsonValue actual = parse(*encoded);
    JsonValue wanted = parse(expected);
    ASSERT_NE(wanted.as_object(), nullptr) << name;
    for (const auto& [key, value] : *wanted.as_object()) {
        const JsonValue* got = actual.find(key);
        // A null in the expected JSON means the key must be absent, so a member that is present
        // with a JSON null fails here.
        if (value.is_null()) {
            EXPECT_EQ(got, nullptr) << name << ": `" << key << "` present in " << *encoded;
        } else if (got == nullptr) {
            ADD_FAILURE() << name << ": `" << key << "` missing in " << *encoded;
        } else {
            EXPECT_EQ(*got, value) << name << ": `" << key << "` in " << *encoded;
        }
    }
}

// A delete payload must be a string or a number. An update needs an object with a string url, a
// string id of its own, and an account object with a string acct. A reblog that is neither null
// nor an object makes the url count as missing.
TEST(Normalize, Refusals) {
    struct Case {
        UpstreamKind kind;
        const char* payload;
        const char* message;
    } cases[] = {
        {UpstreamKind::Delete, "{}", "delete payload was not a status id"},
        {UpstreamKind::Delete, "[109]", "delete payload was not a status id"},
        {UpstreamKind::Delete, "true", "delete payload was not a status id"},
        {UpstreamKind::Delete, "null", "delete payload was not a status id"},
        {UpstreamKind::Update, R"("109")", "status missing url"},
        {UpstreamKind::Update, "[]", "status missing url"},
        {UpstreamKind::Update, R"({"id":"1","url":null,"account":{"acct":"a"}})",
         "status missing url"},
        {UpstreamKind::Update, R"({"id":"1","URL":"u","account":{"acct":"a"}})",
         "status missing url"},
        {UpstreamKind::Update, R"({"id":"1","url":"u","reblog":false,"account":{"acct":"a"}})",
         "status missing url"},
        {UpstreamKind::StatusUpdate, R"({"id":"1","url":"u","reblog":"x","account":{"acct":"a"}})",
         "status missing url"},
        {UpstreamKind::Update, R"({"id":42,"url":"u","account":{"acct":"a"}})",
         "status missing id"},
        {UpstreamKind::Update, R"({"url":"u","account":{"acct":"a"}})", "status missing id"},
        // The boosted status's id does not stand in for the boost's own.
        {UpstreamKind::Update, R"({"reblog":{"id":"2","url":"u","account":{"acct":"a"}}})",
         "status missing id"},
        {UpstreamKind::Update, R"({"id":"1","url":"u"})", "status missing account"},
        {UpstreamKind::Update, R"({"id":"1","url":"u","account":null})", "account missing acct"},
        {UpstreamKind::Update, R"({"id":"1","url":"u","account":{"acct":7}})",
         "account missing acct"},
        {UpstreamKind::Update, R"({"id":"1","url":"u","account":"a@b"})", "account missing acct"},
        // Faults are reported in a fixed order: url, id, account, acct.
        {UpstreamKind::Update, R"({"account":null})", "status missing url"},
        {UpstreamKind::Update, R"({"url":"u","account":null})", "status missing id"},
    };
    // Each refusal is an Error whose to_string puts "normalize: " before the message.
    for (const auto& c : cases) {
        auto result = run(c.kind, parse(c.payload));
        ASSERT_FALSE(result) << c.payload;
        EXPECT_EQ(result.error().to_string(), std::string("normalize: ") + c.message) << c.payload;
    }
}

TEST(Normalize, Fields) {
    struct Case {
        const char* name;
        UpstreamKind kind;
        const char* payload;
        const char* expected;  // members of the event JSON; null: key absent
    } cases[] = {
        {"delete by string id", UpstreamKind::Delete, R"("109")",
         R"({"time_us":42,"kind":"delete","source_instance":"h.example",
             "author_instance":"h.example","account":"?@h.example","source_software":"akkoma",
             "url":"https://h.example/web/statuses/109","id":"109","text":null,
             "languages":[],"sensitive":false,"visibility":"other","media_count":0,"raw":null})"},
        {"delete by number id", UpstreamKind::Delete, "109",
         R"({"id":"109","url":"https://h.example/web/statuses/109"})"},
        {"delete by negative id", UpstreamKind::Delete, "-5", R"({"id":"-5"})"},
        {"delete by fractional id", UpstreamKind::Delete, "2.0",
         R"({"id":"2.0","url":"https://h.example/web/statuses/2.0"})"},
        {"delete id inserted unescaped", UpstreamKind::Delete, R"("a/../b?c")",
         R"({"url":"https://h.example/web/statuses/a/../b?c"})"},
        {"minimal create", UpstreamKind::Update,
         R"({"id":"1","url":"https://h.example/@a/1","account":{"acct":"a"}})",
         R"({"time_us":42,"kind":"create","source_instance":"h.example",
             "author_instance":"h.example","account":"a@h.example","source_software":"akkoma",
             "url":"https://h.example/@a/1","id":"1","in_reply_to_url":null,
             "boost_of_url":null,"text":"","languages":[],"sensitive":false,
             "spoiler_text":null,"visibility":"other","tags":[],"mention_handles":[],
             "media_count":0,"raw":null})"},
        {"reblog null is a create", UpstreamKind::Update,
         R"({"id":"1","url":"u","reblog":null,"account":{"acct":"a"},"content":"hi"})",
         R"({"kind":"create","text":"hi","boost_of_url":null})"},
        {"content with nothing left after stripping", UpstreamKind::Update,
         R"({"id":"1","url":"u","account":{"acct":"a"},"content":"<p></p>"})",
         R"({"kind":"create","text":""})"},
        {"status.update is an edit", UpstreamKind::StatusUpdate,
         R"({"id":"1","url":"u","account":{"acct":"a"},"content":""})",
         R"({"kind":"edit","text":""})"},
        {"boost reads the boosted status, id from the wrapper", UpstreamKind::Update,
         R"({"id":"outer","url":"outer-url","account":{"acct":"booster"},"content":"x",
             "tags":[{"name":"Outer"}],"visibility":"public",
             "reblog":{"id":"inner","url":"inner-url","account":{"acct":"bob@other.example"},
                       "content":"inner","in_reply_to_url":"r","visibility":"unlisted",
                       "sensitive":true,"spoiler_text":"cw","language":"de",
                       "tags":[{"name":"Inner"}],"mentions":[{"acct":"c"}],
                       "media_attachments":[{},{}]}})",
         R"({"kind":"boost","id":"outer","url":"inner-url","boost_of_url":"inner-url",
             "account":"bob@other.example","author_instance":"other.example","text":"inner",
             "in_reply_to_url":"r","visibility":"unlisted","sensitive":true,
             "spoiler_text":"cw","languages":["de"],"tags":["inner"],
             "mention_handles":["c@h.example"],"media_count":2})"},
        {"boost wrapper without url", UpstreamKind::Update,
         R"({"id":"outer","reblog":{"url":"inner-url","account":{"acct":"b"}}})",
         R"({"kind":"boost","url":"inner-url","boost_of_url":"inner-url","id":"outer"})"},
        {"boost of a status without content has no text", UpstreamKind::Update,
         R"({"id":"o","reblog":{"url":"u","account":{"acct":"b"},"content":""}})",
         R"({"kind":"boost","text":null})"},
        {"edit with a boosted status is a boost", UpstreamKind::StatusUpdate,
         R"({"id":"o","reblog":{"url":"u","account":{"acct":"b"}}})",
         R"({"kind":"boost","text":null,"boost_of_url":"u"})"},
        {"acct with another host", UpstreamKind::Update,
         R"({"id":"1","url":"u","account":{"acct":"bob@other.example"}})",
         R"({"account":"bob@other.example","author_instance":"other.example"})"},
        {"empty acct", UpstreamKind::Update, R"({"id":"1","url":"u","account":{"acct":""}})",
         R"({"account":"@h.example","author_instance":"h.example"})"},
        {"acct starting with an at sign", UpstreamKind::Update,
         R"({"id":"1","url":"u","account":{"acct":"@bob@other.example"}})",
         R"({"account":"@bob@other.example","author_instance":"bob@other.example"})"},
        {"present-and-empty texts", UpstreamKind::Update,
         R"({"id":"1","url":"u","account":{"acct":"a"},"spoiler_text":"",
             "in_reply_to_url":"","language":""})",
         R"({"spoiler_text":null,"in_reply_to_url":"","languages":[""]})"},
        {"null and wrongly typed optional members", UpstreamKind::Update,
         R"({"id":"1","url":"u","account":{"acct":"a"},"content":7,"in_reply_to_url":null,
             "language":null,"spoiler_text":1,"visibility":7,"sensitive":"true",
             "tags":{"name":"x"},"mentions":"m","media_attachments":{"a":1}})",
         R"({"text":"","in_reply_to_url":null,"languages":[],"spoiler_text":null,
             "visibility":"other","sensitive":false,"tags":[],"mention_handles":[],
             "media_count":0})"},
        {"visibility values", UpstreamKind::Update,
         R"({"id":"1","url":"u","account":{"acct":"a"},"visibility":"private"})",
         R"({"visibility":"other"})"},
        {"tags: only objects with a string name, lower-cased, duplicates kept",
         UpstreamKind::Update,
         R"({"id":"1","url":"u","account":{"acct":"a"},
             "tags":["Str",{"url":"x"},{"name":7},{"name":"DevOps"},{"name":"devops"}]})",
         R"({"tags":["devops","devops"]})"},
        {"mentions: qualified, invalid ones skipped", UpstreamKind::Update,
         R"({"id":"1","url":"u","account":{"acct":"a"},
             "mentions":[{"acct":"sam@hachyderm.io"},{"acct":"local"},"x",{"acct":null},
                         {"acct":"local"}]})",
         R"({"mention_handles":["sam@hachyderm.io","local@h.example","local@h.example"]})"},
        {"keys compare case-sensitively", UpstreamKind::Update,
         R"({"id":"1","url":"u","account":{"acct":"a"},"Content":"x","Sensitive":true})",
         R"({"text":"","sensitive":false})"},
    };
    for (const auto& c : cases) {
        JsonValue payload = parse(c.payload);
        // For a boost, the fields come from the reblog and only id comes from the wrapper. A
        // boost's empty content then gives null text, whereas a create whose content strips to
        // nothing gives "".
        auto result = run(c.kind, payload);
        if (!result) {
            ADD_FAILURE() << c.name << ": " << result.error().to_string();
            continue;
        }
        // An empty spoiler_text becomes null, while an empty in_reply_to_url or language is kept.
        // Optional members of the wrong type fall back to their defaults.
        expect_fields(*result, c.expected, c.name);
    }
}

TEST(Normalize, RetainRawKeepsTheWholeOuterPayload) {
    JsonValue boost = parse(
        R"({"id":"o","url":"w","reblog":{"url":"u","account":{"acct":"b"},"id":12345678901}})");
    auto event = run(UpstreamKind::Update, boost, true);
    ASSERT_TRUE(event);
    // raw is the whole outer payload, including the reblog with its 11-digit number id, not just
    // the boosted status.
    ASSERT_TRUE(event->raw.has_value());
    EXPECT_EQ(*event->raw, boost);

    auto without = run(UpstreamKind::Update, boost, false);
    ASSERT_TRUE(without);
    EXPECT_FALSE(without->raw.has_value());

    auto del = run(UpstreamKind::Delete, parse(R"("9")"), true);
    ASSERT_TRUE(del);
    // Deletes never carry raw, even when retention is asked for.
    EXPECT_FALSE(del->raw.has_value());
}

TEST(Normalize, TypicalMastodonStatus) {
    std::ifstream in(test::fixture("mastodon_status.json"));
    std::stringstream text;
    text << in.rdbuf();
    // The fixture is read whole and parsed with the same helper, so a missing file shows up as a
    // parse failure.
    JsonValue payload = parse(text.str());
    NormalizeInput input{"mastodon.social",        1733235751417000,     payload,
                         SourceSoftware::Mastodon, UpstreamKind::Update, false};
    auto event = normalize::normalize(input);
    ASSERT_TRUE(event) << event.error().to_string();
    expect_fields(*event,
                  R"({"kind":"create","source_instance":"mastodon.social",
                      "author_instance":"mastodon.social","account":"ellenwrites@mastodon.social",
                      "source_software":"mastodon",
                      "url":"https://mastodon.social/@ellenwrites/113581726382711045",
                      "id":"113581726382711045","in_reply_to_url":null,"boost_of_url":null,
                      "languages":["en"],"sensitive":false,"spoiler_text":null,
                      "visibility":"public","tags":["devops","ci"],
                      "mention_handles":["sam@hachyderm.io"],"media_count":0,"raw":null})",
                  "fixture");
    ASSERT_TRUE(event->text.has_value());
    // Only a known phrase is looked for in the text, so this check does not depend on the exact
    // output of stripping.
    EXPECT_NE(event->text->find("New post on the blog"), std::string::npos);
}

TEST(Normalize, TagNamesUseTheFullUnicodeLowerCase) {
    struct Case {
        const char* name;
        const char* lower;
    } cases[] = {
        {"DevOps", "devops"},
        {"Caf\xc3\x89", "caf\xc3\xa9"},                       // CafÉ
        {"\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2",  // ПРИВЕТ
         "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
        {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},                           // İ: two code points
        {"\xc7\x85", "\xc7\x86"},                                          // titlecase Dž
        {"\xe1\xba\x9e", "\xc3\x9f"},                                      // capital sharp s
        {"\xe2\x84\xaa", "k"},                                             // Kelvin sign
        {"\xe2\x92\xb6", "\xe2\x93\x90"},                                  // circled A
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                          // Deseret, 4 bytes
        {"\xe1\xb2\x90", "\xe1\x83\x90"},                                  // Georgian Mtavruli
        {"\xc3\x9f\xc3\xa9\xe2\x82\xac", "\xc3\x9f\xc3\xa9\xe2\x82\xac"},  // no upper case
        // Capital sigma: final at the end of a word, medial elsewhere.
        {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // ΟΔΟΣ
        {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},                  // ΣΑΣ
        {"\xce\xa3", "\xcf\x83"},                                                  // Σ alone
        {"A\xce\xa3 B", "a\xcf\x82 b"},                                            // AΣ B
        {"A\xce\xa3.", "a\xcf\x82."},                              // a case-ignorable dot after it
        {"A.\xce\xa3", "a.\xcf\x82"},                              // and before it
        {"A\xce\xa3'B", "a\xcf\x83'b"},                            // a letter after the ignorable
        {"'\xce\xa3", "'\xcf\x83"},                                // nothing cased before it
        {"1\xce\xa3", "1\xcf\x83"},                                // a digit is not cased
        {"\xc3\x89\xce\xa3\xcc\x81", "\xc3\xa9\xcf\x82\xcc\x81"},  // ÉΣ + combining acute
    };
    // All names go into one tags array, so tag_names must return them in input order, one name per
    // tag.
    JsonArray tags;
    // Capital sigma takes its final form only when a cased letter comes before it and none comes
    // after, with case-ignorable characters skipped on both sides. The sigma cases vary what
    // stands on each side.
    for (const auto& c : cases) {
        tags.push_back(JsonValue::object({{"name", JsonValue(std::string(c.name))}}));
    }
    auto names = normalize::tag_names(tags);
    ASSERT_EQ(names.size(), std::size(cases));
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(names[i], cases[i].lower) << cases[i].name;
    }
}

TEST(NormalizeHelpers, QualifyAcct) {
    struct Case {
        const char* acct;
        const char* expected;
    } cases[] = {
        {"alice", "alice@h.example"},
        {"bob@other.example", "bob@other.example"},
        {"", "@h.example"},
        {"@x", "@x"},
        {"x@", "x@"},
    };
    // Only an acct with no "@" anywhere is changed, so "@x" and "x@" pass through unchanged and ""
    // becomes "@h.example".
    for (const auto& c : cases) EXPECT_EQ(normalize::qualify_acct(c.acct, HOST), c.expected);
}

TEST(CoreError, DisplayPrefixes) {
    EXPECT_EQ(Error(Error::Normalize{"status missing url"}).to_string(),
              "normalize: status missing url");
    EXPECT_EQ(Error(Error::IpcFrame{"too large"}).to_string(), "ipc frame: too large");
    EXPECT_EQ(Error(Error::Io{std::make_error_code(std::errc::broken_pipe)}).to_string(),
              "io: Broken pipe (os error 32)");
    EXPECT_EQ(Error(Error::Json{JsonError{"TAPE_ERROR"}}).to_string(), "json: TAPE_ERROR");
}

// ---- the gate between the checks and the building, and the DOM form ------------------

TEST(NormalizeGated, BothValueFormsGiveTheSameEventsAndRefusals) {
    const std::string status = R"({"id":"7","url":"https://h.example/@a/7","account":{"acct":"a"},)"
                               R"("content":"<p>Hi &amp; <b>bye</b></p>","in_reply_to_url":"",)"
                               R"("visibility":"unlisted","sensitive":true,"spoiler_text":"cw",)"
                               R"("language":"en","tags":[{"name":"ΣΑΣ"},7,{"name":3}],)"
                               R"("mentions":[{"acct":"b"},{"acct":"c@x.example"},{}],)"
                               R"("media_attachments":[{},{}]})";
    struct Row {
        const char* name;
        UpstreamKind kind;
        std::string payload;
    };
    // The rows cover boosts, a null reblog, repeated keys, wrong types and each refusal. They also
    // cover every number kind a delete id can take, from -5 through 18446744073709551615 to
    // 1.5e300.
    const Row rows[] = {
        {"full_status", UpstreamKind::Update, status},
        {"edit", UpstreamKind::StatusUpdate, status},
        {"boost", UpstreamKind::Update,
         R"({"id":"8","reblog":)" + status + R"(,"url":"https://h.example/8"})"},
        {"null_reblog", UpstreamKind::Update,
         R"({"id":"9","url":"u","reblog":null,"account":{"acct":"a"}})"},
        // JsonValue keeps the last of repeated keys; the DOM form must read the same one.
        {"repeated_keys", UpstreamKind::Update,
         R"({"id":"1","url":"first","id":"2","account":{"acct":"a","acct":"b@c"},"url":"last",)"
         R"("tags":[{"name":"X","name":"Y"}]})"},
        {"wrong_types", UpstreamKind::Update,
         R"({"id":"3","url":"u","account":{"acct":""},"sensitive":"true","language":null,)"
         R"("visibility":1,"tags":{},"mentions":"m","media_attachments":{},"content":7})"},
        {"missing_url", UpstreamKind::Update, R"({"id":"1","account":{"acct":"a"}})"},
        {"numeric_id", UpstreamKind::Update, R"({"id":1,"url":"u","account":{"acct":"a"}})"},
        {"no_account", UpstreamKind::Update, R"({"id":"1","url":"u"})"},
        {"null_account", UpstreamKind::Update, R"({"id":"1","url":"u","account":null})"},
        {"not_an_object", UpstreamKind::Update, R"(["url"])"},
        {"reblog_false", UpstreamKind::Update, R"({"id":"1","url":"u","reblog":false})"},
        {"delete_string", UpstreamKind::Delete, R"("109")"},
        {"delete_int", UpstreamKind::Delete, "-5"},
        {"delete_u64", UpstreamKind::Delete, "18446744073709551615"},
        {"delete_double", UpstreamKind::Delete, "2.0"},
        {"delete_exponent", UpstreamKind::Delete, "1.5e300"},
        {"delete_object", UpstreamKind::Delete, "{}"},
        {"delete_null", UpstreamKind::Delete, "null"},
    };
    // One simdjson parser is reused, and each element stays valid only until its next parse, so
    // every row is fully checked before the loop moves on.
    simdjson::dom::parser parser;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        JsonValue value = parse(r.payload);
        simdjson::dom::element el;
        ASSERT_EQ(parser.parse(r.payload).get(el), simdjson::SUCCESS);

        struct Seen {
            EventKind kind;
            std::string url, id;
        };
        std::vector<Seen> seen;  // the key's views last only for the gate's call
        // The gate records what it saw and lets every key through, so the built event can be
        // compared with the ungated one.
        auto keep = [&](const EventKey& k) {
            seen.push_back({k.kind, std::string(k.url), std::string(k.id)});
            return true;
        };
        auto expected = run(r.kind, value);
        NormalizeDomInput input{HOST, 42, el, SourceSoftware::Akkoma, r.kind, false};
        // The gated form wraps the event once more: success holding an event, success holding
        // nothing when the gate refuses, or an error.
        auto got = normalize::normalize(input, keep);
        ASSERT_EQ(got.has_value(), expected.has_value());
        if (!expected) {
            EXPECT_EQ(got.error().to_string(), expected.error().to_string());
            EXPECT_TRUE(seen.empty());  // a refusal comes before the gate
            continue;
        }
        ASSERT_TRUE(*got);
        // The to_json texts must match exactly, so both forms must give the same members in the
        // same order, with numbers in the same form.
        EXPECT_EQ((*got)->to_json().value(), expected->to_json().value());
        // The gate runs exactly once per accepted payload, and it sees the event's kind, url and
        // id.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].kind, expected->kind);
        EXPECT_EQ(seen[0].url, expected->url);
        EXPECT_EQ(seen[0].id, expected->id);
    }
}

TEST(NormalizeGated, ARefusedKeyBuildsNothingAndKeptRawMatches) {
    const JsonValue payload = parse(R"({"id":"5","url":"https://h/5","account":{"acct":"a"},)"
                                    R"("content":"<p>x</p>","n":1.5})");
    NormalizeInput input{HOST, 42, payload, SourceSoftware::Akkoma, UpstreamKind::Update, true};
    auto refuse = [](const EventKey&) { return false; };
    // A refusal at the gate is not an error: the result succeeds but holds no event.
    auto none = normalize::normalize(input, refuse);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // The DOM form keeps the same `raw` as the JsonValue form when asked to.
    const std::string text = R"({"id":"5","url":"https://h/5","account":{"acct":"a"},"n":1.5,)"
                             R"("big":18446744073709551615,"neg":-3,"s":"\u00e9\n"})";
    simdjson::dom::parser parser;
    simdjson::dom::element el;
    // The text adds an unsigned 64-bit maximum, a negative integer and an escaped string, so the
    // DOM form's raw must keep each number kind and decode the escapes just as the JsonValue
    // reader does.
    ASSERT_EQ(parser.parse(text).get(el), simdjson::SUCCESS);
    auto keep = [](const EventKey&) { return true; };
    NormalizeDomInput dom{HOST, 42, el, SourceSoftware::Akkoma, UpstreamKind::Update, true};
    auto got = normalize::normalize(dom, keep);
    ASSERT_TRUE(got && *got);
    auto expected = run(UpstreamKind::Update, parse(text), true);
    ASSERT_TRUE(expected);
    // Comparing the whole event JSON covers raw along with every other field.
    EXPECT_EQ((*got)->to_json().value(), expected->to_json().value());
}

}  // namespace
}  // namespace veldrune
