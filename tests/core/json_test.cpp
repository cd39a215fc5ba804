/*
 * Tests the JSON reader and writer. parse returns either a value or an error, and values write
 * back compactly, with object members in key order and the last of any repeated key kept. Numbers
 * keep their integer or double kind, and doubles are written in the shortest text that reads back
 * to the same bits. An integer beyond 64 bits sends a document down a second road through the
 * reader, and documents above a MiB take another; the tests feed the same inputs to each road and
 * expect the same decisions, including the 127-level nesting limit. Helpers build nested documents
 * and run code on a small-stack thread, and the sparse reader is checked against the full reader's
 * decisions.
 */
#include "veldrune/json.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>

namespace veldrune {
namespace {

// Parses and writes back, turning any parse failure into the literal "error", so one table can
// list both accepted and refused input.
std::string roundtrip(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return "error";
    std::string out;
    v->write(out);
    return out;
}

// Integers that fit in 64 bits, signed or unsigned, come back exactly, while a larger one becomes
// a double in shortest form. A form feed, or any text after the value, makes the whole document
// fail.
TEST(Json, ReadsAndWritesCompactly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"url":"u","id":1,"account":{}})", R"({"account":{},"id":1,"url":"u"})"},
        {R"({"a":1,"a":2})", R"({"a":2})"},  // the last occurrence wins
        {" \t\r\n[1, -2, 2.0, 0.1, 1e300] \n", "[1,-2,2.0,0.1,1e300]"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"[123456789012345678901234567890]", "[1.2345678901234568e29]"},  // beyond 64 bits
        {R"({"b":[1,{"x":123456789012345678901234567890,"x":true}],"a":"s"})",
         R"({"a":"s","b":[1,{"x":true}]})"},  // the same object rules on the second road
        {"123456789012345678901234567890", "1.2345678901234568e29"},
        {"[123456789012345680000,-123456789012345680000,18446744073709551616]",
         "[1.2345678901234568e20,-1.2345678901234568e20,1.8446744073709552e19]"},
        {"[-0,-0.0,0]", "[0,-0.0,0]"},
        {"[0,-0.5555555555555555555555555555555555555555555555,1e400]", "error"},
        {"[123456789012345678901234567890,-0.5555555555555555555555555555555555555555555555]",
         "[1.2345678901234568e29,-0.5555555555555556]"},
        {"[123456789012345678901234567890,01]", "error"},
        {"[0,-1e-400,1e-400]", "[0,-0.0,0.0]"},
        {"[123456789012345678901234567890,-1e-400,1e-400]", "[1.2345678901234568e29,-0.0,0.0]"},
        {"[123456789012345678901234567890,1e400]", "error"},
        {"[123456789012345678901234567890,-]", "error"},  // an integer minus zero is the integer 0
        {"[123456789012345678901234567890,-0,-0.0,0]", "[1.2345678901234568e29,0,-0.0,0]"},
        {"[123456789012345678901234567890] x", "error"},
        {"123456789012345678901234567890 1", "error"},
        {"123456789012345678901234567890[", "error"},
        {"123456789012345678901234567890x", "error"},
        {" 123456789012345678901234567890 \n", "1.2345678901234568e29"},
        {"[123456789012345678901234567890,]", "error"},
        {"[123456789012345678901234567890,\"\xff\"]", "error"},
        {R"(["\u00e9\"\\\n\u001b/"])", "[\"\xc3\xa9\\\"\\\\\\n\\u001b/\"]"},
        {"{} x", "error"},
        {"{} \f", "error"},
        {"", "error"},
        {"[1,]", "error"},
        {"\"\xff\"", "error"},
    };
    // Each expected output comes from one parse and one write. For example, "[-0,-0.0,0]" gives
    // "[0,-0.0,0]" because -0 reads as the integer 0 while -0.0 stays a negative double. 1e400
    // overflows and is refused, while 1e-400 underflows to 0.0.
    for (const auto& c : cases) EXPECT_EQ(roundtrip(c.in), c.out) << c.in;
}

TEST(Json, RefusesNestingDeeperThan127) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 127 nested arrays is the deepest allowed, and one more level is refused.
    EXPECT_TRUE(json::parse(nested(127)).has_value());
    EXPECT_FALSE(json::parse(nested(128)).has_value());
}

