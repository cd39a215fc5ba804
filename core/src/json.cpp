#include "veldrune/json.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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

JsonValue from_dom(simdjson::dom::element el);

JsonValue object_from_dom(simdjson::dom::object obj) {
    JsonObject members;
    members.reserve(obj.size());
    for (auto field : obj) {
        members.emplace_back(std::string(field.key), from_dom(field.value));
    }
    return JsonValue::object(std::move(members));
}

JsonValue from_dom(simdjson::dom::element el) {
    using T = simdjson::dom::element_type;
    switch (el.type()) {
        case T::OBJECT:
            return object_from_dom(el.get_object().value_unsafe());
        case T::ARRAY: {
            auto arr = el.get_array().value_unsafe();
            JsonArray items;
            items.reserve(arr.size());
            for (auto child : arr) items.push_back(from_dom(child));
            return JsonValue(std::move(items));
        }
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
        case T::NULL_VALUE:
            return JsonValue();
    }
    return JsonValue();
}

// The DOM parser refuses integers beyond 64 bits; the on-demand parser can read them as
// doubles, so documents holding one take this slower road.
simdjson::error_code from_ondemand(simdjson::ondemand::value v, JsonValue& out) {
    using T = simdjson::ondemand::json_type;
    T type;
    if (auto e = v.type().get(type)) return e;
    switch (type) {
        case T::object: {
            simdjson::ondemand::object obj;
            if (auto e = v.get_object().get(obj)) return e;
            JsonObject members;
            for (auto field : obj) {
                std::string_view key;
                if (auto e = field.unescaped_key().get(key)) return e;
                JsonValue child;
                if (auto e = from_ondemand(field.value(), child)) return e;
                members.emplace_back(std::string(key), std::move(child));
            }
            out = JsonValue::object(std::move(members));
            return simdjson::SUCCESS;
        }
        case T::array: {
            simdjson::ondemand::array arr;
            if (auto e = v.get_array().get(arr)) return e;
            JsonArray items;
            for (auto child : arr) {
                simdjson::ondemand::value cv;
                if (auto e = child.get(cv)) return e;
                JsonValue item;
                if (auto e = from_ondemand(cv, item)) return e;
                items.push_back(std::move(item));
            }
            out = JsonValue(std::move(items));
            return simdjson::SUCCESS;
        }
        case T::string: {
            std::string_view s;
            if (auto e = v.get_string().get(s)) return e;
            out = JsonValue(std::string(s));
            return simdjson::SUCCESS;
        }
        case T::number: {
            // Integers too long for 64 bits are typed as integers here too; they fail
            // the integer read and are read as doubles instead.
            simdjson::ondemand::number_type nt;
            if (auto e = v.get_number_type().get(nt)) return e;
            std::int64_t i;
            std::uint64_t u;
            double d;
            if (nt == simdjson::ondemand::number_type::signed_integer &&
                v.get_int64().get(i) == simdjson::SUCCESS) {
                out = JsonValue(i);
            } else if (nt == simdjson::ondemand::number_type::unsigned_integer &&
                       v.get_uint64().get(u) == simdjson::SUCCESS) {
                out = JsonValue(u);
            } else {
                if (auto e = v.get_double().get(d)) return e;
                out = JsonValue(d);
            }
            return simdjson::SUCCESS;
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
    }
    return simdjson::TAPE_ERROR;
}

Expected<JsonValue, JsonError> parse_ondemand(std::string_view text) {
    simdjson::ondemand::parser parser;
    if (auto e = parser.allocate(text.size() + 64, MAX_DEPTH)) {
        return unexpected(JsonError{simdjson::error_message(e)});
    }
    simdjson::padded_string padded(text);
    simdjson::ondemand::document doc;
    if (auto e = parser.iterate(padded).get(doc)) {
        return unexpected(JsonError{simdjson::error_message(e)});
    }
    // A scalar document cannot be handed out as a value; read it through the document.
    JsonValue out;
    bool scalar = false;
    if (auto e = doc.is_scalar().get(scalar))
        return unexpected(JsonError{simdjson::error_message(e)});
    if (scalar) {
        // Only numbers reach here in practice: other scalars parse on the DOM road.
        double d;
        if (auto e = doc.get_double().get(d))
            return unexpected(JsonError{simdjson::error_message(e)});
        out = JsonValue(d);
    } else {
        simdjson::ondemand::value root;
        if (auto e = doc.get_value().get(root))
            return unexpected(JsonError{simdjson::error_message(e)});
        if (auto e = from_ondemand(root, out)) {
            return unexpected(JsonError{simdjson::error_message(e)});
        }
    }
    // Past the last token the location is out of bounds; anything else is trailing text.
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
        return unexpected(JsonError{simdjson::error_message(simdjson::TRAILING_CONTENT)});
    }
    return out;
}

}  // namespace

