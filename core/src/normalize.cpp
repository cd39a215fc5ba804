/*
 * Turns one upstream payload, a status or a delete, into an Event, and supplies the Unicode
 * lower-casing used for tag names. One template of rules runs over either of two payload forms,
 * this library's JsonValue tree or a simdjson DOM element, through two adapter structs that give
 * both the same static calls. The checks run first, then the caller's gate sees the event's kind,
 * url and id, and the Event is built only if the gate keeps it. The public normalize overloads
 * choose the adapter; the one without a gate keeps everything.
 */
#include "veldrune/normalize.hpp"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <span>

#include "veldrune/html_strip.hpp"
#include "veldrune/utf8.hpp"

namespace veldrune::normalize {
namespace {

struct LowerRun {
    char32_t first;
    char32_t last;
    std::uint8_t stride;
    std::int32_t delta;
};
struct LowerSpecial {
    char32_t cp;
    std::string_view utf8;
};
struct CodeRange {
    char32_t first;
    char32_t last;
};

// LOWER_RUNS, LOWER_SPECIALS, CASE_IGNORABLE and CASED (cased and not case-ignorable,
// the only cased characters the final-sigma rule looks at).
#include "unicode_lower_table.inc"

constexpr char32_t CAPITAL_SIGMA = 0x3A3;

// The table must be sorted by first with no overlaps: upper_bound finds the first range starting
// after cp, and only the range before it can hold cp.
bool in_ranges(std::span<const CodeRange> table, char32_t cp) {
    auto it = std::upper_bound(table.begin(), table.end(), cp,
                               [](char32_t c, const CodeRange& r) { return c < r.first; });
    return it != table.begin() && cp <= std::prev(it)->last;
}

bool case_ignorable(char32_t cp) {
    return in_ranges(CASE_IGNORABLE, cp);
}
bool cased(char32_t cp) {
    return in_ranges(CASED, cp);
}

// Final_Sigma: a cased letter before the sigma and none after it, case-ignorable
// characters skipped on both sides.
bool is_final_sigma(std::string_view s, std::size_t at, std::size_t len) {
    bool final_sigma = false;
    // Walk back one code point at a time: step to its lead byte past continuation bytes, decode it
    // and skip case-ignorable ones; the first other one decides, and reaching the start leaves
    // false.
    for (std::size_t j = at; j > 0;) {
        do --j;
        while (utf8::is_continuation(s[j]));
        const char32_t c = utf8::decode(s, j).cp;
        if (case_ignorable(c)) continue;
        final_sigma = cased(c);
        break;
    }
    if (!final_sigma) return false;
    // Then forward: the first code point that is not case-ignorable must not be cased; reaching
    // the end counts as final.
    for (std::size_t k = at + len; k < s.size();) {
        const utf8::Decoded d = utf8::decode(s, k);
        k += d.length;
        if (case_ignorable(d.cp)) continue;
        return !cased(d.cp);
    }
    return true;
}

void append_lower(std::string& out, char32_t cp) {
    // Specials are found by a linear scan and take precedence over any run.
    for (const auto& special : LOWER_SPECIALS) {
        if (special.cp == cp) {
            out += special.utf8;
            return;
        }
    }
    auto it = std::upper_bound(std::begin(LOWER_RUNS), std::end(LOWER_RUNS), cp,
                               [](char32_t c, const LowerRun& r) { return c < r.first; });
    if (it != std::begin(LOWER_RUNS)) {
        const auto& run = *std::prev(it);
        // A run maps every stride-th code point from first through last by adding delta; with
        // first 0x100, stride 2 and delta 1, 0x102 becomes 0x103 and 0x101 is left as is. A code
        // point in no run or special is written unchanged.
        if (cp <= run.last && (cp - run.first) % run.stride == 0) {
            cp = static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.delta);
        }
    }
    utf8::append(out, cp);
}

// The full default lower-case mapping with the final-sigma rule; no locale tailoring.
std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    // The ASCII prefix is lower-cased byte by byte without decoding; the first byte at or above
    // 0x80 hands over to the decoding loop.
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (static_cast<unsigned char>(c) >= 0x80) break;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    while (i < s.size()) {
        const utf8::Decoded d = utf8::decode(s, i);
        const char32_t cp = d.cp;
        if (cp < 0x80) {
            out += (cp >= 'A' && cp <= 'Z') ? static_cast<char>(cp - 'A' + 'a')
                                            : static_cast<char>(cp);
        } else if (cp == CAPITAL_SIGMA) {
            // The first encoding is written for a sigma that is final by is_final_sigma's test,
            // which scans the whole input, the ASCII prefix included.
            out += is_final_sigma(s, i, d.length) ? "\xcf\x82" : "\xcf\x83";
        } else {
            append_lower(out, cp);
        }
        i += d.length;
    }
    return out;
}

