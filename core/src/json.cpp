#include "veldrune/json.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json_ondemand.hpp"

namespace veldrune::json {
namespace detail {
namespace {

// Nesting beyond MAX_DEPTH is refused by the walks, which count exactly; the DOM
// parser's own limit is one more, so that it only bounds its work and never decides.
constexpr std::size_t DOM_MAX_DEPTH = MAX_DEPTH + 1;

// A parser keeps the buffers of the largest document it has read; after one above this
// size it is replaced, so that steady-state memory does not depend on the largest input.
// Typical envelopes and timeline pages are a few to a few hundred KiB.
constexpr std::size_t KEEP_CAPACITY = 1 << 20;

constexpr std::size_t LONG_STRING_BYTES = 64 * 1024;

JsonValue scalar_from_dom(simdjson::dom::element el) {
    using T = simdjson::dom::element_type;
    switch (el.type()) {
        case T::STRING:
            return JsonValue(std::string(el.get_string().value_unsafe()));
        case T::INT64:
            return JsonValue(static_cast<std::int64_t>(el.get_int64().value_unsafe()));
        case T::UINT64:
            return JsonValue(static_cast<std::uint64_t>(el.get_uint64().value_unsafe()));
        case T::DOUBLE:
            return JsonValue(el.get_double().value_unsafe());
        case T::BOOL:
            return JsonValue(el.get_bool().value_unsafe());
        default:
            return JsonValue();
    }
}

// The tape saturates an array's count at 2^24 - 1; past it, count the elements, so that
// the items are allocated once at their exact size.
std::size_t element_count(simdjson::dom::array arr) {
    std::size_t n = arr.size();
    if (n < 0xFFFFFF) return n;
    n = 0;
    for (auto it = arr.begin(); it != arr.end(); ++it) ++n;
    return n;
}

// Builds the value from the DOM with a heap stack of the open containers.
Expected<JsonValue, JsonError> from_dom(simdjson::dom::element root) {
    using T = simdjson::dom::element_type;
    struct Frame {
        bool is_object = false;
        simdjson::dom::array::iterator item, items_end;
        simdjson::dom::object::iterator member, members_end;
        JsonArray items;
        JsonObject members;
    };
    std::vector<Frame> open;
    open.reserve(16);  // statuses nest three or four deep: one allocation
    auto is_container = [](simdjson::dom::element el) {
        return el.type() == T::ARRAY || el.type() == T::OBJECT;
    };
    auto enter = [&open](simdjson::dom::element el) {
        Frame f;
        if (el.type() == T::OBJECT) {
            auto obj = el.get_object().value_unsafe();
            f.is_object = true;
            f.member = obj.begin();
            f.members_end = obj.end();
            f.members.reserve(obj.size());
        } else {
            auto arr = el.get_array().value_unsafe();
            f.item = arr.begin();
            f.items_end = arr.end();
            f.items.reserve(element_count(arr));
        }
        open.push_back(std::move(f));
    };

    if (!is_container(root)) return scalar_from_dom(root);
    enter(root);
    JsonValue done;
    while (!open.empty()) {
        Frame& f = open.back();
        simdjson::dom::element child;
        bool finished = false;
        if (f.is_object) {
            if (f.member == f.members_end) {
                done = JsonValue::object(std::move(f.members));
                finished = true;
            } else {
                auto field = *f.member;
                ++f.member;
                f.members.emplace_back(std::string(field.key), JsonValue());
                child = field.value;
                if (!is_container(child)) {
                    f.members.back().second = scalar_from_dom(child);
                    continue;
                }
            }
        } else if (f.item == f.items_end) {
            done = JsonValue(std::move(f.items));
            finished = true;
        } else {
            child = *f.item;
            ++f.item;
            if (!is_container(child)) {
                f.items.push_back(scalar_from_dom(child));
                continue;
            }
        }
        if (!finished) {
            if (open.size() == MAX_DEPTH) return unexpected(depth_error());
            enter(child);
            continue;
        }
        // The innermost container is complete: hand it to its parent.
        open.pop_back();
        if (open.empty()) break;
        Frame& parent = open.back();
        if (parent.is_object) {
            parent.members.back().second = std::move(done);
        } else {
            parent.items.push_back(std::move(done));
        }
    }
    return done;
}

bool is_json_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// One number on the on-demand road. Its reader's values are not to be trusted (it read
// a 21-digit integer as a wrong unsigned one, a 46-digit fraction as a tiny number, and
// refused "0e-4444444444444444444444", which the DOM reads as 0), so the number is read
// here from its own text: checked against the JSON grammar, an integer exactly (signed
// when it fits, as the DOM reads it, else unsigned), anything else as the nearest
// double. Too large a double is refused and too small a one is a zero of its sign, as
// on the DOM road.
simdjson::error_code read_number(std::string_view t, JsonValue& out) {
    std::size_t i = 0, n = t.size();
    auto digits = [&] {
        std::size_t start = i;
        while (i < n && is_digit(t[i])) ++i;
        return i - start;
    };
    if (i < n && t[i] == '-') ++i;
    const std::size_t int_start = i;
    if (i < n && t[i] == '0') {
        ++i;
    } else if (digits() == 0) {
        return simdjson::NUMBER_ERROR;
    }
    const std::size_t int_end = i;
    bool integer = true;
    if (i < n && t[i] == '.') {
        integer = false;
        ++i;
        if (digits() == 0) return simdjson::NUMBER_ERROR;
    }
    const std::size_t significand_end = i;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        integer = false;
        ++i;
        if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
        if (digits() == 0) return simdjson::NUMBER_ERROR;
    }
    if (i != n) return simdjson::NUMBER_ERROR;

