#pragma once
// Typed records read from a JSON document: only the keys a record names are read, a
// repeated named key fails ("duplicate field `links`"), a missing required one fails
// ("missing field `links`"), and a record may also be written as an array of its fields
// in order. Internal to the discovery modules and the cursor file; includes simdjson.
//
// The project's JSON value keeps only the last of repeated keys, so records are read
// from simdjson's on-demand parser, which sees every occurrence, after the document has
// passed the reader's checks (one document, UTF-8, nesting depth, trailing text).

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "type_text.hpp"
#include "veldrune/expected.hpp"
#include "veldrune/json.hpp"

namespace veldrune::json_record {

using Value = simdjson::ondemand::value;
using Error = std::string;
using Status = Expected<void, Error>;

// How a value of the wrong type is named. `Detail::Kind` names it by its kind alone
// ("number", "boolean"); `Detail::Value` names a number or a boolean with its text
// ("integer `109`", "floating point `1.5`", "boolean `true`"). Arrays, objects, strings
// and null read alike in both: "sequence", "map", "string", "null".
enum class Detail { Kind, Value };
std::string describe(Value& v, Detail detail = Detail::Kind);
std::string describe(const JsonValue& v, Detail detail = Detail::Kind);

inline Error invalid_type(Value& v, std::string_view expected, Detail detail = Detail::Kind) {
    return type_text::invalid_type(describe(v, detail), expected);
}

// A string; with `nullable`, null gives nullopt.
Expected<std::optional<std::string>, Error> read_string(Value& v, bool nullable = false);

// The shape of one record: its fields in order, the first `required` of them required.
template <std::size_t N>
struct Shape {
    std::string_view name;        // "struct WellKnownLink"
    std::string_view positional;  // "struct WellKnownLink with 2 elements"
    std::array<std::string_view, N> fields;
    std::size_t required = N;
};

// Reads one record, calling `field(index, value)` for every named field found.
template <std::size_t N, typename F>
Status read_record(Value& v, const Shape<N>& shape, F&& field) {
    std::array<bool, N> seen{};
    simdjson::ondemand::json_type type;
    if (v.type().get(type)) return unexpected(Error("invalid JSON"));
    if (type == simdjson::ondemand::json_type::object) {
        simdjson::ondemand::object obj;
        if (v.get_object().get(obj)) return unexpected(Error("invalid JSON"));
        for (auto f : obj) {
            std::string_view key;
            if (f.unescaped_key().get(key)) return unexpected(Error("invalid JSON"));
            std::size_t i = 0;
            while (i < N && shape.fields[i] != key) ++i;
            if (i == N) continue;  // not named: skipped whatever it holds
            if (seen[i]) return unexpected("duplicate field `" + std::string(key) + "`");
            seen[i] = true;
            Value fv;
            if (f.value().get(fv)) return unexpected(Error("invalid JSON"));
            if (auto r = field(i, fv); !r) return r;
        }
    } else if (type == simdjson::ondemand::json_type::array) {
        simdjson::ondemand::array arr;
        if (v.get_array().get(arr)) return unexpected(Error("invalid JSON"));
        std::size_t count = 0;
        if (arr.count_elements().get(count)) return unexpected(Error("invalid JSON"));
        if (count < shape.required || count > N) {
            return unexpected("invalid length " + std::to_string(count) + ", expected " +
                              std::string(shape.positional));
        }
        std::size_t i = 0;
        for (auto e : arr) {
            Value ev;
            if (e.get(ev)) return unexpected(Error("invalid JSON"));
            seen[i] = true;
            if (auto r = field(i, ev); !r) return r;
            ++i;
        }
    } else {
        return unexpected(invalid_type(v, shape.name));
    }
    for (std::size_t i = 0; i < shape.required; ++i) {
        if (!seen[i]) return unexpected("missing field `" + std::string(shape.fields[i]) + "`");
    }
    return {};
}

// Checks `text` by the reader's rules, then hands the document's root to `read`. A
// scalar root, which the on-demand reader does not hand out, fails: with `expected`, as
// a value of the wrong type named by its value; without, as "a scalar".
template <typename T, typename F>
Expected<T, Error> decode(std::string_view text, F&& read, std::string_view expected = {}) {
    auto checked = json::parse(text);
    if (!checked) return unexpected(checked.error().message);
    simdjson::ondemand::parser parser;
    simdjson::padded_string padded(text);
    simdjson::ondemand::document doc;
    if (parser.iterate(padded).get(doc)) return unexpected(Error("invalid JSON"));
    bool scalar = false;
    if (doc.is_scalar().get(scalar)) return unexpected(Error("invalid JSON"));
    if (scalar && !expected.empty()) {
        return unexpected(type_text::invalid_type(describe(*checked, Detail::Value), expected));
    }
    if (scalar) return unexpected(Error("invalid type: a scalar, expected a record"));
    Value root;
    if (doc.get_value().get(root)) return unexpected(Error("invalid JSON"));
    T out{};
    if (auto r = read(root, out); !r) return unexpected(std::move(r).error());
    return out;
}

}  // namespace veldrune::json_record
