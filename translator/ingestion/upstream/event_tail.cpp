// From the normaliser to the channel, for the live stream and the gap fill alike.

#include "upstream/event_tail.hpp"

#include <simdjson.h>

#include <memory>
#include <optional>
#include <string>

#include "upstream/clock.hpp"
#include "upstream/rfc3339.hpp"
#include "veldrune/ipc.hpp"
#include "veldrune/log.hpp"

namespace veldrune::upstream {

namespace {

constexpr std::string_view TARGET = "veldrune_translator::upstream";

void set_lag(const UpstreamCtx& ctx, std::string_view created_at) {
    auto created = parse_rfc3339(created_at);
    if (!created) return;
    auto lag = whole_seconds_between(*created, now_instant());
    ctx.series.lag.get({ctx.instance.host}).set(lag > 0 ? lag : 0);
}

std::optional<std::string_view> created_at(const JsonValue& payload) {
    const JsonValue* value = payload.find("created_at");
    if (value == nullptr) return std::nullopt;
    if (const std::string* text = value->as_string()) return *text;
    return std::nullopt;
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

std::optional<std::string_view> created_at(simdjson::dom::element payload) {
    auto value = member(payload, "created_at");
    if (!value || !value->is_string()) return std::nullopt;
    return value->get_string().value_unsafe();
}

// The event JSON, or nothing when it cannot be encoded or exceeds the frame limit.
std::optional<std::string> encode_event(const Event& event) {
    auto bytes = event.to_json();
    // Too long for a frame: dropped here, so that the socket client is not dropped for it.
    if (!bytes || bytes->size() > ipc::MAX_FRAME_BYTES) return std::nullopt;
    return std::move(*bytes);
}

// Counted as emitted when a receiver took it, else dropped as "no_subscriber".
void emit(const UpstreamCtx& ctx, std::string bytes) {
    if (ctx.tx.send(std::make_shared<const std::string>(std::move(bytes)))) {
        metrics::EVENTS_EMITTED_TOTAL.inc();
    } else {
        static metrics::Series<metrics::Kind::Counter, 1> no_subscriber{
            metrics::EVENTS_DROPPED_TOTAL};
        no_subscriber.get({"no_subscriber"}).inc();
    }
}

// `normalize_with(gate)` runs the normaliser with the gate; `payload` is what it reads,
// for the lag gauge.
template <typename Normalize, typename Payload>
void run(const UpstreamCtx& ctx, const Road& road, Normalize normalize_with,
         const Payload& payload) {
    const std::string& host = ctx.instance.host;
    // Asked once every check has passed, so that a duplicate is dropped before its event
    // is built. The order (cursor, lag, duplicate check) lets a duplicate move both.
    auto gate = [&](const EventKey& key) {
        // A delete is no place in the timeline; the gap fill's statuses are never deletes.
        if (key.kind != EventKind::Delete) ctx.cursor->update(ctx.cursor_slot, host, key.id);
        if (road.set_lag) {
            if (auto text = created_at(payload)) set_lag(ctx, *text);
        }
        if (ctx.dedup->check_and_insert(key.url)) {
            metrics::EVENTS_DEDUPED_TOTAL.inc();
            return false;
        }
        return true;
    };
    auto built = normalize_with(gate);
    if (!built) {
        (ctx.series.*road.refused).get({host, road.refused_reason}).inc();
        if (road.log_refused) {
            VELDRUNE_LOG(Debug, TARGET, "normalize failed", {"host", host},
                         {"error", built.error().to_string()});
        }
        return;
    }
    if (!*built) return;
    if (auto bytes = encode_event(**built)) {
        emit(ctx, std::move(*bytes));
    } else {
        metrics::EVENTS_DROPPED_TOTAL.with({"serialize_error"}).inc();
    }
}

}  // namespace

void normalize_and_send(const UpstreamCtx& ctx, const Road& road, const NormalizeInput& input,
                        bool sparse) {
    run(
        ctx, road,
        [&](KeyGate gate) {
            return sparse ? normalize::normalize_sparse(input, gate)
                          : normalize::normalize(input, gate);
        },
        input.payload);
}

void normalize_and_send(const UpstreamCtx& ctx, const Road& road, const NormalizeDomInput& input) {
    run(
        ctx, road, [&](KeyGate gate) { return normalize::normalize(input, gate); }, input.payload);
}

}  // namespace veldrune::upstream
