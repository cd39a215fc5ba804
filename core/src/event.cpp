/*
 * Maps the event enumerations to their names and writes an Event as one JSON object with a fixed
 * key order. Optional fields are left out entirely when absent, and lists are always written, even
 * when empty. from_nodeinfo_name reads a software name without regard to ASCII case, and several
 * names map to the same variant.
 */
#include "veldrune/event.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

namespace veldrune {
namespace {

// name_of indexes each table by the enumeration's underlying value, so each table's order must
// follow the enumeration's declared values.
constexpr std::array<std::string_view, 4> KIND_NAMES{"create", "boost", "edit", "delete"};
constexpr std::array<std::string_view, 3> VISIBILITY_NAMES{"public", "unlisted", "other"};
constexpr std::array<std::string_view, 7> SOFTWARE_LABELS{
    "mastodon", "pleroma", "akkoma", "gotosocial", "misskey", "pixelfed", "unknown"};
// Differs from SOFTWARE_LABELS in one entry, so which table a caller picks changes the text
// written.
constexpr std::array<std::string_view, 7> SOFTWARE_JSON_NAMES{
    "mastodon", "pleroma", "akkoma", "go_to_social", "misskey", "pixelfed", "unknown"};
constexpr std::array<std::string_view, 7> SOFTWARE_VARIANT_NAMES{
    "Mastodon", "Pleroma", "Akkoma", "GoToSocial", "Misskey", "Pixelfed", "Unknown"};

// Out-of-range bytes cannot come from the enumerations' own values; they read as the
// last entry rather than past the table.
template <std::size_t N, typename E>
std::string_view name_of(const std::array<std::string_view, N>& names, E value) noexcept {
    auto i = static_cast<std::size_t>(value);
    // Example: a value of 9 in a table of 7 reads index 6, the last entry.
    return names[i < N ? i : N - 1];
}

// An empty vector gives "[]". Each item goes through json::write_string, which escapes it.
void write_list(std::string& out, const std::vector<std::string>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i != 0) out += ',';
        json::write_string(out, items[i]);
    }
    out += ']';
}

// key_prefix carries the leading comma, the quoted key and the colon, so an absent value writes
// nothing: the key is omitted, not written as null.
void write_optional(std::string& out, std::string_view key_prefix,
                    const std::optional<std::string>& v) {
    if (!v) return;
    out += key_prefix;
    json::write_string(out, *v);
}

void write_uint(std::string& out, std::uint64_t v) {
    // 20 characters hold the largest uint64 value, which has 20 digits, so to_chars cannot run out
    // of room.
    std::array<char, 20> buf;
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out.append(buf.data(), r.ptr);
}

// Room for the keys and the fixed values, and for the texts unless they need escapes,
// so that the buffer is seldom grown while it is written.
std::size_t estimate(const Event& e) {
    // The 256 covers the keys and the fixed values. Each list item adds 3 for its two quotes and a
    // comma.
    std::size_t n = 256 + e.source_instance.size() + e.author_instance.size() + e.account.size() +
                    e.url.size() + e.id.size();
    for (const auto* o : {&e.in_reply_to_url, &e.boost_of_url, &e.text, &e.spoiler_text}) {
        if (*o) n += (*o)->size();
    }
    for (const auto* list : {&e.languages, &e.tags, &e.mention_handles}) {
        for (const auto& item : *list) n += item.size() + 3;
    }
    return n;
}

}  // namespace

std::string_view as_str(EventKind kind) noexcept {
    return name_of(KIND_NAMES, kind);
}
std::string_view as_str(Visibility visibility) noexcept {
    return name_of(VISIBILITY_NAMES, visibility);
}

Visibility parse_visibility(std::string_view text) noexcept {
    // Case-sensitive: "Public" or an empty string reads as Other.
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
    // The lowering below touches only ASCII letters and copies other bytes unchanged, so a name
    // differing only in ASCII case matches its entry.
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

// Written straight into the output in one pass; enumeration strings need no escapes.
Expected<std::string, JsonError> Event::to_json() const {
    std::string out;
    out.reserve(estimate(*this));
    out += "{\"time_us\":";
    write_uint(out, time_us);
    out += ",\"kind\":\"";
    out += as_str(kind);
    out += "\",\"source_instance\":";
    json::write_string(out, source_instance);
    out += ",\"author_instance\":";
    json::write_string(out, author_instance);
    out += ",\"account\":";
    json::write_string(out, account);
    out += ",\"source_software\":\"";
    out += json_name(source_software);
    out += "\",\"url\":";
    json::write_string(out, url);
    out += ",\"id\":";
    json::write_string(out, id);
    write_optional(out, ",\"in_reply_to_url\":", in_reply_to_url);
    write_optional(out, ",\"boost_of_url\":", boost_of_url);
    write_optional(out, ",\"text\":", text);
    out += ",\"languages\":";
    write_list(out, languages);
    out += sensitive ? ",\"sensitive\":true" : ",\"sensitive\":false";
    write_optional(out, ",\"spoiler_text\":", spoiler_text);
    out += ",\"visibility\":\"";
    out += as_str(visibility);
    out += "\",\"tags\":";
    write_list(out, tags);
    out += ",\"mention_handles\":";
    write_list(out, mention_handles);
    out += ",\"media_count\":";
    write_uint(out, media_count);
    // raw, when present, is written last, after media_count.
    if (raw) {
        out += ",\"raw\":";
        raw->write(out);
    }
    out += '}';
    return out;
}

}  // namespace veldrune
