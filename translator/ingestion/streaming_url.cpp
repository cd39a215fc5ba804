#include "streaming_url.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>

#include "json_record.hpp"
#include "run_blocking.hpp"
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
// URLS requires none of its fields, so a missing "streaming" key passes and leaves the optional
// empty; configuration and urls are still required.
const Shape<1> URLS{"struct V2Urls", "struct V2Urls with 1 element", {"streaming"}, 0};

Status read_urls(Value& v, V2Urls& urls) {
    return json_record::read_record(v, URLS, [&](std::size_t, Value& f) -> Status {
        // Nullable, so a JSON null gives nullopt, the same as an absent key.
        auto s = json_record::read_string(f, true);
        if (!s) return unexpected(std::move(s).error());
        // The field is written at most once, because read_record fails a repeated "streaming" key.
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

boost::asio::awaitable<Expected<std::string, std::string>> async_fetch_streaming_url(
    const http_client::Client& client, std::string host) {
    http_client::Request req;
    req.url = "https://" + host + "/api/v2/instance";
    // The set-up's last request to the host; the stream connects on its own.
    req.keep_connection = false;
    auto res = co_await client.async_get(std::move(req));
    if (!res) co_return unexpected(res.error().message);
    auto doc = decode_instance(res->body);
    // The decode error's own text is replaced by the client's decode error.
    if (!doc) co_return unexpected(http_client::decode_error().message);
    auto& streaming = doc->configuration.urls.streaming;
    // An absent streaming key and a null one both end here.
    if (!streaming) co_return unexpected(std::string("no streaming URL in /api/v2/instance"));
    std::string url = std::move(*streaming);
    while (!url.empty() && url.back() == '/') url.pop_back();
    co_return url;
}

boost::asio::awaitable<std::string> async_discover(const http_client::Client& client,
                                                   std::string host) {
    auto url = co_await async_fetch_streaming_url(client, host);
    if (url) {
        VELDRUNE_LOG(Info, TARGET, "discovered streaming URL", {"host", host},
                     {"streaming_url", *url});
        co_return std::move(*url);
    }
    // The fallback is the bare host under wss, with no path.
    std::string fallback = "wss://" + host;
    VELDRUNE_LOG(Warn, TARGET, "streaming URL discovery failed; falling back to host",
                 {"host", host}, {"error", url.error()}, {"streaming_url", fallback});
    co_return fallback;
}

Expected<std::string, std::string> fetch_streaming_url(const http_client::Client& client,
                                                       std::string_view host) {
    // The coroutine takes the host by value, so the view is copied into a string first.
    return ingestion::run_blocking(async_fetch_streaming_url(client, std::string(host)));
}

std::string discover(const http_client::Client& client, std::string_view host) {
    return ingestion::run_blocking(async_discover(client, std::string(host)));
}

}  // namespace veldrune::streaming_url
