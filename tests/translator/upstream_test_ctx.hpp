#pragma once
// A per-instance context over fresh shared objects, for the upstream tests.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "broadcast.hpp"
#include "cursor.hpp"
#include "upstream.hpp"
#include "veldrune/dedup.hpp"
#include "veldrune/json.hpp"

namespace veldrune::test {

inline UpstreamCtx make_ctx(std::string host) {
    UpstreamCtx ctx;
    ctx.instance.host = std::move(host);
    ctx.instance.access_token = "secret-token";
    ctx.streaming_base_url = "wss://" + ctx.instance.host;
    ctx.dedup = Dedup::create(10000, 0.001, 3600).value();
    ctx.cursor = std::make_shared<Cursor>("/nonexistent/cursor.json", CursorMap{});
    ctx.tx = broadcast::channel(64);
    ctx.connected = std::make_shared<std::atomic<std::uint64_t>>(0);
    ctx.software = SourceSoftware::Mastodon;
    return ctx;
}

// The next `n` events, which must already be in the channel.
inline std::vector<std::string> take(broadcast::Receiver& rx, std::size_t n) {
    std::vector<std::string> out;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            while (out.size() < n) {
                auto r = co_await rx.recv();
                if (auto* p = std::get_if<broadcast::Payload>(&r)) out.push_back(**p);
            }
        },
        boost::asio::detached);
    io.poll();
    return out;
}

// A minimal status document that the normaliser accepts.
inline std::string status_json(const std::string& id, const std::string& url,
                               const std::string& created_at = "2024-12-03T14:22:31.417Z") {
    return R"({"id":")" + id + R"(","url":")" + url + R"(","created_at":")" + created_at +
           R"(","content":"<p>hi</p>","account":{"acct":"ann"}})";
}

// The envelope as the servers send it: the payload as a JSON string.
inline std::string envelope(const std::string& event, const std::string& payload) {
    std::string out = R"({"stream":["public"],"event":")" + event + R"(","payload":)";
    json::write_string(out, payload);
    out += "}";
    return out;
}

}  // namespace veldrune::test