TEST(Json, NumbersKeepTheirKindOnBothRoads) {
    // With head "0" the array stays on the plain road, while the 30-digit integer sends the same
    // array down the second road; both roads must read the same kinds.
    for (std::string head : {"0", "123456789012345678901234567890"}) {
        auto v = json::parse("[" + head + ",1,-1,9223372036854775807,9223372036854775808,2.0]");
        ASSERT_TRUE(v) << head;
        const JsonArray& a = *v->as_array();
        EXPECT_EQ(a[1].as_i64(), 1) << head;
        EXPECT_EQ(a[2].as_i64(), -1) << head;
        EXPECT_EQ(a[3].as_i64(), INT64_MAX) << head;
        // INT64_MAX still reads as a signed integer, while 2^63 is one past it and needs the
        // unsigned kind.
        EXPECT_EQ(a[4].as_u64(), 9223372036854775808u) << head;
        EXPECT_EQ(a[5].as_double(), 2.0) << head;
    }
}

TEST(Json, LooksUpKeysExactly) {
    auto v = json::parse(R"({"Url":1,"url":"x","u":null})");
    ASSERT_TRUE(v);
    ASSERT_NE(v->find("url"), nullptr);
    EXPECT_EQ(*v->find("url")->as_string(), "x");
    EXPECT_TRUE(v->find("u")->is_null());
    EXPECT_EQ(v->find("URL"), nullptr);
    EXPECT_EQ(v->find("url")->find("x"), nullptr);  // not an object
}

TEST(Json, NumberText) {
    EXPECT_EQ(JsonValue(std::int64_t{-5}).number_text(), "-5");
    // A double always shows a fractional part or an exponent, so 2.0 keeps its ".0", and a
    // non-number gives empty text.
    EXPECT_EQ(JsonValue(2.0).number_text(), "2.0");
    EXPECT_EQ(JsonValue(0.1).number_text(), "0.1");
    EXPECT_EQ(JsonValue(std::string("x")).number_text(), "");
}

