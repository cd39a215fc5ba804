#include "veldrune/event.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

namespace veldrune {
namespace {

constexpr std::array<std::string_view, 4> KIND_NAMES{"create", "boost", "edit", "delete"};
constexpr std::array<std::string_view, 3> VISIBILITY_NAMES{"public", "unlisted", "other"};
constexpr std::array<std::string_view, 7> SOFTWARE_LABELS{
    "mastodon", "pleroma", "akkoma", "gotosocial", "misskey", "pixelfed", "unknown"};
constexpr std::array<std::string_view, 7> SOFTWARE_JSON_NAMES{
    "mastodon", "pleroma", "akkoma", "go_to_social", "misskey", "pixelfed", "unknown"};
constexpr std::array<std::string_view, 7> SOFTWARE_VARIANT_NAMES{
    "Mastodon", "Pleroma", "Akkoma", "GoToSocial", "Misskey", "Pixelfed", "Unknown"};

// Out-of-range bytes cannot come from the enumerations' own values; they read as the
// last entry rather than past the table.
template <std::size_t N, typename E>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) noexcept {
    auto i = static_cast<std::size_t>(value);
    return names[i < N ? i : N - 1];
}

// Escape table for JSON strings: 0 for a byte written as it is, else the letter after
// the backslash ('u' for the \u00xx form).
constexpr std::array<char, 256> ESCAPES = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['"'] = '"';
    t['\\'] = '\\';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    return t;
}();

// Whether any of the eight bytes needs an escape: a control character, '"' or '\\'.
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

std::size_t digit_count(std::uint64_t v) noexcept {
    std::size_t n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

// The encoding is laid out once, in `emit`, and run over two sinks: one that measures
// the exact length and one that writes into a buffer of that length.
class Measure {
  public:
    void literal(std::string_view s) noexcept { n_ += s.size(); }
    void uint(std::uint64_t v) noexcept { n_ += digit_count(v); }
    void string(std::string_view s) noexcept {
        n_ += s.size() + 2;
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            if (needs_escape(load8(s.data() + i))) n_ += extra(s.substr(i, 8));
        }
        n_ += extra(s.substr(i));
    }
    std::size_t size() const noexcept { return n_; }

  private:
    static std::size_t extra(std::string_view s) noexcept {
        std::size_t n = 0;
        for (char c : s) {
            char e = ESCAPES[static_cast<unsigned char>(c)];
            n += e == 0 ? 0 : (e == 'u' ? 5 : 1);
        }
        return n;
    }
    std::size_t n_ = 0;
};

class Write {
  public:
    explicit Write(char* p) noexcept : p_(p) {}
    void literal(std::string_view s) noexcept {
        std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
    }
    void uint(std::uint64_t v) noexcept { p_ = std::to_chars(p_, p_ + 20, v).ptr; }
    void string(std::string_view s) noexcept {
        *p_++ = '"';
        std::size_t i = 0;
        for (; i + 8 <= s.size(); i += 8) {
            if (needs_escape(load8(s.data() + i))) {
                bytes(s.substr(i, 8));
            } else {
                std::memcpy(p_, s.data() + i, 8);
                p_ += 8;
            }
        }
        bytes(s.substr(i));
        *p_++ = '"';
    }
    char* end() const noexcept { return p_; }

  private:
    void bytes(std::string_view s) noexcept {
        static constexpr char HEX[] = "0123456789abcdef";
        for (char c : s) {
            auto u = static_cast<unsigned char>(c);
            char e = ESCAPES[u];
            if (e == 0) {
                *p_++ = c;
            } else if (e == 'u') {
                const char esc[6] = {'\\', 'u', '0', '0', HEX[u >> 4], HEX[u & 0xF]};
                std::memcpy(p_, esc, 6);
                p_ += 6;
            } else {
                p_[0] = '\\';
                p_[1] = e;
                p_ += 2;
            }
        }
    }
    char* p_;
};

template <typename Sink>
void emit_list(Sink& sink, const std::vector<std::string>& items) {
    sink.literal("[");
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) sink.literal(",");
        sink.string(items[i]);
    }
    sink.literal("]");
}

template <typename Sink>
void emit_optional(Sink& sink, std::string_view key_prefix, const std::optional<std::string>& v) {
    if (!v) return;
    sink.literal(key_prefix);
    sink.string(*v);
}