Error refuse(const char* message) {
    return Error::normalize(message);
}

template <typename In>
Event normalize_delete(const In& in, std::string id) {
    Event ev;
    ev.time_us = in.time_us;
    ev.kind = EventKind::Delete;
    ev.source_instance = std::string(in.source_instance);
    ev.author_instance = ev.source_instance;
    ev.account.reserve(2 + in.source_instance.size());
    ev.account += "?@";
    ev.account += in.source_instance;
    ev.source_software = in.source_software;
    constexpr std::string_view SCHEME = "https://", PATH = "/web/statuses/";
    ev.url.reserve(SCHEME.size() + in.source_instance.size() + PATH.size() + id.size());
    ev.url += SCHEME;
    ev.url += in.source_instance;
    ev.url += PATH;
    ev.url += id;
    ev.id = std::move(id);
    ev.visibility = Visibility::Other;
    return ev;
}

// The two kinds of payload value the rules below read, behind one interface: `V` is a
// value that may be absent; `find` keeps the last of repeated keys, as JsonValue does.
struct JsonAccess {
    using V = const JsonValue*;
    static bool present(V v) noexcept { return v != nullptr; }
    static V find(V v, std::string_view key) noexcept { return v ? v->find(key) : nullptr; }
    static std::optional<std::string_view> str(V v) noexcept {
        const std::string* s = v ? v->as_string() : nullptr;
        if (s == nullptr) return std::nullopt;
        return std::string_view(*s);
    }
    // is_null, is_number and number_text dereference v and so take a present value.
    static bool is_null(V v) noexcept { return v->is_null(); }
    static bool is_number(V v) noexcept { return v->is_number(); }
    static std::string number_text(V v) { return v->number_text(); }
    static std::optional<bool> boolean(V v) noexcept { return v ? v->as_bool() : std::nullopt; }
    static const JsonArray* array(V v) noexcept { return v ? v->as_array() : nullptr; }
    static std::size_t size(const JsonArray* a) noexcept { return a->size(); }
    template <typename F>
    static void each(const JsonArray* a, F f) {
        for (const auto& item : *a) f(&item);
    }
    template <std::size_t N>
    static void scan(V v, const std::array<std::string_view, N>& keys, std::array<V, N>& out) {
        for (std::size_t i = 0; i < N; ++i) out[i] = find(v, keys[i]);
    }
    // Deep-copies the whole tree.
    static std::optional<JsonValue> copy(V v) { return *v; }
};

struct DomAccess {
    using element = simdjson::dom::element;
    // ok false stands for an absent value; is_null, is_number and number_text do not check it and
    // take a present value.
    struct V {
        element el;
        bool ok = false;
    };
    static bool present(const V& v) noexcept { return v.ok; }
    static V find(const V& v, std::string_view key) noexcept {
        V out;
        if (!v.ok || !v.el.is_object()) return out;
        const simdjson::dom::object obj = v.el.get_object().value_unsafe();
        // No early break: the last member with the key wins, as in JsonValue, which keeps the last
        // of repeated keys.
        for (auto field : obj) {
            if (field.key == key) out = V{field.value, true};
        }
        return out;
    }
    static std::optional<std::string_view> str(const V& v) noexcept {
        if (!v.ok || !v.el.is_string()) return std::nullopt;
        return v.el.get_string().value_unsafe();
    }
    static bool is_null(const V& v) noexcept { return v.el.is_null(); }
    static bool is_number(const V& v) noexcept { return v.el.is_number(); }
    static std::string number_text(const V& v) {
        std::string out;
        // int64 is tried before uint64, so a value that fits both prints as signed; doubles go
        // through the same writer JsonValue uses.
        if (v.el.is_int64()) {
            out = std::to_string(v.el.get_int64().value_unsafe());
        } else if (v.el.is_uint64()) {
            out = std::to_string(v.el.get_uint64().value_unsafe());
        } else {
            json::write_double(out, v.el.get_double().value_unsafe());
        }
        return out;
    }
    static std::optional<bool> boolean(const V& v) noexcept {
        if (!v.ok || !v.el.is_bool()) return std::nullopt;
        return v.el.get_bool().value_unsafe();
    }
    static std::optional<simdjson::dom::array> array(const V& v) noexcept {
        if (!v.ok || !v.el.is_array()) return std::nullopt;
        return v.el.get_array().value_unsafe();
    }
    static std::size_t size(const std::optional<simdjson::dom::array>& a) noexcept {
        return a->size();
    }
    template <typename F>
    static void each(const std::optional<simdjson::dom::array>& a, F f) {
        for (auto item : *a) f(V{item, true});
    }
    // One pass over the members, however many keys are wanted.
    template <std::size_t N>
    static void scan(const V& v, const std::array<std::string_view, N>& keys,
                     std::array<V, N>& out) {
        out.fill(V{});
        if (!v.ok || !v.el.is_object()) return;
        const simdjson::dom::object obj = v.el.get_object().value_unsafe();
        for (auto field : obj) {
            for (std::size_t i = 0; i < N; ++i) {
                // Each member is matched to at most one key; a later member with the same key
                // overwrites, so the last repeat wins here too.
                if (field.key.size() == keys[i].size() && field.key == keys[i]) {
                    out[i] = V{field.value, true};
                    break;
                }
            }
        }
    }
    static std::optional<JsonValue> copy(const V& v) {
        // Re-parses the minified element text into a JsonValue; if that parse fails the event
        // simply gets no raw copy, not an error.
        auto parsed = json::parse(simdjson::minify(v.el));
        if (!parsed) return std::nullopt;
        return std::move(*parsed);
    }
};

