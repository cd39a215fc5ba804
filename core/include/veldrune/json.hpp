#pragma once
// The project's JSON value: what the reader produces for envelopes, payloads, pages,
// discovery documents and the cursor file, and what an event's `raw` holds.
//
// Objects keep their members sorted by key in ascending byte order, one member per key
// (the last occurrence in the document wins); lookups compare keys byte for byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "veldrune/expected.hpp"

namespace veldrune {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonObject = std::vector<JsonMember>;  // sorted by key, keys unique

enum class JsonKind : std::uint8_t { Null, Bool, U64, I64, Double, String, Array, Object };

class JsonValue {
  public:
    JsonValue() = default;  // null
    explicit JsonValue(bool b) : v_(b) {}
    explicit JsonValue(std::uint64_t u) : v_(u) {}
    explicit JsonValue(std::int64_t i) : v_(i) {}
    explicit JsonValue(double d) : v_(d) {}
    explicit JsonValue(std::string s) : v_(std::move(s)) {}
    explicit JsonValue(JsonArray a) : v_(std::move(a)) {}
    // `members` need not be sorted; a repeated key keeps its last occurrence.
    static JsonValue object(JsonObject members);

    JsonKind kind() const noexcept { return static_cast<JsonKind>(v_.index()); }
    bool is_null() const noexcept { return kind() == JsonKind::Null; }
    bool is_number() const noexcept {
        auto k = kind();
        return k == JsonKind::U64 || k == JsonKind::I64 || k == JsonKind::Double;
    }

    // Typed views: nullptr / nullopt when the value is of another kind.
    const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
    const JsonArray* as_array() const noexcept { return std::get_if<JsonArray>(&v_); }
    const JsonObject* as_object() const noexcept { return std::get_if<JsonObject>(&v_); }
    std::optional<bool> as_bool() const noexcept;
    std::optional<std::uint64_t> as_u64() const noexcept;  // only a value read as unsigned
    std::optional<std::int64_t> as_i64() const noexcept;   // only a value read as signed
    std::optional<double> as_double() const noexcept;      // only a value read as a double

    // Member lookup; nullptr when this is not an object or the key is absent.
    const JsonValue* find(std::string_view key) const noexcept;

    // Display text of a number: an integer as its digits, a double in the shortest form
    // that reads back as the same double, always with a fraction or exponent ("2.0").
    // Empty for a value that is not a number.
    std::string number_text() const;

    // Appends the compact JSON text of this value.
    void write(std::string& out) const;

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

  private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray,
                 JsonObject>
        v_;
};

struct JsonError {
    std::string message;
};

namespace json {

// Reads exactly one document: JSON white space may surround it, anything else after it
// is refused, as are 128 arrays or objects nested in one another and invalid UTF-8.
// An integer outside the 64-bit ranges reads as a double.
Expected<JsonValue, JsonError> parse(std::string_view text);

// Appends `s` as a JSON string: quotation mark and backslash escaped, \b \t \n \f \r,
// other control characters as \u00xx in lower-case hex, everything else unchanged.
void write_string(std::string& out, std::string_view s);

// Appends a double in the shortest round-trip form with a fraction or exponent part.
void write_double(std::string& out, double d);

}  // namespace json
}  // namespace veldrune
