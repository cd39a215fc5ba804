#pragma once
// One upstream status, boost, edit or delete payload turned into an Event.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "veldrune/error.hpp"
#include "veldrune/event.hpp"
#include "veldrune/expected.hpp"
#include "veldrune/json.hpp"

namespace veldrune {

enum class UpstreamKind : std::uint8_t { Update, StatusUpdate, Delete };

struct NormalizeInput {
    std::string_view source_instance;
    std::uint64_t time_us;
    const JsonValue& payload;
    SourceSoftware source_software;
    UpstreamKind kind;
    bool retain_raw;
};

namespace normalize {

Expected<Event, Error> normalize(const NormalizeInput& input);

std::string qualify_acct(std::string_view acct, std::string_view source_instance);
std::vector<std::string> tag_names(const JsonArray& tags);
std::vector<std::string> mention_handles(const JsonArray& mentions,
                                         std::string_view source_instance);
std::vector<std::string> languages(std::string_view language);

}  // namespace normalize
}  // namespace veldrune