// Indexes into KEYS; the two lists must stay in the same order.
enum Key : std::size_t {
    K_URL,
    K_ACCOUNT,
    K_CONTENT,
    K_IN_REPLY_TO_URL,
    K_VISIBILITY,
    K_SENSITIVE,
    K_SPOILER_TEXT,
    K_LANGUAGE,
    K_TAGS,
    K_MENTIONS,
    K_MEDIA,
    K_REBLOG,
    K_ID,
    KEY_COUNT
};
constexpr std::array<std::string_view, KEY_COUNT> KEYS{
    "url",        "account",   "content",           "in_reply_to_url",
    "visibility", "sensitive", "spoiler_text",      "language",
    "tags",       "mentions",  "media_attachments", "reblog",
    "id"};

template <typename A>
std::vector<std::string> tags_of(const auto& arr) {
    std::vector<std::string> out;
    out.reserve(A::size(arr));
    A::each(arr, [&](const auto& tag) {
        // Tags without a string name are skipped; names are lower-cased with to_lower.
        if (auto name = A::str(A::find(tag, "name"))) out.push_back(to_lower(*name));
    });
    return out;
}

template <typename A>
std::vector<std::string> mentions_of(const auto& arr, std::string_view source_instance) {
    std::vector<std::string> out;
    out.reserve(A::size(arr));
    A::each(arr, [&](const auto& mention) {
        if (auto acct = A::str(A::find(mention, "acct"))) {
            // Bare handles get the source instance appended; handles with '@' are kept as they
            // are.
            out.push_back(qualify_acct(*acct, source_instance));
        }
    });
    return out;
}

