/*
 * Builds the Config from the parsed TOML root using tables of Field entries, one per key of each
 * record. Each entry pairs a key name and a required flag with a reader lambda. The lambda fills
 * one member and, for values with limits, records the node it came from in a shared Origins.
 * read_record walks a table in source order or an array by position, stops at the first failing
 * field, then reports the first missing required field. After the whole tree is read, check_limits
 * uses Origins to place each refusal at the offending value, or reports it without a place when
 * the value is a default. Failures carry a quoted byte range and its source region, so the
 * diagnostics can mask a quoted value that lies over hidden text.
 */
#include "fields.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <sstream>
#include <utility>

#include "text.hpp"
#include "type_text.hpp"

namespace veldrune {

std::string SocketAddress::to_string() const {
    // The address is bracketed so the port's colon is not read as part of it: ip "::1" with port
    // 80 gives "[::1]:80".
    if (is_v6) return "[" + ip + "]:" + std::to_string(port);
    return ip + ":" + std::to_string(port);
}

namespace config::detail {
namespace {

// Where the values with limits came from, for the check after reading.
struct Origins {
    // Each pointer refers to a node of the parsed root and stays null while its key is absent,
    // which tells check_limits that the value is the record's default and has no place.
    const toml::node* ipc_socket_path = nullptr;
    const toml::node* cursor_flush_secs = nullptr;
    const toml::node* broadcast_buffer = nullptr;
    const toml::node* expected_urls_24h = nullptr;
    const toml::node* false_positive_rate = nullptr;
    const toml::node* generation_rotation_secs = nullptr;
};

// What was found, for a type or value message, and where in it the value is quoted.
struct Described {
    std::string text;
    std::size_t begin = 0, end = 0;  // the quoted value; empty for a table or an array
};

// The quoted value starts two bytes after the kind: kind "integer" (7 bytes) with value "42" gives
// the range 9 to 11.
Described with_value(std::string_view kind, const std::string& value) {
    return {type_text::with_value(kind, value), kind.size() + 2, kind.size() + 2 + value.size()};
}

Described describe(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::integer:
            return with_value("integer", std::to_string(n.as_integer()->get()));
        case toml::node_type::floating_point:
            return with_value("floating point", float_text(n.as_floating_point()->get()));
        case toml::node_type::boolean:
            return with_value("boolean", n.as_boolean()->get() ? "true" : "false");
        case toml::node_type::string: {
            const std::string literal = quote_literal(n.as_string()->get());
            // "string " is 7 bytes and the literal's opening quote sits at 7, so the range starts
            // at 8 and ends before the closing quote: for ab the literal is 4 bytes and the range
            // is 8 to 10.
            return {"string " + literal, 8, 6 + literal.size()};  // inside the quotes
        }
        case toml::node_type::table:
            // Tables and arrays leave begin and end at 0, so found quotes nothing for them.
            return {std::string(type_text::MAP)};
        case toml::node_type::array:
            return {std::string(type_text::SEQUENCE)};
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: {
            // Only the accessor matching the node's type returns non-null, so exactly one of the
            // three writes takes effect.
            std::ostringstream os;
            if (const auto* d = n.as_date()) os << *d;
            if (const auto* t = n.as_time()) os << *t;
            if (const auto* dt = n.as_date_time()) os << *dt;
            return with_value("datetime", os.str());
        }
        default:
            // Any other node type is described only as "value", with nothing quoted.
            return {"value"};
    }
}

Failure at(const toml::node& n, std::string message) {
    return Failure{place_of(n.source()), std::move(message)};
}

Failure found(const toml::node& n, std::string_view what, std::string_view expected) {
    const Described d = describe(n);
    Failure f = at(n, type_text::found(what, d.text, expected));
    // The range is shifted past the message's head: for "invalid type" (12 bytes) the head is 14,
    // so integer 42 is quoted at 23 to 25. The node's region is kept so the renderer can tell
    // whether the value sits over hidden text.
    if (d.end > d.begin) {
        const std::size_t head = what.size() + 2;  // "invalid type: "
        f.quoted = std::pair{head + d.begin, head + d.end};
        f.quoted_from = n.source();
    }
    return f;
}

Status invalid_type(const toml::node& n, std::string_view expected) {
    return found(n, "invalid type", expected);
}

// This is used for values of the right type that are out of range; like invalid_type, it always
// returns an engaged Status.
Status invalid_value(const toml::node& n, std::string_view expected) {
    return found(n, "invalid value", expected);
}

// These are the "expected" phrases of type and value messages.
constexpr std::string_view U64 = "an unsigned 64-bit integer";
constexpr std::string_view SIZE = "a size";
constexpr std::string_view U32 = "an unsigned 32-bit integer";
constexpr std::string_view F64 = "a floating-point number";

// TOML integers stop at 2^63 - 1, so only the sign and the 32-bit ceiling can fail.
template <typename T>
Status read_unsigned(const toml::node& n, T& out, std::string_view expected) {
    const auto* v = n.as_integer();
    if (v == nullptr) return invalid_type(n, expected);
    const std::int64_t x = v->get();
    // The sign is tested first, so the cast to unsigned only ever sees non-negative values. For a
    // 32-bit T, 4294967296 is refused as an invalid value, while a string is refused as an invalid
    // type and leaves `out` untouched.
    if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max()) {
        return invalid_value(n, expected);
    }
    out = static_cast<T>(x);
    return std::nullopt;
}

Status read_double(const toml::node& n, double& out) {
    // Integers are accepted and converted, so `false_positive_rate = 0` reads as 0.0 and is
    // refused later by check_limits, not here.
    if (const auto* f = n.as_floating_point()) {
        out = f->get();
    } else if (const auto* i = n.as_integer()) {
        out = static_cast<double>(i->get());
    } else {
        return invalid_type(n, F64);
    }
    return std::nullopt;
}

Status read_bool(const toml::node& n, bool& out) {
    const auto* v = n.as_boolean();
    if (v == nullptr) return invalid_type(n, "a boolean");
    out = v->get();
    return std::nullopt;
}

Status read_string(const toml::node& n, std::string& out, std::string_view expected = "a string") {
    const auto* v = n.as_string();
    if (v == nullptr) return invalid_type(n, expected);
    out = v->get();
    return std::nullopt;
}

// A non-string value is reported as expecting a "path string".
Status read_path(const toml::node& n, std::filesystem::path& out) {
    std::string text;
    if (auto f = read_string(n, text, "path string")) return f;
    out = std::filesystem::path(std::move(text));
    return std::nullopt;
}

bool parse_port(std::string_view s, std::uint16_t& port) {
    // Input longer than five bytes is refused before conversion. from_chars takes no sign or
    // leading space, and the end-pointer check refuses trailing bytes, so "80x" fails, "65536"
    // fails on the bound, and "00080" is read as 80.
    if (s.empty() || s.size() > 5) return false;
    unsigned value = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// "a.b.c.d:port" or "[v6]:port", literal addresses only.
std::optional<SocketAddress> parse_socket_address(std::string_view s) {
    SocketAddress out;
    std::string ip;
    std::string_view port;
    // The bracketed form needs the first "]:"; the address is what lies between '[' and it.
    if (s.starts_with('[')) {
        const auto close = s.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        ip = std::string(s.substr(1, close - 1));
        port = s.substr(close + 2);
        out.is_v6 = true;
    } else {
        // Without brackets, the split is at the last colon: "::1:80" gives ip "::1", which the
        // IPv4 conversion below refuses.
        const auto colon = s.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        ip = std::string(s.substr(0, colon));
        port = s.substr(colon + 1);
    }
    if (!parse_port(port, out.port)) return std::nullopt;
    const int family = out.is_v6 ? AF_INET6 : AF_INET;
    unsigned char raw[16];
    // `raw` holds 16 bytes, enough for an IPv6 address; an IPv4 address uses the first four.
    if (inet_pton(family, ip.c_str(), raw) != 1) return std::nullopt;
    char canonical[INET6_ADDRSTRLEN];
    // The stored address is the canonical text, not the input: "[0:0:0:0:0:0:0:1]:80" is kept as
    // "::1".
    if (inet_ntop(family, raw, canonical, sizeof canonical) == nullptr) return std::nullopt;
    out.ip = canonical;
    return out;
}

Status read_socket_address(const toml::node& n, SocketAddress& out) {
    const auto* v = n.as_string();
    if (v == nullptr) return invalid_type(n, "socket address");
    auto parsed = parse_socket_address(v->get());
    // A syntax failure quotes nothing, so no masking applies to its fixed message.
    if (!parsed) return at(n, "invalid socket address syntax");
    out = std::move(*parsed);
    return std::nullopt;
}

// `read` fills one part of R and may note the node in Origins. `required` only matters when the
// key or position is absent.
template <typename R>
struct Field {
    std::string_view name;
    bool required;
    Status (*read)(const toml::node&, R&, Origins&);
};

// A record from a table (keys in document order, unknown ones skipped) or from an
// array of its values in declaration order.
template <typename R, std::size_t N>
Status read_record(const toml::node& n, R& out, const std::array<Field<R>, N>& fields,
                   std::string_view name, Origins& origins, bool placed = true) {
    if (const auto* table = n.as_table()) {
        std::vector<std::pair<const toml::key*, const toml::node*>> entries;
        for (const auto& [k, v] : *table) entries.emplace_back(&k, &v);
        // The entries are sorted by where each key starts in the text, so the first failure
        // reported is the first one in the document.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.first->source().begin < b.first->source().begin;
        });
        std::array<bool, N> seen{};
        for (const auto& [k, v] : entries) {
            for (std::size_t i = 0; i < N; ++i) {
                // A key that matches no field is skipped.
                if (fields[i].name != k->str()) continue;
                seen[i] = true;
                if (auto f = fields[i].read(*v, out, origins)) return f;
                break;
            }
        }
        // Missing fields are checked only after every present key has been read, in declaration
        // order, so a bad value is reported before a missing field. With `placed` false (the
        // root), the failure has no place.
        for (std::size_t i = 0; i < N; ++i) {
            if (!fields[i].required || seen[i]) continue;
            Failure f{std::nullopt, "missing field `" + std::string(fields[i].name) + "`"};
            if (placed) f.place = place_of(table->source());
            return f;
        }
        return std::nullopt;
    }
    if (const auto* array = n.as_array()) {
        // Positional form: elements beyond N are ignored. A 2-element Instance array stops at
        // `access_token`, the first required field past the end, giving "invalid length 2,
        // expected struct Instance with 7 elements".
        const std::size_t given = std::min(array->size(), N);
        for (std::size_t i = 0; i < given; ++i) {
            if (auto f = fields[i].read(*array->get(i), out, origins)) return f;
        }
        for (std::size_t i = given; i < N; ++i) {
            if (!fields[i].required) continue;
            return at(n, "invalid length " + std::to_string(i) + ", expected struct " +
                             std::string(name) + " with " + std::to_string(N) +
                             (N == 1 ? " element" : " elements"));
        }
        return std::nullopt;
    }
    // Any value that is neither a table nor an array is refused as the wrong type.
    return invalid_type(n, "struct " + std::string(name));
}