// Runs `f` on a thread with a 256 KiB stack, where a recursion as deep as the input
// would overflow.
void on_small_stack(std::function<void()> f) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // The stack size is set through pthread attributes because std::thread has no way to choose
    // one.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    // `f` stays alive on this frame until the join below, so its address can be handed to the
    // thread.
    ASSERT_EQ(pthread_create(&thread, &attr, run, &f), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// `depth` containers nested in one another around `inner`: arrays, objects, or both in
// turn. With `big`, the outermost array starts with an integer beyond 64 bits, which
// sends the document down the reader's second road.
std::string nested(int depth, char shape, const std::string& inner, bool big) {
    std::string open, close;
    for (int level = 0; level < depth; ++level) {
        // Shape 'a' makes arrays, 'o' makes objects under key "k", and 'm' alternates starting
        // with an array at level 0. For example, nested(2, 'm', "1", false) is [{"k":1}].
        bool object = shape == 'o' || (shape == 'm' && level % 2 == 1);
        if (level == 0 && big) object = false;
        open += object ? "{\"k\":" : "[";
        if (level == 0 && big) open += "123456789012345678901234567890,";
        // Closers are prepended, so they come out in the reverse order of the openers.
        close.insert(0, object ? "}" : "]");
    }
    return open + inner + close;
}

TEST(Json, DepthRuleHoldsOnBothRoads) {
    for (bool big : {false, true}) {
        for (char shape : {'a', 'o', 'm'}) {
            for (const std::string inner : {"1", "\"s\"", "[]", "{}", "null"}) {
                // The innermost container counts, so an empty one is a level of its own.
                bool empty = inner == "[]" || inner == "{}";
                // For an empty container the limit drops to 126, because the inner [] or {} is
                // itself level 127.
                int limit = empty ? 126 : 127;
                std::string ok = nested(limit, shape, inner, big);
                std::string deep = nested(limit + 1, shape, inner, big);
                EXPECT_TRUE(json::parse(ok).has_value()) << ok;
                auto refused = json::parse(deep);
                ASSERT_FALSE(refused.has_value()) << deep;
                // The error text must contain "deep", which tells a depth refusal apart from other
                // syntax errors.
                EXPECT_NE(refused.error().message.find("deep"), std::string::npos)
                    << refused.error().message;
            }
        }
    }
    // What is accepted reads back as it was written, 127 levels deep on the second road.
    const std::string ok = nested(126, 'm', "[1.5]", true);
    auto v = json::parse(ok);
    ASSERT_TRUE(v);
    std::string out;
    v->write(out);
    // The 30-digit integer sits at offset 1, right after the first bracket. Only it changes on the
    // way out, into its double form, so everything else reads back byte for byte.
    EXPECT_EQ(out, std::string(ok).replace(1, 30, "1.2345678901234568e29"));
}

TEST(Json, MillionLevelsAfterABigIntegerAreRefusedOnASmallStack) {
    // A million levels would overflow the 256 KiB stack if each level recursed, so the reader must
    // refuse at the depth limit without recursing.
    std::string doc = "[123456789012345678901234567890," + std::string(1'000'000, '[') +
                      std::string(1'000'000, ']') + "]";
    std::string objects = "[123456789012345678901234567890,";
    for (int i = 0; i < 1'000'000; ++i) objects += "{\"k\":";
    objects += "1" + std::string(1'000'000, '}') + "]";
    bool arrays_refused = false, objects_refused = false, plain_refused = false;
    on_small_stack([&] {
        arrays_refused = !json::parse(doc).has_value();
        objects_refused = !json::parse(objects).has_value();
        // Offset 32 skips "[", the 30 digits and ",", and the next 2,000,000 characters are
        // exactly the million openers and closers. This gives the same nesting on the plain road.
        plain_refused = !json::parse(doc.substr(32, 2'000'000)).has_value();
    });
    EXPECT_TRUE(arrays_refused);
    EXPECT_TRUE(objects_refused);
    EXPECT_TRUE(plain_refused);
}

// Values far deeper than any document may be, built in code: copying, comparing,
// writing and destroying them must not recurse.
TEST(Json, DeepValuesAreCopiedWrittenAndDestroyedOnASmallStack) {
    // 200,000 levels is far past the parse limit, so such a value can only be built in code.
    constexpr int LEVELS = 200'000;
    std::string written, copy_written, parsed_written;
    bool equal = false, differs = false;
    const std::string read_127 = nested(126, 'm', "[\"x\",2.5]", false);
    on_small_stack([&] {
        JsonValue v(std::string("leaf"));
        for (int i = 0; i < LEVELS; ++i) {
            // Even levels wrap v as [i, v] and odd levels as {"k": v}. The last level, 199,999, is
            // odd, so the outermost value is an object.
            if (i % 2 == 0) {
                JsonArray items;
                items.emplace_back(std::int64_t{i});
                items.push_back(std::move(v));
                v = JsonValue(std::move(items));
            } else {
                JsonObject members;
                members.emplace_back("k", std::move(v));
                v = JsonValue::object(std::move(members));
            }
        }
        JsonValue copy = v;
        equal = copy == v;
        JsonValue other = copy;
        other = JsonValue(std::move(copy));  // the moved-from copy stays null
        // The moved-from copy is null, so comparing it with v must give unequal, again without
        // recursing.
        differs = !(copy == v);
        v.write(written);
        other.write(copy_written);
        // A value read at the deepest nesting the reader takes, the same way.
        auto read = json::parse(read_127);
        if (read) {
            JsonValue c = *read;
            c.write(parsed_written);
        }
        // Replacing a deep value by a copy of its own child.
        v = JsonValue(*v.find("k"));
    });
    EXPECT_TRUE(equal);
    EXPECT_TRUE(differs);
    EXPECT_EQ(written, copy_written);
    // After "leaf" and its quotes, the text ends with exactly one closing bracket or brace per
    // level, 200,000 in all.
    EXPECT_EQ(written.size(), written.find("\"leaf\"") + 6 + LEVELS);
    // The outermost object holds the array built at level 199,998, whose first item is that index.
    EXPECT_EQ(written.substr(0, 13), "{\"k\":[199998,");
    EXPECT_EQ(parsed_written, read_127);
}

TEST(Json, NumbersInTheShortestFormThatReadsBack) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"1e21", "1e21"},
        {"1.5e-7", "1.5e-7"},
        {"0.1", "0.1"},
        {"1e-7", "1e-7"},
        {"123456789012345680000", "1.2345678901234568e20"},  // beyond 64 bits: a double
        {"-0.0", "-0.0"},
        {"5e-324", "5e-324"},
        {"1.7976931348623157e308", "1.7976931348623157e308"},
        {"-1.7976931348623157e308", "-1.7976931348623157e308"},
        {"2.0", "2.0"},
        {"1e16", "1e16"},
        {"1e15", "1000000000000000.0"},
        {"123.456", "123.456"},
        {"0.00001", "0.00001"},
        {"0.000001", "1e-6"},
        {"-2.5e-300", "-2.5e-300"},
        {"18446744073709551615", "18446744073709551615"},  // integers as read
        {"-9223372036854775808", "-9223372036854775808"},
        {"100", "100"},
        {"0", "0"},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.in);
        ASSERT_TRUE(v) << c.in;
        EXPECT_EQ(v->number_text(), c.out) << c.in;
        EXPECT_EQ(roundtrip(c.in), c.out) << c.in;
    }
}