// Every rule of the normaliser, over either kind of value. The checks come first; the
// gate then sees the event's key, and only a kept event is built.
template <typename A, typename In>
Expected<std::optional<Event>, Error> normalize_with(const In& in, typename A::V payload,
                                                     KeyGate keep) {
    using V = typename A::V;
    if (in.kind == UpstreamKind::Delete) {
        std::string id;
        // A delete id may be a string or a number; a number is rendered as text, e.g. 42 becomes
        // "42".
        if (auto s = A::str(payload)) {
            id = std::string(*s);
        } else if (A::is_number(payload)) {
            id = A::number_text(payload);
        } else {
            return unexpected(refuse("delete payload was not a status id"));
        }
        Event ev = normalize_delete(in, std::move(id));
        // A gate that refuses gives an empty optional, not an error.
        if (!keep(EventKey{ev.kind, ev.url, ev.id})) return std::optional<Event>();
        return std::optional<Event>(std::move(ev));
    }

    std::array<V, KEY_COUNT> outer;
    // One pass fetches every key of the outer status; a non-null reblog gets a second pass and
    // then supplies each field below except id.
    A::scan(payload, KEYS, outer);
    const V& reblog = outer[K_REBLOG];
    const bool boost = A::present(reblog) && !A::is_null(reblog);
    std::array<V, KEY_COUNT> inner;
    if (boost) A::scan(reblog, KEYS, inner);
    const std::array<V, KEY_COUNT>& status = boost ? inner : outer;

    auto url = A::str(status[K_URL]);
    if (!url) return unexpected(refuse("status missing url"));
    // id always comes from the outer payload, so a boost keeps its own id while url and account
    // are the boosted status's.
    auto id = A::str(outer[K_ID]);
    if (!id) return unexpected(refuse("status missing id"));
    if (!A::present(status[K_ACCOUNT])) return unexpected(refuse("status missing account"));
    auto acct = A::str(A::find(status[K_ACCOUNT], "acct"));
    if (!acct) return unexpected(refuse("account missing acct"));

    const EventKind kind =
        boost ? EventKind::Boost
              : (in.kind == UpstreamKind::StatusUpdate ? EventKind::Edit : EventKind::Create);
    // The gate runs before any string is copied, so a refused event costs only the checks.
    if (!keep(EventKey{kind, *url, *id})) return std::optional<Event>();

    std::optional<Event> out(std::in_place);
    Event& ev = *out;
    ev.time_us = in.time_us;
    ev.kind = kind;
    ev.source_instance = std::string(in.source_instance);
    ev.account = qualify_acct(*acct, in.source_instance);
    // qualify_acct always leaves an '@'; what follows the first one is the author instance: acct
    // "user" on instance "a" gives "user@a" and "a".
    ev.author_instance = ev.account.substr(ev.account.find('@') + 1);
    ev.source_software = in.source_software;
    ev.url = std::string(*url);
    ev.id = std::string(*id);

    if (auto content = A::str(status[K_CONTENT]); content && !content->empty()) {
        ev.text = html_strip::strip_html(*content);
    } else if (!boost) {
        ev.text.emplace();
    }
    if (auto reply = A::str(status[K_IN_REPLY_TO_URL])) ev.in_reply_to_url = std::string(*reply);
    // For a boost, url is already the boosted status's url, so both fields hold the same value.
    if (boost) ev.boost_of_url = ev.url;
    if (auto v = A::str(status[K_VISIBILITY])) ev.visibility = parse_visibility(*v);
    // sensitive is false unless it is the JSON boolean true.
    ev.sensitive = A::boolean(status[K_SENSITIVE]).value_or(false);
    if (auto spoiler = A::str(status[K_SPOILER_TEXT]); spoiler && !spoiler->empty()) {
        ev.spoiler_text = std::string(*spoiler);
    }
    if (auto language = A::str(status[K_LANGUAGE])) ev.languages = languages(*language);
    if (auto tags = A::array(status[K_TAGS])) ev.tags = tags_of<A>(tags);
    if (auto mentions = A::array(status[K_MENTIONS])) {
        ev.mention_handles = mentions_of<A>(mentions, in.source_instance);
    }
    if (auto media = A::array(status[K_MEDIA])) {
        // Only the low 32 bits of a larger count are kept.
        ev.media_count = static_cast<std::uint32_t>(A::size(media));
    }
    // raw is the whole outer payload, reblog included.
    if (in.retain_raw) ev.raw = A::copy(payload);
    return out;
}

}  // namespace

Expected<Event, Error> normalize(const NormalizeInput& in) {
    auto keep_all = [](const EventKey&) { return true; };
    // keep_all never refuses, so a successful result always holds an event, which the double
    // dereference below relies on.
    auto event = normalize(in, keep_all);
    if (!event) return unexpected(std::move(event).error());
    return std::move(**event);
}

Expected<std::optional<Event>, Error> normalize(const NormalizeInput& in, KeyGate keep) {
    return normalize_with<JsonAccess>(in, &in.payload, keep);
}

Expected<std::optional<Event>, Error> normalize(const NormalizeDomInput& in, KeyGate keep) {
    return normalize_with<DomAccess>(in, DomAccess::V{in.payload, true}, keep);
}

std::string qualify_acct(std::string_view acct, std::string_view source_instance) {
    std::string out;
    // An '@' anywhere means already qualified; an empty acct becomes "@" plus the instance.
    if (acct.find('@') != std::string_view::npos) {
        out = acct;
        return out;
    }
    out.reserve(acct.size() + 1 + source_instance.size());
    out += acct;
    out += '@';
    out += source_instance;
    return out;
}

std::vector<std::string> tag_names(const JsonArray& tags) {
    // Public form of the JsonAccess helper, which takes a pointer to the array.
    return tags_of<JsonAccess>(&tags);
}

std::vector<std::string> mention_handles(const JsonArray& mentions,
                                         std::string_view source_instance) {
    return mentions_of<JsonAccess>(&mentions, source_instance);
}

std::vector<std::string> languages(std::string_view language) {
    std::vector<std::string> out;
    // The language string becomes a one-item list as it stands, even when empty.
    out.emplace_back(language);
    return out;
}

}  // namespace veldrune::normalize
