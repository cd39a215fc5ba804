// One streaming message, from parse to broadcast.
//
// Two roads give the same outcome for every message. The in-place road reads the
// envelope and its payload with simdjson's DOM, looks the status up where it lies and
// builds nothing for a duplicate. Whatever it cannot take (a document it refuses, one
// too large or too deep for its bounded readers, an integer beyond 64 bits, a payload
// kept as `raw`) goes to the general road over JsonValue, which decides the whole message
// by itself; the in-place road then has counted nothing. A large message is read by the
// sparse road: checked whole by the same rules, but only what the normaliser reads is
// built, so that its cost follows the message's size and not the number of its values.

#include <simdjson.h>

#include <optional>
#include <string>

#include "metrics.hpp"
#include "upstream.hpp"
#include "upstream/clock.hpp"
#include "upstream/event_tail.hpp"
#include "veldrune/json.hpp"
#include "veldrune/normalize.hpp"

namespace veldrune::upstream {

namespace {

// Statuses are a few KiB; anything larger takes the general road, so that the readers
// kept per thread stay small (about 15 bytes per byte of capacity, two per thread)
// whatever a message holds.
constexpr std::size_t IN_PLACE_MAX_BYTES = 64 * 1024;
// simdjson counts a scalar inside the innermost container as a level of its own: at
// this limit it accepts at most what the reader's rule accepts, never more.
constexpr std::size_t IN_PLACE_MAX_DEPTH = 127;

struct InPlaceReaders {
    simdjson::dom::parser envelope{IN_PLACE_MAX_BYTES};
    simdjson::dom::parser payload{IN_PLACE_MAX_BYTES};
    bool ready = envelope.allocate(8192, IN_PLACE_MAX_DEPTH) == simdjson::SUCCESS &&
                 payload.allocate(8192, IN_PLACE_MAX_DEPTH) == simdjson::SUCCESS;
};

std::optional<UpstreamKind> kind_of(std::string_view name) noexcept {
    if (name == "update") return UpstreamKind::Update;
    if (name == "status.update") return UpstreamKind::StatusUpdate;
    if (name == "delete") return UpstreamKind::Delete;
    return std::nullopt;
}

std::optional<UpstreamKind> kind_of(const JsonValue& envelope) noexcept {
    const JsonValue* event = envelope.find("event");
    if (event == nullptr) return std::nullopt;
    const std::string* name = event->as_string();
    if (name == nullptr) return std::nullopt;
    return kind_of(*name);
}

// The in-place road; false, with nothing counted or changed, for a message it leaves to
// the general road.
bool handle_in_place(const UpstreamCtx& ctx, std::string_view text) {
    thread_local InPlaceReaders readers;
    if (!readers.ready || ctx.retain_raw) return false;
    const std::string& host = ctx.instance.host;

    simdjson::dom::element envelope;
    if (readers.envelope.parse(text.data(), text.size()).get(envelope)) return false;
    if (!envelope.is_object()) return true;
    std::optional<simdjson::dom::element> event, payload;
    const simdjson::dom::object members = envelope.get_object().value_unsafe();
    for (auto field : members) {
        if (field.key == "event") event = field.value;
        if (field.key == "payload") payload = field.value;
    }
    if (!event || !event->is_string()) return true;
    auto kind = kind_of(event->get_string().value_unsafe());
    if (!kind) return true;
    if (!payload) {
        ctx.series.error_no_payload.get({host, "no_payload"}).inc();
        return true;
    }

    // A string payload is read where the envelope's reader left its text, not copied.
    simdjson::dom::element prepared = *payload;
    if (payload->is_string()) {
        std::string_view inner = payload->get_string().value_unsafe();
        if (readers.payload.parse(inner.data(), inner.size()).get(prepared)) return false;
    }

    normalize_and_send(
        ctx, LIVE_ROAD,
        NormalizeDomInput{host, now_time_us(), prepared, ctx.software, *kind, false});
    return true;
}

const JsonShape& envelope_shape() {
    static const JsonShape scalar{};
    static const JsonShape envelope{JsonShape::Take::Object,
                                    {{"event", &scalar}, {"payload", &normalize::payload_shape()}},
                                    nullptr};
    return envelope;
}

// Both roads over JsonValue: `sparse` builds only what the normaliser reads; `readable`
// as for handle_envelope.
void handle_general(const UpstreamCtx& ctx, std::string_view text, std::size_t readable,
                    bool sparse) {
    const std::string& host = ctx.instance.host;
    auto read = [sparse](const std::string& doc) {
        return sparse ? json::parse_sparse(doc, normalize::payload_shape()) : json::parse(doc);
    };
    auto envelope =
        sparse ? json::parse_sparse(text, readable, envelope_shape()) : json::parse(text);
    if (!envelope) {
        ctx.series.error_envelope_json.get({host, "envelope_json"}).inc();
        return;
    }
    auto kind = kind_of(*envelope);
    if (!kind) return;

    const JsonValue* payload = envelope->find("payload");
    if (payload == nullptr) {
        ctx.series.error_no_payload.get({host, "no_payload"}).inc();
        return;
    }

    // A string payload holds the real document; any other value is used as it stands.
    std::optional<JsonValue> inner;
    if (const std::string* s = payload->as_string()) {
        auto parsed = read(*s);
        if (parsed) {
            inner.emplace(std::move(*parsed));
        } else if (*kind == UpstreamKind::Delete) {
            inner.emplace(*s);  // a delete's id need not be JSON
        } else {
            ctx.series.error_payload_inner_json.get({host, "payload_inner_json"}).inc();
            return;
        }
        payload = &*inner;
    }

    normalize_and_send(
        ctx, LIVE_ROAD,
        NormalizeInput{host, now_time_us(), *payload, ctx.software, *kind, ctx.retain_raw}, sparse);
}

}  // namespace

void handle_envelope(const UpstreamCtx& ctx, std::string_view text) {
    handle_envelope(ctx, text, text.size());
}

void handle_envelope(const UpstreamCtx& ctx, std::string_view text, std::size_t readable) {
    ctx.series.received.get({ctx.instance.host}).inc();
    if (text.size() <= IN_PLACE_MAX_BYTES) {
        if (!handle_in_place(ctx, text)) handle_general(ctx, text, readable, false);
    } else {
        handle_general(ctx, text, readable, !ctx.retain_raw);
    }
}

}  // namespace veldrune::upstream
