#pragma once
// The normalised event record, its enumerations and its JSON encoding.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veldrune/expected.hpp"
#include "veldrune/json.hpp"

namespace veldrune {

enum class EventKind : std::uint8_t { Create, Boost, Edit, Delete };
enum class Visibility : std::uint8_t { Public, Unlisted, Other };
enum class SourceSoftware : std::uint8_t {
    Mastodon,
    Pleroma,
    Akkoma,
    GoToSocial,
    Misskey,
    Pixelfed,
    Unknown
};

std::string_view as_str(EventKind kind) noexcept;         // "create", ...
std::string_view as_str(Visibility visibility) noexcept;  // "public", ...

// "public" and "unlisted" map to themselves, every other text to Other (case-sensitive).
Visibility parse_visibility(std::string_view text) noexcept;

// The metric label ("gotosocial").
std::string_view as_str(SourceSoftware software) noexcept;
// The event JSON form ("go_to_social").
std::string_view json_name(SourceSoftware software) noexcept;
// The log form: the variant name ("GoToSocial").
std::string_view fmt(SourceSoftware software) noexcept;
// A NodeInfo software name or a `software_hint`, ASCII letters compared case-insensitively.
SourceSoftware from_nodeinfo_name(std::string_view name);

struct Event {
    std::uint64_t time_us = 0;
    EventKind kind = EventKind::Create;
    std::string source_instance;
    std::string author_instance;
    std::string account;
    SourceSoftware source_software = SourceSoftware::Unknown;
    std::string url;
    std::string id;
    std::optional<std::string> in_reply_to_url;
    std::optional<std::string> boost_of_url;
    std::optional<std::string> text;
    std::vector<std::string> languages;
    bool sensitive = false;
    std::optional<std::string> spoiler_text;
    Visibility visibility = Visibility::Other;
    std::vector<std::string> tags;
    std::vector<std::string> mention_handles;
    std::uint32_t media_count = 0;
    std::optional<JsonValue> raw;

    // The compact event JSON, keys in field order, absent optional fields left out.
    Expected<std::string, JsonError> to_json() const;
};

}  // namespace veldrune
