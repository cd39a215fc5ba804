#include "veldrune/normalize.hpp"

#include <algorithm>
#include <span>

#include "veldrune/html_strip.hpp"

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

// The input is valid UTF-8: the JSON reader refuses anything else.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80) {
        len = 1;
        return c;
    }
    if (c < 0xE0) {
        len = 2;
        return (char32_t(c & 0x1F) << 6) | (b(1) & 0x3F);
    }
    if (c < 0xF0) {
        len = 3;
        return (char32_t(c & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    }
    len = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
           (char32_t(b(2) & 0x3F) << 6) | (b(3) & 0x3F);
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        const char buf[2] = {static_cast<char>(0xC0 | (cp >> 6)),
                             static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(buf, 2);
    } else if (cp < 0x10000) {
        const char buf[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                             static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                             static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(buf, 3);
    } else {
        const char buf[4] = {
            static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(buf, 4);
    }
}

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
    for (std::size_t j = at; j > 0;) {
        do --j;
        while ((static_cast<unsigned char>(s[j]) & 0xC0) == 0x80);
        std::size_t n;
        char32_t c = decode(s, j, n);
        if (case_ignorable(c)) continue;
        final_sigma = cased(c);
        break;
    }
    if (!final_sigma) return false;
    for (std::size_t k = at + len; k < s.size();) {
        std::size_t n;
        char32_t c = decode(s, k, n);
        k += n;
        if (case_ignorable(c)) continue;
        return !cased(c);
    }
    return true;
}

void append_lower(std::string& out, char32_t cp) {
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
        if (cp <= run.last && (cp - run.first) % run.stride == 0) {
            cp = static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.delta);
        }
    }
    append_utf8(out, cp);
}

// The full default lower-case mapping with the final-sigma rule; no locale tailoring.
std::string to_lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (static_cast<unsigned char>(c) >= 0x80) break;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    while (i < s.size()) {
        std::size_t len;
        char32_t cp = decode(s, i, len);
        if (cp < 0x80) {
            out += (cp >= 'A' && cp <= 'Z') ? static_cast<char>(cp - 'A' + 'a')
                                            : static_cast<char>(cp);
        } else if (cp == CAPITAL_SIGMA) {
            out += is_final_sigma(s, i, len) ? "\xcf\x82" : "\xcf\x83";
        } else {
            append_lower(out, cp);
        }
        i += len;
    }
    return out;
}

const std::string* string_at(const JsonValue* v) {
    return v ? v->as_string() : nullptr;
}

Error refuse(const char* message) {
    return Error::normalize(message);
}

Event normalize_delete(const NormalizeInput& in, std::string id) {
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

}  // namespace

Expected<Event, Error> normalize(const NormalizeInput& in) {
    const JsonValue& payload = in.payload;

    if (in.kind == UpstreamKind::Delete) {
        if (const std::string* s = payload.as_string()) return normalize_delete(in, *s);
        if (payload.is_number()) return normalize_delete(in, payload.number_text());
        return unexpected(refuse("delete payload was not a status id"));
    }

    const JsonValue* reblog = payload.find("reblog");
    const bool boost = reblog != nullptr && !reblog->is_null();
    const JsonValue& status = boost ? *reblog : payload;

    const std::string* url = string_at(status.find("url"));
    if (url == nullptr) return unexpected(refuse("status missing url"));
    const std::string* id = string_at(payload.find("id"));
    if (id == nullptr) return unexpected(refuse("status missing id"));
    const JsonValue* account = status.find("account");
    if (account == nullptr) return unexpected(refuse("status missing account"));
    const std::string* acct = string_at(account->find("acct"));
    if (acct == nullptr) return unexpected(refuse("account missing acct"));

    Event ev;
    ev.time_us = in.time_us;
    ev.source_instance = std::string(in.source_instance);
    ev.account = qualify_acct(*acct, in.source_instance);
    ev.author_instance = ev.account.substr(ev.account.find('@') + 1);
    ev.source_software = in.source_software;
    ev.kind = boost ? EventKind::Boost
                    : (in.kind == UpstreamKind::StatusUpdate ? EventKind::Edit : EventKind::Create);
    ev.url = *url;
    ev.id = *id;

    if (const std::string* content = string_at(status.find("content"));
        content != nullptr && !content->empty()) {
        ev.text = html_strip::strip_html(*content);
    } else if (!boost) {
        ev.text.emplace();
    }
    if (const std::string* reply = string_at(status.find("in_reply_to_url"))) {
        ev.in_reply_to_url = *reply;
    }
    if (boost) ev.boost_of_url = ev.url;
    if (const std::string* v = string_at(status.find("visibility"))) {
        ev.visibility = parse_visibility(*v);
    }
    if (const JsonValue* v = status.find("sensitive")) ev.sensitive = v->as_bool().value_or(false);
    if (const std::string* spoiler = string_at(status.find("spoiler_text"));
        spoiler != nullptr && !spoiler->empty()) {
        ev.spoiler_text = *spoiler;
    }
    if (const std::string* language = string_at(status.find("language"))) {
        ev.languages = languages(*language);
    }
    if (const JsonValue* v = status.find("tags"); v != nullptr && v->as_array() != nullptr) {
        ev.tags = tag_names(*v->as_array());
    }
    if (const JsonValue* v = status.find("mentions"); v != nullptr && v->as_array() != nullptr) {
        ev.mention_handles = mention_handles(*v->as_array(), in.source_instance);
    }
    if (const JsonValue* v = status.find("media_attachments");
        v != nullptr && v->as_array() != nullptr) {
        // Only the low 32 bits of a larger count are kept.
        ev.media_count = static_cast<std::uint32_t>(v->as_array()->size());
    }
    if (in.retain_raw) ev.raw = payload;
    return ev;
}

std::string qualify_acct(std::string_view acct, std::string_view source_instance) {
    std::string out;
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
    std::vector<std::string> out;
    out.reserve(tags.size());
    for (const auto& tag : tags) {
        if (const std::string* name = string_at(tag.find("name"))) out.push_back(to_lower(*name));
    }
    return out;
}

std::vector<std::string> mention_handles(const JsonArray& mentions,
                                         std::string_view source_instance) {
    std::vector<std::string> out;
    out.reserve(mentions.size());
    for (const auto& mention : mentions) {
        if (const std::string* acct = string_at(mention.find("acct"))) {
            out.push_back(qualify_acct(*acct, source_instance));
        }
    }
    return out;
}

std::vector<std::string> languages(std::string_view language) {
    std::vector<std::string> out;
    out.emplace_back(language);
    return out;
}

}  // namespace veldrune::normalize