JsonValue JsonValue::object(JsonObject members) {
    auto by_key = [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; };
    if (!std::is_sorted(members.begin(), members.end(), by_key)) {
        std::stable_sort(members.begin(), members.end(), by_key);
    }
    // Keep the last of each run of equal keys.
    auto out = members.begin();
    for (auto it = members.begin(); it != members.end();) {
        auto next = it + 1;
        while (next != members.end() && next->first == it->first) ++next;
        if (out != next - 1) *out = std::move(*(next - 1));
        ++out;
        it = next;
    }
    members.erase(out, members.end());
    JsonValue v;
    v.v_ = std::move(members);
    return v;
}

std::optional<bool> JsonValue::as_bool() const noexcept {
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}
std::optional<std::uint64_t> JsonValue::as_u64() const noexcept {
    if (auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
    return std::nullopt;
}
std::optional<std::int64_t> JsonValue::as_i64() const noexcept {
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    return std::nullopt;
}
std::optional<double> JsonValue::as_double() const noexcept {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    return std::nullopt;
}

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
    const auto* obj = std::get_if<JsonObject>(&v_);
    if (obj == nullptr) return nullptr;
    auto it = std::lower_bound(obj->begin(), obj->end(), key,
                               [](const JsonMember& m, std::string_view k) { return m.first < k; });
    if (it == obj->end() || it->first != key) return nullptr;
    return &it->second;
}

std::string JsonValue::number_text() const {
    std::string out;
    if (is_number()) write(out);
    return out;
}

void JsonValue::write(std::string& out) const {
    switch (kind()) {
        case JsonKind::Null:
            out += "null";
            return;
        case JsonKind::Bool:
            out += std::get<bool>(v_) ? "true" : "false";
            return;
        case JsonKind::U64: {
            std::array<char, 24> buf;
            auto r =
                std::to_chars(buf.data(), buf.data() + buf.size(), std::get<std::uint64_t>(v_));
            out.append(buf.data(), r.ptr);
            return;
        }
        case JsonKind::I64: {
            std::array<char, 24> buf;
            auto r = std::to_chars(buf.data(), buf.data() + buf.size(), std::get<std::int64_t>(v_));
            out.append(buf.data(), r.ptr);
            return;
        }
        case JsonKind::Double:
            json::write_double(out, std::get<double>(v_));
            return;
        case JsonKind::String:
            json::write_string(out, std::get<std::string>(v_));
            return;
        case JsonKind::Array: {
            out += '[';
            bool first = true;
            for (const auto& item : std::get<JsonArray>(v_)) {
                if (!first) out += ',';
                first = false;
                item.write(out);
            }
            out += ']';
            return;
        }
        case JsonKind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [key, value] : std::get<JsonObject>(v_)) {
                if (!first) out += ',';
                first = false;
                json::write_string(out, key);
                out += ':';
                value.write(out);
            }
            out += '}';
            return;
        }
    }
}

namespace json {

Expected<JsonValue, JsonError> parse(std::string_view text) {
    thread_local simdjson::dom::parser parser = [] {
        simdjson::dom::parser p;
        // Allocation failure here only means the first parse allocates instead.
        if (p.allocate(4096, MAX_DEPTH) != simdjson::SUCCESS) return simdjson::dom::parser();
        return p;
    }();
    simdjson::dom::element root;
    auto err = parser.parse(text.data(), text.size(), true).get(root);
    if (err == simdjson::NUMBER_ERROR) {
        return parse_ondemand(text);
    }
    if (err) return unexpected(JsonError{simdjson::error_message(err)});
    return from_dom(root);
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
    std::array<char, 32> buf;
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d);
    std::string_view text(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace json
}  // namespace veldrune
