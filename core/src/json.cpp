#include "veldrune/json.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace veldrune {
namespace {

constexpr std::size_t MAX_DEPTH = 127;

// Whether any of eight bytes needs an escape in a JSON string: a control character, '"'
// or '\\'.
inline bool needs_escape(std::uint64_t w) noexcept {
    constexpr std::uint64_t ONES = 0x0101010101010101ull, HIGHS = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return ((v - ONES) & ~v & HIGHS) != 0; };
    bool control = ((w - ONES * 0x20) & ~w & HIGHS) != 0;
    return control || has_zero(w ^ (ONES * '"')) || has_zero(w ^ (ONES * '\\'));
}

inline std::uint64_t load8(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// Nesting beyond MAX_DEPTH is refused by the walks below, which count exactly; the DOM
// parser's own limit is one more, so that it only bounds its work and never decides.
constexpr std::size_t DOM_MAX_DEPTH = MAX_DEPTH + 1;

// A parser keeps the buffers of the largest document it has read; after one above this
// size it is replaced, so that steady-state memory does not depend on the largest input.
// Typical envelopes and timeline pages are a few to a few hundred KiB.
constexpr std::size_t KEEP_CAPACITY = 1 << 20;

constexpr std::size_t LONG_STRING_BYTES = 64 * 1024;

JsonError depth_error() {
    return JsonError{simdjson::error_message(simdjson::DEPTH_ERROR)};
}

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
simdjson::error_code scalar_from_ondemand(V& v, simdjson::ondemand::json_type type,
                                          JsonValue& out) {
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
    struct Frame {
        bool is_object = false;
        simdjson::ondemand::array_iterator item, items_end;
        simdjson::ondemand::object_iterator member, members_end;
        JsonArray items;
        JsonObject members;
    };
    std::vector<Frame> open;
    auto fail = [](simdjson::error_code e) {
        return unexpected(JsonError{simdjson::error_message(e)});
    };
    auto enter = [&open](simdjson::ondemand::value v, T type) -> simdjson::error_code {
        Frame f;
        if (type == T::object) {
            simdjson::ondemand::object obj;
            if (auto e = v.get_object().get(obj)) return e;
            f.is_object = true;
            if (auto e = obj.begin().get(f.member)) return e;
            if (auto e = obj.end().get(f.members_end)) return e;
        } else {
            simdjson::ondemand::array arr;
            if (auto e = v.get_array().get(arr)) return e;
            if (auto e = arr.begin().get(f.item)) return e;
            if (auto e = arr.end().get(f.items_end)) return e;
        }
        open.push_back(std::move(f));
        return simdjson::SUCCESS;
    };

    T type;
    if (auto e = root.type().get(type)) return fail(e);
    if (type != T::array && type != T::object) {
        JsonValue out;
        if (auto e = scalar_from_ondemand(root, type, out)) return fail(e);
        return out;
    }
    if (auto e = enter(root, type)) return fail(e);
    JsonValue done;
    while (!open.empty()) {
        Frame& f = open.back();
        simdjson::ondemand::value child;
        bool at_end = f.is_object ? f.member == f.members_end : f.item == f.items_end;
        if (!at_end) {
            if (f.is_object) {
                simdjson::ondemand::field field;
                if (auto e = (*f.member).get(field)) return fail(e);
                std::string_view key;
                if (auto e = field.unescaped_key().get(key)) return fail(e);
                f.members.emplace_back(std::string(key), JsonValue());
                child = field.value();
            } else {
                if (auto e = (*f.item).get(child)) return fail(e);
            }
            if (auto e = child.type().get(type)) return fail(e);
            if (type == T::array || type == T::object) {
                if (open.size() == MAX_DEPTH) return unexpected(depth_error());
                if (auto e = enter(child, type)) return fail(e);
                continue;
            }
            JsonValue scalar;
            if (auto e = scalar_from_ondemand(child, type, scalar)) return fail(e);
            if (f.is_object) {
                f.members.back().second = std::move(scalar);
                ++f.member;
            } else {
                f.items.push_back(std::move(scalar));
                ++f.item;
            }
            continue;
        }
        done =
            f.is_object ? JsonValue::object(std::move(f.members)) : JsonValue(std::move(f.items));
        open.pop_back();
        if (open.empty()) break;
        Frame& parent = open.back();
        if (parent.is_object) {
            parent.members.back().second = std::move(done);
            ++parent.member;
        } else {
            parent.items.push_back(std::move(done));
            ++parent.item;
        }
    }
    return done;
}

// `from_ondemand` for `parse_sparse`: every value is read and checked as there, but only
// what the shape names is kept. A frame without a shape is read and dropped. Frames are
// kept for reuse, so that a document of many small containers allocates nothing per
// container that it does not keep.
Expected<JsonValue, JsonError> sparse_from_ondemand(simdjson::ondemand::value root,
                                                    const JsonShape& root_shape) {
    using T = simdjson::ondemand::json_type;
    using Take = JsonShape::Take;
    struct Frame {
        bool is_object = false;
        bool keep_member = false;  // the current member is one the shape names
        T type = T::null;
        const JsonShape* shape = nullptr;  // null: drop; else how this container is kept
        JsonValue placeholder;             // what a container kept by a Scalar shape is
        std::uint64_t count = 0;
        simdjson::ondemand::array_iterator item, items_end;
        simdjson::ondemand::object_iterator member, members_end;
        JsonArray items;
        JsonObject members;
    };
    std::vector<Frame> open;
    std::size_t depth = 0;  // open[0, depth) are the open containers
    auto fail = [](simdjson::error_code e) {
        return unexpected(JsonError{simdjson::error_message(e)});
    };
    // What a value of `type` is kept as when its shape does not take it whole.
    auto placeholder = [](const JsonShape* shape, T type) {
        if (shape != nullptr && shape->take == Take::Count) return JsonValue();
        if (type == T::array) return JsonValue(JsonArray{});
        if (type == T::object) return JsonValue::object({});
        return JsonValue();
    };
    // Whether `shape` walks into a container of `type`, rather than dropping its content.
    auto walks_into = [](const JsonShape* shape, T type) {
        if (shape == nullptr) return false;
        if (type == T::object) return shape->take == Take::Object;
        return type == T::array && (shape->take == Take::Items || shape->take == Take::Each ||
                                    shape->take == Take::Count);
    };
    auto enter = [&open, &depth](simdjson::ondemand::value v, T type, const JsonShape* shape,
                                 JsonValue kept_as) -> simdjson::error_code {
        if (depth == open.size()) open.emplace_back();
        Frame& f = open[depth];
        f.is_object = type == T::object;
        f.keep_member = false;
        f.type = type;
        f.shape = shape;
        f.placeholder = std::move(kept_as);
        f.count = 0;
        f.items.clear();
        f.members.clear();
        if (f.is_object) {
            simdjson::ondemand::object obj;
            if (auto e = v.get_object().get(obj)) return e;
            if (auto e = obj.begin().get(f.member)) return e;
            if (auto e = obj.end().get(f.members_end)) return e;
        } else {
            simdjson::ondemand::array arr;
            if (auto e = v.get_array().get(arr)) return e;
            if (auto e = arr.begin().get(f.item)) return e;
            if (auto e = arr.end().get(f.items_end)) return e;
        }
        ++depth;
        return simdjson::SUCCESS;
    };
    // Hands a finished child to its frame, which keeps it or not.
    auto adopt = [](Frame& f, JsonValue child) {
        if (f.is_object) {
            if (f.keep_member) f.members.back().second = std::move(child);
            ++f.member;
            return;
        }
        ++f.item;
        ++f.count;
        if (f.shape == nullptr) return;
        if (f.shape->take == Take::Each) {
            f.items.push_back(std::move(child));
            return;
        }
        if (f.shape->take != Take::Items) return;
        const JsonObject* obj = child.as_object();
        if (obj != nullptr && !obj->empty()) f.items.push_back(std::move(child));
    };
    // The shape of the next child of `f` (null: dropped).
    auto child_shape = [](const Frame& f, std::string_view key) -> const JsonShape* {
        if (f.shape == nullptr) return nullptr;
        if (f.is_object) {
            for (const auto& [name, shape] : f.shape->members) {
                if (name == key) return shape;
            }
            return nullptr;
        }
        const bool items = f.shape->take == Take::Items || f.shape->take == Take::Each;
        return items ? f.shape->items : nullptr;
    };
    // The value of a finished frame; `parent` is the frame it goes to, if any.
    auto finish = [](Frame& f, const Frame* parent) {
        if (f.shape == nullptr) return std::move(f.placeholder);
        switch (f.shape->take) {
            case Take::Object:
                // An item without members that its list leaves out is not built.
                if (f.members.empty() && parent != nullptr && !parent->is_object &&
                    parent->shape != nullptr && parent->shape->take == Take::Items) {
                    return JsonValue();
                }
                return JsonValue::object(std::move(f.members));
            case Take::Items:
            case Take::Each:
                return JsonValue(std::move(f.items));
            case Take::Count:
                return JsonValue(f.count);
            default:
                return f.type == T::array ? JsonValue(JsonArray{}) : JsonValue::object({});
        }
    };

    T type;
    if (auto e = root.type().get(type)) return fail(e);
    if (type != T::array && type != T::object) {
        JsonValue out;
        if (auto e = scalar_from_ondemand(root, type, out)) return fail(e);
        if (root_shape.take == Take::Count) return JsonValue();
        return out;
    }
    open.reserve(16);
    const bool walk_root = walks_into(&root_shape, type);
    if (auto e = enter(root, type, walk_root ? &root_shape : nullptr,
                       walk_root ? JsonValue() : placeholder(&root_shape, type))) {
        return fail(e);
    }
    JsonValue done;
    while (depth > 0) {
        Frame& f = open[depth - 1];
        simdjson::ondemand::value child;
        bool at_end = f.is_object ? f.member == f.members_end : f.item == f.items_end;
        if (!at_end) {
            const JsonShape* shape = nullptr;
            if (f.is_object) {
                simdjson::ondemand::field field;
                if (auto e = (*f.member).get(field)) return fail(e);
                std::string_view key;
                if (auto e = field.unescaped_key().get(key)) return fail(e);
                shape = child_shape(f, key);
                f.keep_member = shape != nullptr;
                if (f.keep_member) f.members.emplace_back(std::string(key), JsonValue());
                child = field.value();
            } else {
                if (auto e = (*f.item).get(child)) return fail(e);
                shape = child_shape(f, {});
            }
            if (auto e = child.type().get(type)) return fail(e);
            if (type == T::array || type == T::object) {
                if (depth == MAX_DEPTH) return unexpected(depth_error());
                const bool walk = walks_into(shape, type);
                // A dropped child needs no placeholder: nothing keeps it.
                JsonValue kept_as =
                    walk || shape == nullptr ? JsonValue() : placeholder(shape, type);
                if (auto e = enter(child, type, walk ? shape : nullptr, std::move(kept_as))) {
                    return fail(e);
                }
                continue;
            }
            JsonValue scalar;
            if (auto e = scalar_from_ondemand(child, type, scalar)) return fail(e);
            if (shape != nullptr && shape->take == Take::Count) scalar = JsonValue();
            adopt(f, std::move(scalar));
            continue;
        }
        --depth;
        done = finish(f, depth > 0 ? &open[depth - 1] : nullptr);
        if (depth == 0) break;
        adopt(open[depth - 1], std::move(done));
    }
    return done;
}

// `capacity`: the bytes readable from `text.data()`; with room for the reader's padding
// the text is read where it lies, else from a padded copy.
template <typename Walk>
Expected<JsonValue, JsonError> parse_ondemand(std::string_view text, std::size_t capacity,
                                              Walk walk) {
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
            if (auto e = scalar_from_ondemand(doc, type, value)) {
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
        out = walk(root);
        if (!out) return out;
    }
    // Past the last token the location is out of bounds; anything else is trailing text.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
        return unexpected(JsonError{simdjson::error_message(simdjson::TRAILING_CONTENT)});
    }
    return out;
}

}  // namespace

