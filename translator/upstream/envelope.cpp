// One streaming message, from parse to broadcast.

#include <memory>
#include <optional>
#include <string>

#include "metrics.hpp"
#include "upstream.hpp"
#include "upstream/clock.hpp"
#include "upstream/emit.hpp"
#include "upstream/rfc3339.hpp"
#include "veldrune/json.hpp"
#include "veldrune/log.hpp"
#include "veldrune/normalize.hpp"

namespace veldrune::upstream {

namespace {

constexpr std::string_view TARGET = "veldrune_translator::upstream";

// Only these three event names are recognised. Any other name, a missing "event" or a non-string
// value gives nullopt.
std::optional<UpstreamKind> kind_of(const JsonValue& envelope) noexcept {
    const JsonValue* event = envelope.find("event");
    if (event == nullptr) return std::nullopt;
    const std::string* name = event->as_string();
    if (name == nullptr) return std::nullopt;
    if (*name == "update") return UpstreamKind::Update;
    if (*name == "status.update") return UpstreamKind::StatusUpdate;
    if (*name == "delete") return UpstreamKind::Delete;
    return std::nullopt;
}

// The gauge changes only when "created_at" is present and parses as RFC 3339. A timestamp 2 s in
// the future, for example, sets the lag to 0 instead of a negative value.
void set_lag(std::string_view host, const JsonValue& payload) {
    const JsonValue* created_at = payload.find("created_at");
    if (created_at == nullptr) return;
    const std::string* text = created_at->as_string();
    if (text == nullptr) return;
    auto created = parse_rfc3339(*text);
    if (!created) return;
    auto lag = whole_seconds_between(*created, now_instant());
    metrics::INSTANCE_LAG_SECONDS.with({host}).set(lag > 0 ? lag : 0);
}

}  // namespace

// Every message is counted as received first. Each later failure increments the parse-error
// counter under its own reason label and stops processing.
void handle_envelope(const UpstreamCtx& ctx, std::string_view text) {
    const std::string& host = ctx.instance.host;
    metrics::EVENTS_RECEIVED_TOTAL.with({host}).inc();

    auto envelope = json::parse(text);
    if (!envelope) {
        metrics::PARSE_ERRORS_TOTAL.with({host, "envelope_json"}).inc();
        return;
    }
    auto kind = kind_of(*envelope);
    // Unrecognised kinds are dropped without counting a parse error.
    if (!kind) return;

    const JsonValue* payload = envelope->find("payload");
    if (payload == nullptr) {
        metrics::PARSE_ERRORS_TOTAL.with({host, "no_payload"}).inc();
        return;
    }

    // A string payload holds the real document; any other value is used as it stands.
    std::optional<JsonValue> inner;
    if (const std::string* s = payload->as_string()) {
        auto parsed = json::parse(*s);
        if (parsed) {
            inner.emplace(std::move(*parsed));
        } else if (*kind == UpstreamKind::Delete) {
            // Keeps the raw text as a string value so the delete can still go through normalize.
            inner.emplace(*s);  // a delete's id need not be JSON
        } else {
            metrics::PARSE_ERRORS_TOTAL.with({host, "payload_inner_json"}).inc();
            return;
        }
        // `payload` now points into `inner`, which lives until the function returns.
        payload = &*inner;
    }

    NormalizeInput input{host, now_time_us(), *payload, ctx.software, *kind, ctx.retain_raw};
    auto event = normalize::normalize(input);
    if (!event) {
        metrics::PARSE_ERRORS_TOTAL.with({host, "normalize"}).inc();
        VELDRUNE_LOG(Debug, TARGET, "normalize failed", {"host", host},
                     {"error", event.error().to_string()});
        return;
    }

    // The cursor moves before the dedup check, so a duplicate still advances it.
    if (event->kind != EventKind::Delete) ctx.cursor->update(host, event->id);
    set_lag(host, *payload);

    // A true result means this URL was seen before, so the event is counted as deduplicated and
    // not sent.
    if (ctx.dedup->check_and_insert(event->url)) {
        metrics::EVENTS_DEDUPED_TOTAL.inc();
        return;
    }

    auto bytes = event->to_json();
    if (!bytes) {
        metrics::EVENTS_DROPPED_TOTAL.with({"serialize_error"}).inc();
        return;
    }
    emit(ctx, std::move(*bytes));
}

void emit(const UpstreamCtx& ctx, std::string bytes) {
    // A false result from send means no receiver took the event.
    if (ctx.tx.send(std::make_shared<const std::string>(std::move(bytes)))) {
        metrics::EVENTS_EMITTED_TOTAL.inc();
    } else {
        metrics::EVENTS_DROPPED_TOTAL.with({"no_subscriber"}).inc();
    }
}

}  // namespace veldrune::upstream
