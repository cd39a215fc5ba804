#include "streaming_url.hpp"

#include "json_record.hpp"
#include "veldrune/log.hpp"

namespace veldrune::streaming_url {
namespace {

constexpr const char* TARGET = "veldrune_translator::streaming_url";

using json_record::Shape;
using json_record::Status;
using json_record::Value;

const Shape<1> INSTANCE{"struct V2Instance", "struct V2Instance with 1 element", {"configuration"}};
const Shape<1> CONFIGURATION{
    "struct V2Configuration", "struct V2Configuration with 1 element", {"urls"}};
const Shape<1> URLS{"struct V2Urls", "struct V2Urls with 1 element", {"streaming"}, 0};

Status read_urls(Value& v, V2Urls& urls) {
    return json_record::read_record(v, URLS, [&](std::size_t, Value& f) -> Status {
        auto s = json_record::read_string(f, true);
        if (!s) return unexpected(std::move(s).error());
        // The value is optional. Its absence is reported by fetch_streaming_url, not treated as a
        // decode error.
        urls.streaming = std::move(*s);
        return {};
    });
}

Status read_configuration(Value& v, V2Configuration& cfg) {
    return json_record::read_record(v, CONFIGURATION,
                                    [&](std::size_t, Value& f) { return read_urls(f, cfg.urls); });
}

}  // namespace

Expected<V2Instance, std::string> decode_instance(std::string_view body) {
    return json_record::decode<V2Instance>(body, [](Value& root, V2Instance& out) {
        return json_record::read_record(root, INSTANCE, [&](std::size_t, Value& f) {
            return read_configuration(f, out.configuration);
        });
    });
}

Expected<std::string, std::string> fetch_streaming_url(const http_client::Client& client,
                                                       std::string_view host) {
    http_client::Request req;
    req.url = "https://" + std::string(host) + "/api/v2/instance";
    auto res = client.get(req);
    if (!res) return unexpected(res.error().message);
    auto doc = decode_instance(res->body);
    // The decoder's own detail is dropped in favour of the HTTP client's generic decode message.
    if (!doc) return unexpected(http_client::decode_error().message);
    auto& streaming = doc->configuration.urls.streaming;
    if (!streaming) return unexpected(std::string("no streaming URL in /api/v2/instance"));
    std::string url = std::move(*streaming);
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string discover(const http_client::Client& client, std::string_view host) {
    auto url = fetch_streaming_url(client, host);
    if (url) {
        VELDRUNE_LOG(Info, TARGET, "discovered streaming URL", {"host", host},
                     {"streaming_url", *url});
        return std::move(*url);
    }
    // Used for any failure: transport, decode, or a missing streaming URL.
    std::string fallback = "wss://" + std::string(host);
    VELDRUNE_LOG(Warn, TARGET, "streaming URL discovery failed; falling back to host",
                 {"host", host}, {"error", url.error()}, {"streaming_url", fallback});
    return fallback;
}

}  // namespace veldrune::streaming_url
