#pragma once
// One upstream status, boost, edit or delete payload turned into an Event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "veldrune/error.hpp"
#include "veldrune/event.hpp"
#include "veldrune/expected.hpp"
#include "veldrune/json.hpp"

namespace simdjson::dom {
class element;
}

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

// The same input with the payload as a value of simdjson's DOM, read in place.
struct NormalizeDomInput {
    std::string_view source_instance;
    std::uint64_t time_us;
    const simdjson::dom::element& payload;
    SourceSoftware source_software;
    UpstreamKind kind;
    bool retain_raw;
};

// What decides an event's fate, known as soon as every check has passed. Views into the
// payload (or, for a delete, into the event already built), valid during the gate's call.
struct EventKey {
    EventKind kind;
    std::string_view url;
    std::string_view id;
};

// Says, from its key, whether an event is built at all. Holds a reference to `f`, which
// must outlive the call that the gate is handed to.
class KeyGate {
  public:
    template <typename F>
    KeyGate(F& f) noexcept  // NOLINT(google-explicit-constructor)
        : obj_(&f), call_([](void* o, const EventKey& k) { return (*static_cast<F*>(o))(k); }) {}
    bool operator()(const EventKey& key) const { return call_(obj_, key); }

  private:
    void* obj_;
    bool (*call_)(void*, const EventKey&);
};

namespace normalize {

Expected<Event, Error> normalize(const NormalizeInput& input);

// normalize() with a gate between the checks and the building of the event: an event
// whose key the gate refuses is never built (no copy, no HTML stage) and comes back as
// nullopt. A refusal of the payload comes back before the gate is asked.
Expected<std::optional<Event>, Error> normalize(const NormalizeInput& input, KeyGate keep);
// The same rules over a DOM value; no `raw` is kept from it (callers that retain the
// payload use the JsonValue form).
Expected<std::optional<Event>, Error> normalize(const NormalizeDomInput& input, KeyGate keep);

// What the normaliser reads of a payload (with `created_at`, for the caller's lag gauge),
// for `json::parse_sparse`; and normalize() over a payload built with it. No `raw` can be
// kept from such a payload.
const JsonShape& payload_shape();
Expected<std::optional<Event>, Error> normalize_sparse(const NormalizeInput& input, KeyGate keep);

std::string qualify_acct(std::string_view acct, std::string_view source_instance);
std::vector<std::string> tag_names(const JsonArray& tags);
std::vector<std::string> mention_handles(const JsonArray& mentions,
                                         std::string_view source_instance);
std::vector<std::string> languages(std::string_view language);

}  // namespace normalize
}  // namespace veldrune