    const char* end = t.data() + n;
    if (integer) {
        std::int64_t s;
        if (auto r = std::from_chars(t.data(), end, s); r.ec == std::errc() && r.ptr == end) {
            out = JsonValue(s);
            return simdjson::SUCCESS;
        }
        std::uint64_t u;
        if (auto r = std::from_chars(t.data(), end, u); r.ec == std::errc() && r.ptr == end) {
            out = JsonValue(u);
            return simdjson::SUCCESS;
        }
    }
    double d = 0;
    auto r = std::from_chars(t.data(), end, d);
    if (r.ptr != end) return simdjson::NUMBER_ERROR;
    if (r.ec == std::errc::result_out_of_range) {
        // Rounded to zero or to infinity: tell which from the decimal magnitude, the
        // place of the first significant digit plus the exponent.
        long long magnitude = 0;
        std::size_t k = int_start;
        while (k < significand_end && (t[k] == '0' || t[k] == '.')) {
            if (t[k] == '0' && k > int_end) --magnitude;
            ++k;
        }
        if (k < int_end) magnitude = static_cast<long long>(int_end - k);
        if (significand_end < n) {
            std::size_t e = significand_end + 1;
            bool negative = t[e] == '-';
            if (t[e] == '-' || t[e] == '+') ++e;
            long long exponent = 0;
            for (; e < n && exponent < (1LL << 40); ++e) exponent = exponent * 10 + (t[e] - '0');
            magnitude += negative ? -exponent : exponent;
        }
        if (magnitude > 0) return simdjson::NUMBER_ERROR;
        d = t.front() == '-' ? -0.0 : 0.0;
    }
    out = JsonValue(d);
    return simdjson::SUCCESS;
}

// `V` is an on-demand value, or the document when it is a scalar.
template <typename V>
simdjson::error_code read_scalar(V& v, simdjson::ondemand::json_type type, JsonValue& out) {
    using T = simdjson::ondemand::json_type;
    switch (type) {
        case T::string: {
            std::string_view s;
            if (auto e = v.get_string().get(s)) return e;
            // A long string may be a document of its own (a string payload): with room
            // for the reader's padding it is read without another copy.
            std::string copy;
            if (s.size() > LONG_STRING_BYTES) copy.reserve(s.size() + simdjson::SIMDJSON_PADDING);
            copy.assign(s);
            out = JsonValue(std::move(copy));
            return simdjson::SUCCESS;
        }
        case T::number: {
            std::string_view token;
            if constexpr (std::is_same_v<V, simdjson::ondemand::document>) {
                if (auto e = v.raw_json_token().get(token)) return e;
            } else {
                token = v.raw_json_token();
            }
            while (!token.empty() && is_json_space(token.back())) token.remove_suffix(1);
            return read_number(token, out);
        }
        case T::boolean: {
            bool b;
            if (auto e = v.get_bool().get(b)) return e;
            out = JsonValue(b);
            return simdjson::SUCCESS;
        }
        case T::null: {
            bool is_null = false;
            if (auto e = v.is_null().get(is_null)) return e;
            if (!is_null) return simdjson::N_ATOM_ERROR;
            out = JsonValue();
            return simdjson::SUCCESS;
        }
        default:
            return simdjson::TAPE_ERROR;
    }
}

// The DOM parser refuses integers beyond 64 bits; the on-demand parser can read them as
// doubles, so documents holding one take this slower road. The same walk as `from_dom`,
// except that an on-demand iterator may only step past a child once it has been read.
Expected<JsonValue, JsonError> from_ondemand(simdjson::ondemand::value root) {
    using T = simdjson::ondemand::json_type;
    struct Frame : OnDemandContainer {
        JsonArray items;
        JsonObject members;
    };
    std::vector<Frame> open;
    auto fail = [](simdjson::error_code e) {
        return unexpected(JsonError{simdjson::error_message(e)});
    };
    auto enter = [&open](simdjson::ondemand::value v, T type) -> simdjson::error_code {
        Frame f;
        if (auto e = f.open(v, type)) return e;
        open.push_back(std::move(f));
        return simdjson::SUCCESS;
    };
    // Hands a finished child to its frame and steps past it.
    auto adopt = [](Frame& f, JsonValue child) {
        if (f.is_object) {
            f.members.back().second = std::move(child);
            ++f.member;
        } else {
            f.items.push_back(std::move(child));
            ++f.item;
        }
    };

    T type;
    if (auto e = root.type().get(type)) return fail(e);
    if (type != T::array && type != T::object) {
        JsonValue out;
        if (auto e = read_scalar(root, type, out)) return fail(e);
        return out;
    }
    if (auto e = enter(root, type)) return fail(e);
    JsonValue done;
    while (!open.empty()) {
        Frame& f = open.back();
        if (!f.at_end()) {
            std::string_view key;
            simdjson::ondemand::value child;
            if (auto e = f.child(key, child)) return fail(e);
            if (f.is_object) f.members.emplace_back(std::string(key), JsonValue());
            if (auto e = child.type().get(type)) return fail(e);
            if (type == T::array || type == T::object) {
                if (open.size() == MAX_DEPTH) return unexpected(depth_error());
                if (auto e = enter(child, type)) return fail(e);
                continue;
            }
            JsonValue scalar;
            if (auto e = read_scalar(child, type, scalar)) return fail(e);
            adopt(f, std::move(scalar));
            continue;
        }
        done =
            f.is_object ? JsonValue::object(std::move(f.members)) : JsonValue(std::move(f.items));
        open.pop_back();
        if (open.empty()) break;
        adopt(open.back(), std::move(done));
    }
    return done;
}

}  // namespace

JsonError depth_error() {
    return JsonError{simdjson::error_message(simdjson::DEPTH_ERROR)};
}

simdjson::error_code scalar_from_ondemand(simdjson::ondemand::value& v,
                                          simdjson::ondemand::json_type type, JsonValue& out) {
    return read_scalar(v, type, out);
}

Expected<JsonValue, JsonError> parse_ondemand(std::string_view text, std::size_t capacity,
                                              const JsonShape* sparse) {
    simdjson::ondemand::parser parser;
    if (auto e = parser.allocate(text.size() + 64, DOM_MAX_DEPTH)) {
        return unexpected(JsonError{simdjson::error_message(e)});
    }
    simdjson::padded_string copy;
    simdjson::padded_string_view padded;
    if (capacity >= text.size() + simdjson::SIMDJSON_PADDING) {
        padded = simdjson::padded_string_view(text.data(), text.size(), capacity);
    } else {
        copy = simdjson::padded_string(text);
        padded = copy;
    }
    simdjson::ondemand::document doc;
    if (auto e = parser.iterate(padded).get(doc)) {
        return unexpected(JsonError{simdjson::error_message(e)});
    }
    // A scalar document cannot be handed out as a value; read it through the document.
    Expected<JsonValue, JsonError> out = JsonValue();
    bool scalar = false;
    if (auto e = doc.is_scalar().get(scalar)) {
        return unexpected(JsonError{simdjson::error_message(e)});
    }
    if (scalar) {
        simdjson::ondemand::json_type type;
        JsonValue value;
        if (auto e = doc.type().get(type)) return unexpected(JsonError{simdjson::error_message(e)});
        // The document's own atom checks refuse "null" or "true" followed by white space,
        // which the DOM accepts: atoms are read from their text, as numbers are.
        const bool from_text = type == simdjson::ondemand::json_type::number ||
                               type == simdjson::ondemand::json_type::null ||
                               type == simdjson::ondemand::json_type::boolean;
        if (!from_text) {
            if (auto e = read_scalar(doc, type, value)) {
                return unexpected(JsonError{simdjson::error_message(e)});
            }
        }
        if (from_text) {
            // Read from its text, which leaves the document unconsumed: check what follows
            // the token here.
            std::string_view token;
            if (auto e = doc.raw_json_token().get(token)) {
                return unexpected(JsonError{simdjson::error_message(e)});
            }
            while (!token.empty() && is_json_space(token.back())) token.remove_suffix(1);
            if (type == simdjson::ondemand::json_type::null) {
                if (token != "null") {
                    return unexpected(JsonError{simdjson::error_message(simdjson::N_ATOM_ERROR)});
                }
            } else if (type == simdjson::ondemand::json_type::boolean) {
                if (token != "true" && token != "false") {
                    return unexpected(JsonError{simdjson::error_message(simdjson::T_ATOM_ERROR)});
                }
                value = JsonValue(token == "true");
            } else if (auto e = read_number(token, value)) {
                return unexpected(JsonError{simdjson::error_message(e)});
            }
            auto rest =
                text.substr(static_cast<std::size_t>(token.data() - padded.data()) + token.size());
            if (std::any_of(rest.begin(), rest.end(), [](char c) { return !is_json_space(c); })) {
                return unexpected(JsonError{simdjson::error_message(simdjson::TRAILING_CONTENT)});
            }
            return value;
        }
        out = std::move(value);
    } else {
        simdjson::ondemand::value root;
        if (auto e = doc.get_value().get(root)) {
            return unexpected(JsonError{simdjson::error_message(e)});
        }
        out = sparse != nullptr ? sparse_from_ondemand(root, *sparse) : from_ondemand(root);
        if (!out) return out;
    }
    // Past the last token the location is out of bounds; anything else is trailing text.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
        return unexpected(JsonError{simdjson::error_message(simdjson::TRAILING_CONTENT)});
    }
    return out;
}

}  // namespace detail