// The order of entries in each field table sets the element positions of the array form and the
// order in which missing fields are reported.
const std::array<Field<Logging>, 2> LOGGING_FIELDS{{
    {"level", false,
     [](const toml::node& n, Logging& r, Origins&) { return read_string(n, r.level); }},
    {"format", false,
     [](const toml::node& n, Logging& r, Origins&) { return read_string(n, r.format); }},
}};

const std::array<Field<DedupCfg>, 3> DEDUP_FIELDS{{
    {"expected_urls_24h", false,
     [](const toml::node& n, DedupCfg& r, Origins& o) {
         // The node is recorded before reading, so check_limits can place a refusal at this value.
         o.expected_urls_24h = &n;
         return read_unsigned(n, r.expected_urls_24h, SIZE);
     }},
    {"false_positive_rate", false,
     [](const toml::node& n, DedupCfg& r, Origins& o) {
         o.false_positive_rate = &n;
         return read_double(n, r.false_positive_rate);
     }},
    {"generation_rotation_secs", false,
     [](const toml::node& n, DedupCfg& r, Origins& o) {
         o.generation_rotation_secs = &n;
         return read_unsigned(n, r.generation_rotation_secs, U64);
     }},
}};

const std::array<Field<Metrics>, 1> METRICS_FIELDS{{
    {"bind", true,
     [](const toml::node& n, Metrics& r, Origins&) { return read_socket_address(n, r.bind); }},
}};

