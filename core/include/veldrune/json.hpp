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
#include <vector>

#include "veldrune/expected.hpp"

namespace veldrune {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
using JsonObject = std::vector<JsonMember>;  // sorted by key, keys unique

enum class JsonKind : std::uint8_t { Null, Bool, U64, I64, Double, String, Array, Object };

// Sixteen bytes: a kind and a scalar or a pointer to the string or container, so that a
// document of many small values costs 16 bytes a value. Copying, comparing, writing and
// destroying never recurse, however deep the value.
class JsonValue {
  public:
    JsonValue() noexcept : kind_(JsonKind::Null), u_(0) {}  // null
    explicit JsonValue(bool b) noexcept : kind_(JsonKind::Bool), b_(b) {}
    explicit JsonValue(std::uint64_t u) noexcept : kind_(JsonKind::U64), u_(u) {}
    explicit JsonValue(std::int64_t i) noexcept : kind_(JsonKind::I64), i_(i) {}
    explicit JsonValue(double d) noexcept : kind_(JsonKind::Double), d_(d) {}
    explicit JsonValue(std::string s);
    explicit JsonValue(JsonArray a);
    // `members` need not be sorted; a repeated key keeps its last occurrence.
    static JsonValue object(JsonObject members);

    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept : kind_(other.kind_), u_(other.u_) {
        other.kind_ = JsonKind::Null;
    }
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue() {
        if (kind_ >= JsonKind::String) release();
    }

    JsonKind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == JsonKind::Null; }
    bool is_number() const noexcept {
        return kind_ == JsonKind::U64 || kind_ == JsonKind::I64 || kind_ == JsonKind::Double;
    }

    // Typed views: nullptr / nullopt when the value is of another kind.
    const std::string* as_string() const noexcept {
        return kind_ == JsonKind::String ? s_ : nullptr;
    }
    const JsonArray* as_array() const noexcept { return kind_ == JsonKind::Array ? a_ : nullptr; }
    const JsonObject* as_object() const noexcept {
        return kind_ == JsonKind::Object ? o_ : nullptr;
    }
    std::optional<bool> as_bool() const noexcept;
    std::optional<std::uint64_t> as_u64() const noexcept;  // only a value read as unsigned
    std::optional<std::int64_t> as_i64() const noexcept;   // only a value read as signed
    std::optional<double> as_double() const noexcept;      // only a value read as a double

    // Member lookup; nullptr when this is not an object or the key is absent.
    const JsonValue* find(std::string_view key) const noexcept;

    // Display text of a number: an integer as its digits, a double as `json::write_double`
    // writes it ("2.0", "1e21"). Empty for a value that is not a number.
    std::string number_text() const;

    // Appends the compact JSON text of this value.
    void write(std::string& out) const;

    friend bool operator==(const JsonValue& a, const JsonValue& b) noexcept;

  private:
    void release() noexcept;
    void copy_from(const JsonValue& other);

    JsonKind kind_;
    union {
        bool b_;
        std::uint64_t u_;
        std::int64_t i_;
        double d_;
        std::string* s_;
        JsonArray* a_;
        JsonObject* o_;
    };
};

struct JsonError {
    std::string message;
};

// Which parts of a document `json::parse_sparse` builds. A value is built by its shape:
// - Scalar: a scalar as read; a container as an empty one of its kind;
// - Object: an object with only the members named (each by its shape), the last of
//   repeated keys winning; anything else as for Scalar;
// - Items: an array of its items by the item shape, leaving out every item that does not
//   come out as an object with at least one member; anything else as for Scalar;
// - Each: an array of every one of its items by the item shape; anything else as for
//   Scalar;
// - Count: an array as the number of its items (unsigned); anything else as null.
struct JsonShape {
    enum class Take : std::uint8_t { Scalar, Object, Items, Each, Count };
    Take take = Take::Scalar;
    std::vector<std::pair<std::string_view, const JsonShape*>> members;
    const JsonShape* items = nullptr;
};

namespace json {

// Reads exactly one document: JSON white space may surround it, anything else after it
// is refused, as are 128 arrays or objects nested in one another and invalid UTF-8.
// An integer outside the 64-bit ranges reads as a double. Nothing of a document above
// 1 MiB stays with the reader once it returns.
Expected<JsonValue, JsonError> parse(std::string_view text);

// Checks the document exactly as `parse` does, with a fraction of its memory (no tape),
// and builds only what `shape` names: for documents far larger than what is read of them.
Expected<JsonValue, JsonError> parse_sparse(std::string_view text, const JsonShape& shape);
// The same, read in place when `readable` (the bytes that may be read from `text.data()`)
// leaves room for the reader's padding past the text, else from a copy.
Expected<JsonValue, JsonError> parse_sparse(std::string_view text, std::size_t readable,
                                            const JsonShape& shape);
// With the string's capacity as what is readable: the long strings that the sparse
// reader builds keep that room.
Expected<JsonValue, JsonError> parse_sparse(const std::string& text, const JsonShape& shape);

// Appends `s` as a JSON string: quotation mark and backslash escaped, \b \t \n \f \r,
// other control characters as \u00xx in lower-case hex, everything else unchanged.
void write_string(std::string& out, std::string_view s);

// Appends a double as the shortest digits that read back as the same double, always
// with a fraction or an exponent part: plain from 1e-5 up to 1e16 ("2.0", "0.1",
// "1000000000000000.0"), else in exponent form with no plus sign or leading zero
// ("1e21", "1.5e-7", "1.2345678901234568e20"). A value that is not finite is "null".
void write_double(std::string& out, double d);

}  // namespace json
}  // namespace veldrune