Expected<JsonValue, JsonError> parse(std::string_view text) {
    thread_local simdjson::dom::parser parser;
    // Allocated on first use, and again after a large document, so that nothing of it
    // sits above the large document's memory on the heap when that is freed.
    if (parser.capacity() == 0) {
        if (auto e =
                parser.allocate(std::max<std::size_t>(text.size(), 4096), detail::DOM_MAX_DEPTH)) {
            return unexpected(JsonError{simdjson::error_message(e)});
        }
    }
    simdjson::dom::element root;
    auto err = parser.parse(text.data(), text.size(), true).get(root);
    if (text.size() <= detail::KEEP_CAPACITY) {
        if (err == simdjson::NUMBER_ERROR) return detail::parse_ondemand(text, 0, nullptr);
        if (err) return unexpected(JsonError{simdjson::error_message(err)});
        return detail::from_dom(root);
    }
    // A large document: the DOM's tape (16 bytes for a number) costs more than the value
    // it describes, so once the document has passed its checks the parser is released
    // and the value is built through the on-demand parser, which keeps only its index.
    parser = simdjson::dom::parser();
    if (err && err != simdjson::NUMBER_ERROR) {
        return unexpected(JsonError{simdjson::error_message(err)});
    }
    return detail::parse_ondemand(text, 0, nullptr);
}

}  // namespace veldrune::json