const std::array<Field<Instance>, 7> INSTANCE_FIELDS{{
    {"host", true,
     [](const toml::node& n, Instance& r, Origins&) { return read_string(n, r.host); }},
    {"stream", false,
     [](const toml::node& n, Instance& r, Origins&) { return read_string(n, r.stream); }},
    {"access_token", true,
     [](const toml::node& n, Instance& r, Origins&) { return read_string(n, r.access_token); }},
    {"software_hint", false,
     [](const toml::node& n, Instance& r, Origins&) -> Status {
         // The hint is read into a local and assigned only on success.
         std::string hint;
         if (auto f = read_string(n, hint)) return f;
         r.software_hint = std::move(hint);
         return std::nullopt;
     }},
    {"reconnect_min_delay_ms", false,
     [](const toml::node& n, Instance& r, Origins&) {
         return read_unsigned(n, r.reconnect_min_delay_ms, U64);
     }},
    {"reconnect_max_delay_ms", false,
     [](const toml::node& n, Instance& r, Origins&) {
         return read_unsigned(n, r.reconnect_max_delay_ms, U64);
     }},
    {"gap_fill_max_pages", false,
     [](const toml::node& n, Instance& r, Origins&) {
         return read_unsigned(n, r.gap_fill_max_pages, U32);
     }},
}};

Status read_instances(const toml::node& n, std::vector<Instance>& out, Origins& origins) {
    // Each element starts from a default Instance, so absent optional keys keep their defaults.
    // Reading stops at the first failing element, with earlier instances already appended to
    // `out`.
    const auto* array = n.as_array();
    if (array == nullptr) return invalid_type(n, "a sequence");
    for (const auto& element : *array) {
        Instance instance;
        if (auto f = read_record(element, instance, INSTANCE_FIELDS, "Instance", origins)) {
            return f;
        }
        out.push_back(std::move(instance));
    }
    return std::nullopt;
}