TEST(Json, EveryDoubleIsWrittenSoThatItReadsBack) {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20'000; ++i) {
        // Random bit patterns cover subnormals, extreme exponents and both signs, and the fixed
        // seed 7 keeps every run the same.
        double d = std::bit_cast<double>(rng());
        if (!std::isfinite(d)) continue;
        std::string text;
        json::write_double(text, d);
        double back = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
        // Bits are compared rather than values, so -0.0 and 0.0 are told apart.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
        // A "." or an "e" must always appear, so the text reads back as a double and not as an
        // integer.
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
        auto e = text.find('e');
        if (e != std::string::npos) {
            ASSERT_NE(text[e + 1], '+') << text;
            // An exponent carries no "+" and no leading zero, as in 1e-6 and 1e21.
            ASSERT_NE(text[e + (text[e + 1] == '-' ? 2 : 1)], '0') << text;
        }
        auto reread = json::parse(text);
        ASSERT_TRUE(reread && reread->as_double()) << text;  // still a double, not an integer
    }
}

// Documents above a MiB take another road through the reader; it keeps every rule.
TEST(Json, LargeDocumentsKeepEveryRule) {
    // "a" is repeated, so its string value must give way to the later array, and the members then
    // come out in key order: a, then b.
    const std::string item = R"({"b":1,"a":"x\u00e9","a":[true,null,-1.5,18446744073709551615]})";
    const std::string want = "{\"a\":[true,null,-1.5,18446744073709551615],\"b\":1}";
    std::string doc = "[", expected = "[";
    // 2 << 20 is 2 MiB, past the one-MiB point where the large-document road begins.
    while (doc.size() < (2 << 20)) {
        doc += item + ",";
        expected += want + ",";
    }
    doc += "0]";
    expected += "0]";
    EXPECT_EQ(roundtrip(doc), expected);
    std::string big_int = doc;
    // The final "0" sits two characters from the end, just before "]". Swapping it for a 30-digit
    // integer sends the large document down the second road as well.
    big_int.replace(big_int.size() - 2, 1, "123456789012345678901234567890");
    std::string big_int_expected = expected;
    big_int_expected.replace(big_int_expected.size() - 2, 1, "1.2345678901234568e29");
    EXPECT_EQ(roundtrip(big_int), big_int_expected);

    // A single 3 MiB string checks long text on the large-document road.
    const std::string text(3 << 20, 'a');
    EXPECT_EQ(roundtrip("\"" + text + "\""), "\"" + text + "\"");
    // The bad inputs are: trailing text, a missing final bracket, invalid UTF-8 at the start, a
    // trailing NUL byte, and 128 levels ahead of the bulk, once plainly and once after a big
    // integer.
    for (const std::string& bad :
         {doc + "x", doc.substr(0, doc.size() - 1), "[\"\xff\"," + doc.substr(1),
          doc + std::string(1, '\0'), "[" + nested(127, 'm', "1", false) + "," + doc.substr(1),
          "[123456789012345678901234567890," + nested(127, 'a', "1", false) + "," +
              doc.substr(1)}) {
        EXPECT_EQ(roundtrip(bad), "error") << bad.substr(0, 200);
    }
    // The outer bracket plus 126 levels makes 127, the deepest allowed, so this document is
    // accepted.
    const std::string deepest = "[" + nested(126, 'm', "1", false) + "," + doc.substr(1);
    EXPECT_EQ(roundtrip(deepest), "[" + nested(126, 'm', "1", false) + "," + expected.substr(1));
}

