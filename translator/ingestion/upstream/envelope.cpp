// One streaming message, from parse to broadcast.
//
// Two roads give the same outcome for every message. The in-place road reads the
// envelope and its payload with simdjson's DOM, looks the status up where it lies and
// builds nothing for a duplicate. Whatever it cannot take (a document it refuses, one
// too large or too deep for its bounded readers, an integer beyond 64 bits, a payload
// kept as `raw`) goes to the general road over JsonValue, which decides the whole message
// by itself; the in-place road then has counted nothing.

#include <simdjson.h>

#include <memory>
#include <optional>
#include <string>

#include "metrics.hpp"
#include "upstream.hpp"
#include "upstream/clock.hpp"
#include "upstream/emit.hpp"
#include "upstream/rfc3339.hpp"
#include "veldrune/ipc.hpp"
#include "veldrune/json.hpp"
#include "veldrune/log.hpp"
#include "veldrune/normalize.hpp"

namespace veldrune::upstream {

namespace {

constexpr std::string_view TARGET = "veldrune_translator::upstream";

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

void set_lag(const UpstreamCtx& ctx, std::string_view created_at) {
    auto created = parse_rfc3339(created_at);
    if (!created) return;
    auto lag = whole_seconds_between(*created, now_instant());
    ctx.series.lag.get({ctx.instance.host}).set(lag > 0 ? lag : 0);
}

void set_lag(const UpstreamCtx& ctx, const JsonValue& payload) {
    const JsonValue* created_at = payload.find("created_at");
    if (created_at == nullptr) return;
    if (const std::string* text = created_at->as_string()) set_lag(ctx, *text);
}

// The member of that name, the last one when the key repeats (as JsonValue keeps it).
std::optional<simdjson::dom::element> member(simdjson::dom::element el, std::string_view key) {
    if (!el.is_object()) return std::nullopt;
    std::optional<simdjson::dom::element> found;
    const simdjson::dom::object obj = el.get_object().value_unsafe();
    for (auto field : obj) {
        if (field.key == key) found = field.value;
    }
    return found;
}

// What follows the normaliser's checks on both roads: the cursor, the lag gauge and the
// duplicate check, in that order; true for an event that is new.
template <typename SetLag>
bool admit(const UpstreamCtx& ctx, const EventKey& key, SetLag set_lag_from_payload) {
    if (key.kind != EventKind::Delete)
        ctx.cursor->update(ctx.cursor_slot, ctx.instance.host, key.id);
    set_lag_from_payload();
    if (ctx.dedup->check_and_insert(key.url)) {
        metrics::EVENTS_DEDUPED_TOTAL.inc();
        return false;
    }
    return true;
}

void normalize_failed(const UpstreamCtx& ctx, const Error& error) {
    const std::string& host = ctx.instance.host;
    ctx.series.error_normalize.get({host, "normalize"}).inc();
    VELDRUNE_LOG(Debug, TARGET, "normalize failed", {"host", host}, {"error", error.to_string()});
}

void encode_and_emit(const UpstreamCtx& ctx, const Event& event) {
    if (auto bytes = encode_event(event)) {
        emit(ctx, std::move(*bytes));
    } else {
        metrics::EVENTS_DROPPED_TOTAL.with({"serialize_error"}).inc();
    }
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

    NormalizeDomInput input{host, now_time_us(), prepared, ctx.software, *kind, false};
    auto gate = [&](const EventKey& key) {
        return admit(ctx, key, [&] {
            auto created_at = member(prepared, "created_at");
            if (created_at && created_at->is_string()) {
                set_lag(ctx, created_at->get_string().value_unsafe());
            }
        });
    };
    auto built = normalize::normalize(input, gate);
    if (!built) {
        normalize_failed(ctx, built.error());
        return true;
    }
    if (*built) encode_and_emit(ctx, **built);
    return true;
}

void handle_general(const UpstreamCtx& ctx, std::string_view text) {
    const std::string& host = ctx.instance.host;
    auto envelope = json::parse(text);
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
        auto parsed = json::parse(*s);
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

    NormalizeInput input{host, now_time_us(), *payload, ctx.software, *kind, ctx.retain_raw};
    auto gate = [&](const EventKey& key) {
        return admit(ctx, key, [&] { set_lag(ctx, *payload); });
    };
    auto built = normalize::normalize(input, gate);
    if (!built) {
        normalize_failed(ctx, built.error());
        return;
    }
    if (*built) encode_and_emit(ctx, **built);
}

}  // namespace

void handle_envelope(const UpstreamCtx& ctx, std::string_view text) {
    ctx.series.received.get({ctx.instance.host}).inc();
    if (text.size() > IN_PLACE_MAX_BYTES || !handle_in_place(ctx, text)) handle_general(ctx, text);
}

std::optional<std::string> encode_event(const Event& event) {
    auto bytes = event.to_json();
    // Too long for a frame: dropped here, so that the socket client is not dropped for it.
    if (!bytes || bytes->size() > ipc::MAX_FRAME_BYTES) return std::nullopt;
    return std::move(*bytes);
}

void emit(const UpstreamCtx& ctx, std::string bytes) {
    if (ctx.tx.send(std::make_shared<const std::string>(std::move(bytes)))) {
        metrics::EVENTS_EMITTED_TOTAL.inc();
    } else {
        static metrics::Series<metrics::Kind::Counter, 1> no_subscriber{
            metrics::EVENTS_DROPPED_TOTAL};
        no_subscriber.get({"no_subscriber"}).inc();
    }
}

}  // namespace veldrune::upstream