const std::array<Field<Translator>, 8> TRANSLATOR_FIELDS{{
    {"ipc_socket_path", true,
     [](const toml::node& n, Translator& r, Origins& o) {
         o.ipc_socket_path = &n;
         return read_path(n, r.ipc_socket_path);
     }},
    {"cursor_path", true,
     [](const toml::node& n, Translator& r, Origins&) { return read_path(n, r.cursor_path); }},
    {"cursor_flush_secs", false,
     [](const toml::node& n, Translator& r, Origins& o) {
         o.cursor_flush_secs = &n;
         return read_unsigned(n, r.cursor_flush_secs, U64);
     }},
    {"broadcast_buffer", false,
     [](const toml::node& n, Translator& r, Origins& o) {
         o.broadcast_buffer = &n;
         return read_unsigned(n, r.broadcast_buffer, SIZE);
     }},
    {"retain_raw", false,
     [](const toml::node& n, Translator& r, Origins&) { return read_bool(n, r.retain_raw); }},
    {"dedup", false,
     [](const toml::node& n, Translator& r, Origins& o) {
         // The nested record shares the same Origins, so its limited values are placed too.
         return read_record(n, r.dedup, DEDUP_FIELDS, "DedupCfg", o);
     }},
    {"metrics", true,
     [](const toml::node& n, Translator& r, Origins& o) {
         return read_record(n, r.metrics, METRICS_FIELDS, "Metrics", o);
     }},
    {"instances", true,
     [](const toml::node& n, Translator& r, Origins& o) {
         return read_instances(n, r.instances, o);
     }},
}};

// `server` is accepted and its value, whatever its type, is not read.
const std::array<Field<Config>, 3> CONFIG_FIELDS{{
    {"logging", false,
     [](const toml::node& n, Config& r, Origins& o) {
         return read_record(n, r.logging, LOGGING_FIELDS, "Logging", o);
     }},
    {"translator", true,
     [](const toml::node& n, Config& r, Origins& o) {
         return read_record(n, r.translator, TRANSLATOR_FIELDS, "Translator", o);
     }},
    {"server", false, [](const toml::node&, Config&, Origins&) -> Status { return std::nullopt; }},
}};

// Values the reader accepts but the service cannot run with, refused at the value.
Status check_limits(const Config& cfg, const Origins& o) {
    auto refuse = [](const toml::node* n, const std::string& expected) -> Failure {
        // A null origin means the default was used, so the message has no place. Otherwise
        // invalid_value always yields a failure, which makes the dereference hold.
        if (n == nullptr) return Failure{std::nullopt, "invalid value, expected " + expected};
        return *invalid_value(*n, expected);
    };
    // The checks run in this fixed order, and only the first refusal is reported.
    const Translator& t = cfg.translator;
    // An empty path would bind an unnamed abstract socket that no client can reach.
    if (t.ipc_socket_path.empty()) {
        return refuse(o.ipc_socket_path, "`ipc_socket_path` that is not empty");
    }
    if (t.cursor_flush_secs == 0) {
        return refuse(o.cursor_flush_secs, "`cursor_flush_secs` of at least 1");
    }
    if (t.broadcast_buffer == 0 || t.broadcast_buffer > MAX_BROADCAST_BUFFER) {
        return refuse(o.broadcast_buffer,
                      "`broadcast_buffer` from 1 to " + std::to_string(MAX_BROADCAST_BUFFER));
    }
    if (t.dedup.expected_urls_24h == 0) {
        return refuse(o.expected_urls_24h, "`expected_urls_24h` of at least 1");
    }
    const double rate = t.dedup.false_positive_rate;
    // Written as a negated conjunction so that NaN, for which every comparison is false, is
    // refused as well as 0.0 and 1.0.
    if (!(rate > 0.0 && rate < 1.0)) {
        return refuse(o.false_positive_rate,
                      "`false_positive_rate` greater than 0 and less than 1");
    }
    if (t.dedup.generation_rotation_secs == 0) {
        return refuse(o.generation_rotation_secs, "`generation_rotation_secs` of at least 1");
    }
    return std::nullopt;
}

}  // namespace

// The root is read unplaced, so a missing top-level field is reported without a line. The Origins
// pointers are used only while `root` is alive, within this call.
Status read_config(const toml::table& root, Config& out) {
    Origins origins;
    if (auto f = read_record(root, out, CONFIG_FIELDS, "Config", origins, false)) return f;
    return check_limits(out, origins);
}

}  // namespace config::detail
}  // namespace veldrune
