/*
 * Detects an instance's server software through NodeInfo. async_probe fetches the well-known
 * document and decodes it as a record holding a links array, picks one link with choose_link and
 * fetches its href, then maps that document's software.name. Decoding goes through json_record,
 * and the Shape constants give each record's name, field order and required count.
 * async_detect_software turns any failure into Unknown with a warning. probe and detect_software
 * run the same coroutines to their end through run_blocking.
 */
#include "nodeinfo.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "json_record.hpp"
#include "run_blocking.hpp"
#include "veldrune/log.hpp"

namespace veldrune::nodeinfo {
namespace {

constexpr const char* TARGET = "veldrune_translator::nodeinfo";

using json_record::Shape;
using json_record::Status;
using json_record::Value;

// Every field here is required except in SOFTWARE, whose required count of 1 lets version be left
// out: a positional ["mastodon"] passes, while [] fails with "invalid length 0".
const Shape<1> WELL_KNOWN{"struct WellKnown", "struct WellKnown with 1 element", {"links"}};
const Shape<2> LINK{
    "struct WellKnownLink", "struct WellKnownLink with 2 elements", {"rel", "href"}};
const Shape<1> NODEINFO{"struct NodeInfo", "struct NodeInfo with 1 element", {"software"}};
const Shape<2> SOFTWARE{
    "struct Software", "struct Software with 2 elements", {"name", "version"}, 1};

// The read is not nullable, so on success the inner optional always holds a string and the double
// dereference finds one.
Status read_string_into(Value& v, std::string& out) {
    auto s = json_record::read_string(v);
    if (!s) return unexpected(std::move(s).error());
    out = std::move(**s);
    return {};
}

Status read_link(Value& v, WellKnownLink& link) {
    return json_record::read_record(v, LINK, [&](std::size_t i, Value& f) {
        // The index follows the shape's order, 0 for rel and 1 for href, whether the link is an
        // object or an array.
        return read_string_into(f, i == 0 ? link.rel : link.href);
    });
}

Status read_links(Value& v, std::vector<WellKnownLink>& links) {
    simdjson::ondemand::array arr;
    // Anything other than an array fails, named by its kind.
    if (v.get_array().get(arr)) return unexpected(json_record::invalid_type(v, "a sequence"));
    for (auto e : arr) {
        Value ev;
        if (e.get(ev)) return unexpected(std::string("invalid JSON"));
        WellKnownLink link;
        if (auto r = read_link(ev, link); !r) return r;
        // Links keep document order, which the tie rule of choose_link relies on.
        links.push_back(std::move(link));
    }
    return {};
}

Status read_software(Value& v, Software& sw) {
    return json_record::read_record(v, SOFTWARE, [&](std::size_t i, Value& f) {
        return read_string_into(f, i == 0 ? sw.name : sw.version);
    });
}

}  // namespace

Expected<WellKnown, std::string> decode_well_known(std::string_view body) {
    return json_record::decode<WellKnown>(body, [](Value& root, WellKnown& out) {
        return json_record::read_record(
            root, WELL_KNOWN, [&](std::size_t, Value& f) { return read_links(f, out.links); });
    });
}

Expected<NodeInfo, std::string> decode_nodeinfo(std::string_view body) {
    return json_record::decode<NodeInfo>(body, [](Value& root, NodeInfo& out) {
        return json_record::read_record(
            root, NODEINFO, [&](std::size_t, Value& f) { return read_software(f, out.software); });
    });
}

const WellKnownLink& choose_link(const std::vector<WellKnownLink>& links) {
    // The last element of a stable sort by `rel`: the greatest rel, the last among equals.
    // std::string compares as unsigned bytes, a prefix first.
    auto best = links.begin();
    for (auto it = links.begin(); it != links.end(); ++it) {
        // Moving on ties keeps the last of equal rels, e.g. rels "a", "b", "b" give the third
        // link.
        if (!(it->rel < best->rel)) best = it;
    }
    return *best;
}

boost::asio::awaitable<Expected<SourceSoftware, std::string>> async_probe(
    const http_client::Client& client, std::string host) {
    http_client::Request well_known_req;
    well_known_req.url = "https://" + host + "/.well-known/nodeinfo";
    auto well_known_res = co_await client.async_get(std::move(well_known_req));
    if (!well_known_res) co_return unexpected(well_known_res.error().message);
    auto well_known = decode_well_known(well_known_res->body);
    // The decode error's own text is replaced by the client's decode error, so the broken rule
    // does not reach the log.
    if (!well_known) co_return unexpected(http_client::decode_error().message);
    // Checking for an empty list here keeps to choose_link's precondition.
    if (well_known->links.empty()) co_return unexpected(std::string("no nodeinfo links"));

    http_client::Request doc_req;
    // The href is requested as written, on whatever host it names.
    doc_req.url = choose_link(well_known->links).href;
    auto doc_res = co_await client.async_get(std::move(doc_req));
    if (!doc_res) co_return unexpected(doc_res.error().message);
    auto doc = decode_nodeinfo(doc_res->body);
    if (!doc) co_return unexpected(http_client::decode_error().message);

    // The version only goes to the log and may be empty.
    SourceSoftware software = from_nodeinfo_name(doc->software.name);
    VELDRUNE_LOG(Info, TARGET, "nodeinfo: detected", {"host", host}, {"software", fmt(software)},
                 {"version", doc->software.version});
    co_return software;
}

boost::asio::awaitable<SourceSoftware> async_detect_software(const http_client::Client& client,
                                                             std::string host) {
    auto software = co_await async_probe(client, host);
    // A failed request, a failed decode or an empty link list all end in Unknown after the warning
    // below.
    if (software) co_return *software;
    VELDRUNE_LOG(Warn, TARGET, "nodeinfo probe failed; defaulting to Unknown", {"host", host},
                 {"error", software.error()});
    co_return SourceSoftware::Unknown;
}

Expected<SourceSoftware, std::string> probe(const http_client::Client& client,
                                            std::string_view host) {
    // The coroutine takes the host by value, so the view is copied into a string first.
    return ingestion::run_blocking(async_probe(client, std::string(host)));
}

SourceSoftware detect_software(const http_client::Client& client, std::string_view host) {
    return ingestion::run_blocking(async_detect_software(client, std::string(host)));
}

}  // namespace veldrune::nodeinfo
