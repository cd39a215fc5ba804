#pragma once
// Server-software detection through NodeInfo: the host's "/.well-known/nodeinfo" lists
// links to NodeInfo documents; the link with the greatest `rel` is fetched and its
// `software.name` mapped to a SourceSoftware.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http_client.hpp"
#include "veldrune/event.hpp"
#include "veldrune/expected.hpp"

namespace veldrune::nodeinfo {

struct WellKnownLink {
    std::string rel;
    std::string href;
};

struct WellKnown {
    std::vector<WellKnownLink> links;
};

struct Software {
    std::string name;
    std::string version;  // empty when absent
};

struct NodeInfo {
    Software software;
};

// The documents as typed records; the error names the broken rule ("duplicate field
// `links`"), which is kept out of the log.
Expected<WellKnown, std::string> decode_well_known(std::string_view body);
Expected<NodeInfo, std::string> decode_nodeinfo(std::string_view body);

// The link to follow: the greatest `rel` in byte order, the last of equal ones.
// `links` must not be empty.
const WellKnownLink& choose_link(const std::vector<WellKnownLink>& links);

// Both requests with the client's time-out, each, on the caller's io_context; the error
// is its display text. `client` must outlive the call.
boost::asio::awaitable<Expected<SourceSoftware, std::string>> async_probe(
    const http_client::Client& client, std::string host);

// `async_probe`, with Unknown (and a WARN) on any failure.
boost::asio::awaitable<SourceSoftware> async_detect_software(const http_client::Client& client,
                                                             std::string host);

// The same, blocking the calling thread on an io_context of its own.
Expected<SourceSoftware, std::string> probe(const http_client::Client& client,
                                            std::string_view host);
SourceSoftware detect_software(const http_client::Client& client, std::string_view host);

}  // namespace veldrune::nodeinfo