// `raw` as written by the JSON value itself, laid out here so that it is measured too.
template <typename Sink>
void emit_value(Sink& sink, const JsonValue& v) {
    std::array<char, 40> buf;
    switch (v.kind()) {
        case JsonKind::Null:
            sink.literal("null");
            return;
        case JsonKind::Bool:
            sink.literal(*v.as_bool() ? "true" : "false");
            return;
        case JsonKind::U64:
            sink.uint(*v.as_u64());
            return;
        case JsonKind::I64: {
            auto r = std::to_chars(buf.data(), buf.data() + buf.size(), *v.as_i64());
            sink.literal({buf.data(), static_cast<std::size_t>(r.ptr - buf.data())});
            return;
        }
        case JsonKind::Double: {
            double d = *v.as_double();
            if (!std::isfinite(d)) {
                // JSON has no form for these; the reader never produces them.
                sink.literal("null");
                return;
            }
            auto r = std::to_chars(buf.data(), buf.data() + buf.size() - 2, d);
            std::string_view text(buf.data(), static_cast<std::size_t>(r.ptr - buf.data()));
            // Shortest round-trip digits, kept recognisable as a double: 2 becomes 2.0.
            if (text.find_first_of(".e") == std::string_view::npos) {
                std::memcpy(r.ptr, ".0", 2);
                text = {buf.data(), text.size() + 2};
            }
            sink.literal(text);
            return;
        }
        case JsonKind::String:
            sink.string(*v.as_string());
            return;
        case JsonKind::Array: {
            sink.literal("[");
            bool first = true;
            for (const auto& item : *v.as_array()) {
                if (!first) sink.literal(",");
                first = false;
                emit_value(sink, item);
            }
            sink.literal("]");
            return;
        }
        case JsonKind::Object: {
            sink.literal("{");
            bool first = true;
            for (const auto& [key, value] : *v.as_object()) {
                if (!first) sink.literal(",");
                first = false;
                sink.string(key);
                sink.literal(":");
                emit_value(sink, value);
            }
            sink.literal("}");
            return;
        }
    }
}

// The whole object; enumeration strings need no escapes.
template <typename Sink>
void emit(Sink& sink, const Event& e) {
    sink.literal("{\"time_us\":");
    sink.uint(e.time_us);
    sink.literal(",\"kind\":\"");
    sink.literal(as_str(e.kind));
    sink.literal("\",\"source_instance\":");
    sink.string(e.source_instance);
    sink.literal(",\"author_instance\":");
    sink.string(e.author_instance);
    sink.literal(",\"account\":");
    sink.string(e.account);
    sink.literal(",\"source_software\":\"");
    sink.literal(json_name(e.source_software));
    sink.literal("\",\"url\":");
    sink.string(e.url);
    sink.literal(",\"id\":");
    sink.string(e.id);
    emit_optional(sink, ",\"in_reply_to_url\":", e.in_reply_to_url);
    emit_optional(sink, ",\"boost_of_url\":", e.boost_of_url);
    emit_optional(sink, ",\"text\":", e.text);
    sink.literal(",\"languages\":");
    emit_list(sink, e.languages);
    sink.literal(e.sensitive ? ",\"sensitive\":true" : ",\"sensitive\":false");
    emit_optional(sink, ",\"spoiler_text\":", e.spoiler_text);
    sink.literal(",\"visibility\":\"");
    sink.literal(as_str(e.visibility));
    sink.literal("\",\"tags\":");
    emit_list(sink, e.tags);
    sink.literal(",\"mention_handles\":");
    emit_list(sink, e.mention_handles);
    sink.literal(",\"media_count\":");
    sink.uint(e.media_count);
    if (e.raw) {
        sink.literal(",\"raw\":");
        emit_value(sink, *e.raw);
    }
    sink.literal("}");
}

}  // namespace

std::string_view as_str(EventKind kind) noexcept {
    return name_of(KIND_NAMES, kind);
}
std::string_view as_str(Visibility visibility) noexcept {
    return name_of(VISIBILITY_NAMES, visibility);
}

Visibility parse_visibility(std::string_view text) noexcept {
    if (text == "public") return Visibility::Public;
    if (text == "unlisted") return Visibility::Unlisted;
    return Visibility::Other;
}

std::string_view as_str(SourceSoftware software) noexcept {
    return name_of(SOFTWARE_LABELS, software);
}
std::string_view json_name(SourceSoftware software) noexcept {
    return name_of(SOFTWARE_JSON_NAMES, software);
}
std::string_view fmt(SourceSoftware software) noexcept {
    return name_of(SOFTWARE_VARIANT_NAMES, software);
}

SourceSoftware from_nodeinfo_name(std::string_view name) {
    struct Entry {
        std::string_view name;
        SourceSoftware software;
    };
    static constexpr Entry NAMES[] = {
        {"mastodon", SourceSoftware::Mastodon}, {"pleroma", SourceSoftware::Pleroma},
        {"akkoma", SourceSoftware::Akkoma},     {"gotosocial", SourceSoftware::GoToSocial},
        {"misskey", SourceSoftware::Misskey},   {"calckey", SourceSoftware::Misskey},
        {"sharkey", SourceSoftware::Misskey},   {"firefish", SourceSoftware::Misskey},
        {"iceshrimp", SourceSoftware::Misskey}, {"pixelfed", SourceSoftware::Pixelfed},
    };
    if (name.empty()) return SourceSoftware::Unknown;
    std::string lowered(name);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& entry : NAMES) {
        if (lowered == entry.name) return entry.software;
    }
    return SourceSoftware::Unknown;
}

Expected<std::string, JsonError> Event::to_json() const {
    Measure measure;
    emit(measure, *this);

    std::string out;
    out.reserve(std::max<std::size_t>(128, measure.size()));
    out.resize(measure.size());
    Write write(out.data());
    emit(write, *this);
    assert(write.end() == out.data() + out.size());
    return out;
}

}  // namespace veldrune