// The sparse reader decides every document as the general one does, whatever it keeps.
TEST(Json, SparseReaderRefusesWhatTheReaderRefuses) {
    const JsonShape scalar{};
    // scalar is a default shape, and keep_a asks for an object that keeps only member "a" with
    // that shape.
    const JsonShape keep_a{JsonShape::Take::Object, {{"a", &scalar}}, nullptr};
    // The list mixes refusals the sparse reader could skip past, such as a bad escape or 128
    // levels inside the unkept "b", with acceptances such as a 30-digit integer, a repeated key
    // and 127 levels.
    const std::string docs[] = {"",
                                " ",
                                "{",
                                "}",
                                "[1,]",
                                "[1 2]",
                                "{\"a\":1,}",
                                "{\"a\" 1}",
                                "{1:2}",
                                "[1}",
                                "{\"a\":1]",
                                "[tru]",
                                "[nul]",
                                "[falsey]",
                                "[01]",
                                "[1.]",
                                "[-]",
                                "[1e]",
                                "[1e999]",
                                "[1e-999]",
                                "[123456789012345678901234567890]",
                                "[\"\\x\"]",
                                "[\"\\ud800\"]",
                                "[\"\xff\"]",
                                "{\"b\":[\"\\q\"],\"a\":1}",
                                "{\"\\q\":1}",
                                "{} {}",
                                "{}x",
                                "[]\n",
                                "  7 ",
                                "7x",
                                "null \r\n",
                                "null ",
                                "null\r",
                                "null\t",
                                "true\t\t\t\t\t",
                                "false \n",
                                "truefalse",
                                "null x",
                                "nul",
                                "nullnull",
                                "\"s\"",
                                "{\"a\":1,\"a\":[2]}",
                                "[" + nested(126, 'm', "1", false) + "]",
                                "[" + nested(127, 'm', "1", false) + "]",
                                "{\"b\":" + nested(127, 'a', "1", false) + "}",
                                "{\"b\":" + nested(126, 'a', "1", false) + "}"};
    for (const std::string& doc : docs) {
        SCOPED_TRACE(doc.substr(0, 80));
        auto whole = json::parse(doc);
        // A string_view here and a std::string below select two overloads of parse_sparse, and
        // each must accept or refuse exactly as parse does.
        auto sparse = json::parse_sparse(std::string_view(doc), keep_a);
        // Only the decision is kept: no caller shows this reader's error text.
        EXPECT_EQ(bool(whole), bool(sparse));
        // A string with room for the reader's padding is read in place, to the same end.
        std::string roomy;
        // Reserving 64 bytes more than the text, before assigning it, leaves spare capacity past
        // the text's end.
        roomy.reserve(doc.size() + 64);
        roomy = doc;
        auto in_place = json::parse_sparse(roomy, keep_a);
        ASSERT_EQ(bool(in_place), bool(sparse));
        if (sparse) {
            // For an accepted document, both overloads must also give equal values.
            EXPECT_EQ(*in_place, *sparse);
        }
    }
}

TEST(Json, SparseReaderKeepsOnlyItsShape) {
    using Take = JsonShape::Take;
    const JsonShape scalar{};
    const JsonShape named{Take::Object, {{"n", &scalar}}, nullptr};
    const JsonShape items{Take::Items, {}, &named};
    const JsonShape count{Take::Count, {}, nullptr};
    const JsonShape each{Take::Each, {}, &named};
    // s keeps any value shallowly, i keeps items through `named`, c counts, o is a nested object,
    // and e keeps every item by its shape.
    const JsonShape root{
        Take::Object,
        {{"s", &scalar}, {"i", &items}, {"c", &count}, {"o", &named}, {"e", &each}},
        nullptr};
    struct Case {
        std::string doc, want;
    } cases[] = {
        {R"({"s":"x","z":[1,2],"i":[{"n":1,"m":2},{},3,{"n":[4]}],"c":[1,[2],{}],"o":{"n":true}})",
         R"({"c":3,"i":[{"n":1},{"n":[]}],"o":{"n":true},"s":"x"})"},
        {R"({"s":{"a":1},"i":{"n":1},"c":{"x":1},"o":[1]})", R"({"c":null,"i":{},"o":[],"s":{}})"},
        {R"({"s":[],"c":7,"i":"x","o":null,"s":2})", R"({"c":null,"i":"x","o":null,"s":2})"},
        {R"([{"s":1}])", "[]"},
        {"12", "12"},
        // Every item stays, each by its shape.
        {R"({"e":[{"n":1,"m":2},{},3,[4],"x"]})", R"({"e":[{"n":1},{},3,[],"x"]})"},
        {R"({"e":{"n":1}})", R"({"e":{}})"},
    };
    // In the first case, "z" is dropped as unnamed and "c" becomes 3 for three items. "i" keeps
    // {"n":1} and {"n":[]} and drops {} and 3, and an array under a scalar shape comes back empty.
    // In the second case, a count on an object gives null, and items or scalar on an object gives
    // {}.
    for (const Case& c : cases) {
        auto v = json::parse_sparse(c.doc, root);
        ASSERT_TRUE(v) << c.doc;
        std::string out;
        v->write(out);
        EXPECT_EQ(out, c.want) << c.doc;
    }
}

}  // namespace
}  // namespace veldrune