namespace json {

Expected<JsonValue, JsonError> parse(std::string_view text) {
    thread_local simdjson::dom::parser parser;
    // Allocated on first use, and again after a large document, so that nothing of it
    // sits above the large document's memory on the heap when that is freed.
    if (parser.capacity() == 0) {
        if (auto e = parser.allocate(std::max<std::size_t>(text.size(), 4096), DOM_MAX_DEPTH)) {
            return unexpected(JsonError{simdjson::error_message(e)});
        }
    }
    simdjson::dom::element root;
    auto err = parser.parse(text.data(), text.size(), true).get(root);
    if (text.size() <= KEEP_CAPACITY) {
        if (err == simdjson::NUMBER_ERROR) return parse_ondemand(text, 0, from_ondemand);
        if (err) return unexpected(JsonError{simdjson::error_message(err)});
        return from_dom(root);
    }
    // A large document: the DOM's tape (16 bytes for a number) costs more than the value
    // it describes, so once the document has passed its checks the parser is released
    // and the value is built through the on-demand parser, which keeps only its index.
    parser = simdjson::dom::parser();
    if (err && err != simdjson::NUMBER_ERROR) {
        return unexpected(JsonError{simdjson::error_message(err)});
    }
    return parse_ondemand(text, 0, from_ondemand);
}

Expected<JsonValue, JsonError> parse_sparse(std::string_view text, const JsonShape& shape) {
    return parse_ondemand(text, 0, [&shape](simdjson::ondemand::value root) {
        return sparse_from_ondemand(root, shape);
    });
}

Expected<JsonValue, JsonError> parse_sparse(std::string_view text, std::size_t readable,
                                            const JsonShape& shape) {
    return parse_ondemand(text, readable, [&shape](simdjson::ondemand::value root) {
        return sparse_from_ondemand(root, shape);
    });
}

Expected<JsonValue, JsonError> parse_sparse(const std::string& text, const JsonShape& shape) {
    return parse_sparse(text, text.capacity(), shape);
}

void write_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the pending stretch that needs no escape
    std::size_t i = 0;
    while (i < s.size()) {
        // Most text needs no escape: step over it eight bytes at a time.
        if (i + 8 <= s.size() && !needs_escape(load8(s.data() + i))) {
            i += 8;
            continue;
        }
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(s.data() + run, i - run);
        run = ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
                out.append(esc, 6);
            }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

void write_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        // JSON has no form for these; the reader never produces them.
        out += "null";
        return;
    }
    // Shortest round-trip digits, read off the scientific form "-d.ddde-XX".
    std::array<char, 32> buf;
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::array<char, 20> digits;
    std::size_t n = 0;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits[n++] = c;
    }
    int exp10 = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
    // The value is 0.DIGITS times ten to the power `point`.
    const int point = exp10 + 1;
    const int len = static_cast<int>(n);
    const std::string_view all(digits.data(), n);
    if (point >= len && point <= 16) {
        out += all;
        out.append(static_cast<std::size_t>(point - len), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out += all.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += all.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += all;
    } else {
        out += all.front();
        if (len > 1) {
            out += '.';
            out += all.substr(1);
        }
        out += 'e';
        std::array<char, 8> ebuf;
        auto er = std::to_chars(ebuf.data(), ebuf.data() + ebuf.size(), point - 1);
        out.append(ebuf.data(), er.ptr);
    }
}

}  // namespace json
}  // namespace veldrune
