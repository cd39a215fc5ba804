#pragma once
// A local upstream instance for tests: HTTPS and WSS on one port, plain HTTP and WS on a
// second one, both on 127.0.0.1 with ports chosen by the system, served from a thread of
// its own. The certificate comes from a TestCa (the process-wide one unless given), so a
// test trusts it with TrustCa before the service's clients connect.
//
//   TestInstance up;                                  // started at once
//   TrustCa trust(up.ca());
//   up.route("/api/v2/instance", HttpReply::json(R"({"configuration":{"urls":{}}})"));
//   up.push_ws(WsScript{{WsAction::text(envelope), WsAction::close(1000)}});
//   ctx.instance.host = up.host();                    // "localhost:PORT"
//   ctx.streaming_base_url = up.wss_base();           // "wss://localhost:PORT"
//
// HTTP: every request on either port is recorded and answered from the one route table
// (404 with an empty body when nothing matches), whatever its method; connections are
// kept alive. A proxy request ("GET http://...", "CONNECT host:port") is recorded with
// that target, so the plain port also serves as a proxy that refuses everything.
// WebSocket: every upgrade request, on any path, is recorded and takes the next script
// of the queue (or the default script when the queue is empty). After a script's last
// action the session stays open, reading and answering pings, until the client goes or
// the instance stops.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_ca.hpp"

namespace veldrune::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    int status = 200;
    Headers headers;  // sent as given; Content-Length is added from the body
    std::string body;
    // Waits before the status line, and between the head and the body; for time-outs.
    std::chrono::milliseconds head_delay{0};
    std::chrono::milliseconds body_delay{0};
    // Close the connection after this answer.
    bool close = false;

    static HttpReply json(std::string body, int status = 200);
    static HttpReply text(std::string body, int status = 200);
    static HttpReply redirect(std::string location, int status = 302);
    static HttpReply status_only(int status);
};

struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent
    Headers headers;
    bool tls = false;      // true on the HTTPS port
    bool upgrade = false;  // a WebSocket upgrade request

    // The first header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    std::string path() const;   // the target up to '?'
    std::string query() const;  // after '?', or ""
};

// One step of a scripted WebSocket session.
struct WsAction {
    enum class Kind { Text, Binary, Ping, Close, Drop, Wait, Hold, Repeat };
    Kind kind = Kind::Text;
    std::string data;                    // Text, Binary, Repeat: the message; Close: the reason
    std::uint16_t code = 1000;           // Close
    std::chrono::milliseconds delay{0};  // Wait
    std::size_t count = 0;               // Repeat

    static WsAction text(std::string message);
    static WsAction binary(std::string bytes);
    static WsAction ping();
    // A Close frame with a code (and reason); then the server waits for the client's
    // Close or the end of the connection.
    static WsAction close(std::uint16_t code = 1000, std::string reason = "");
    // Ends the TCP connection at once, without a Close frame or a TLS close_notify.
    static WsAction drop();
    static WsAction wait(std::chrono::milliseconds delay);
    // Waits until the test calls TestInstance::release() (a release made earlier counts).
    static WsAction hold();
    // Sends the text message `n` times as fast as the client reads (for benchmarks).
    static WsAction repeat(std::string message, std::size_t n);
};

struct WsScript {
    std::vector<WsAction> actions;
    // Non-zero: answer the upgrade request with this HTTP status instead of accepting.
    int refuse_status = 0;
    // Start again from the first action after the last one, until the connection ends.
    bool loop = false;
    // When set, used in place of `actions`: the action for step 0, 1, 2, ... (and the
    // session's 0-based connection number); nullopt ends the script.
    std::function<std::optional<WsAction>(std::size_t step, std::size_t connection)> generator;

    static WsScript refuse(int status);
};

class TestInstance {
  public:
    struct Options {
        std::shared_ptr<const TestCa> ca;  // default: shared_test_ca()
        std::uint16_t port = 0;            // TLS listener; 0: chosen by the system
        std::uint16_t plain_port = 0;      // plain listener; 0: chosen by the system
    };

    TestInstance();
    explicit TestInstance(Options options);
    ~TestInstance();  // stops the server and closes every connection
    TestInstance(const TestInstance&) = delete;
    TestInstance& operator=(const TestInstance&) = delete;

    const TestCa& ca() const;
    std::uint16_t port() const;        // HTTPS and WSS
    std::uint16_t plain_port() const;  // HTTP and WS
    std::string host() const;          // "localhost:PORT", the form the service is given
    std::string plain_host() const;    // "localhost:PLAIN_PORT"
    std::string https_url(std::string_view target) const;  // "https://localhost:PORT" + target
    std::string http_url(std::string_view target) const;   // "http://localhost:PLAIN_PORT" + ...
    std::string wss_base() const;                          // "wss://localhost:PORT"
    std::string ws_base() const;                           // "ws://localhost:PLAIN_PORT"

    // Routes match the target exactly when `target` holds a '?', else the path with any
    // query; an exact match wins. A later route for the same target replaces the earlier.
    using Handler = std::function<HttpReply(const RecordedRequest&)>;
    void route(std::string target, HttpReply reply);
    // Answers in turn; the last one repeats.
    void route(std::string target, std::vector<HttpReply> replies);
    void route(std::string target, Handler handler);

    // Every HTTP request so far (upgrade requests included), in arrival order.
    std::vector<RecordedRequest> requests() const;
    // The requests whose path is `path`.
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    // TCP connections accepted on either port so far.
    std::size_t tcp_connections() const;
    // The server name of each TLS handshake completed so far ("" when none was sent).
    std::vector<std::string> server_names() const;

    // WebSocket sessions: one queued script per upgrade request, in order.
    void push_ws(WsScript script);
    // The script for upgrade requests that find the queue empty (at first: none, the
    // session just stays open).
    void set_ws_default(WsScript script);
    // Lets one hold action go on (the one waiting now, else the next one to come).
    void release();
    std::size_t ws_connections() const;            // upgrade requests so far, refused ones included
    std::vector<std::string> ws_targets() const;   // their request targets, in order
    std::size_t ws_open() const;                   // accepted sessions not yet ended
    std::vector<std::string> ws_received() const;  // messages the clients sent
    std::size_t ws_messages_sent() const;          // data messages written to clients

    // Polls `pred` every few milliseconds until it holds; false after `timeout`.
    static bool wait_until(const std::function<bool()>& pred,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));

    struct State;   // routes, scripts and records, shared with the server's sessions
    struct Server;  // the listeners and the thread

  private:
    std::shared_ptr<State> state_;
    std::unique_ptr<Server> server_;
};

// A public timeline answered as servers answer it. `statuses` maps each status id (decimal
// digits, compared as numbers) to its JSON document. With `min_id` the page holds the
// `limit` statuses right after that id; with `since_id` alone, the newest `limit` newer
// than it; newest first either way. `limit` defaults to 20 and is capped at 40.
TestInstance::Handler timeline(std::vector<std::pair<std::string, std::string>> statuses);

}  // namespace veldrune::test
