#include "veldrune/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veldrune {
namespace {

std::string roundtrip(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return "error";
    std::string out;
    v->write(out);
    return out;
}

TEST(Json, ReadsAndWritesCompactly) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {R"({"url":"u","id":1,"account":{}})", R"({"account":{},"id":1,"url":"u"})"},
        {R"({"a":1,"a":2})", R"({"a":2})"},  // the last occurrence wins
        {" \t\r\n[1, -2, 2.0, 0.1, 1e300] \n", "[1,-2,2.0,0.1,1e+300]"},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"[123456789012345678901234567890]", "[1.2345678901234568e+29]"},  // beyond 64 bits
        {R"(["\u00e9\"\\\n\u001b/"])", "[\"\xc3\xa9\\\"\\\\\\n\\u001b/\"]"},
        {"{} x", "error"},
        {"{} \f", "error"},
        {"", "error"},
        {"[1,]", "error"},
        {"\"\xff\"", "error"},
    };
    for (const auto& c : cases) EXPECT_EQ(roundtrip(c.in), c.out) << c.in;
}

TEST(Json, RefusesNestingDeeperThan127) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(json::parse(nested(127)).has_value());
    EXPECT_FALSE(json::parse(nested(128)).has_value());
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
    EXPECT_EQ(JsonValue(2.0).number_text(), "2.0");
    EXPECT_EQ(JsonValue(0.1).number_text(), "0.1");
    EXPECT_EQ(JsonValue(std::string("x")).number_text(), "");
}

}  // namespace
}  // namespace veldrune
