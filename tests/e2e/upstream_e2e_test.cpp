// The service from end to end against local instances: statuses streamed over WSS reach
// the socket client once, as the exact event JSON; gaps are filled from the timeline
// after a restart; dropped connections reconnect after the backoff; detection and
// discovery fall back; "/health" follows the connections.

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <regex>
#include <string>

#include "http_get.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "socket_client.hpp"
#include "test_instance.hpp"
#include "veldrune/json.hpp"

namespace veldrune::test {
namespace {

using namespace std::chrono_literals;

// A status as the servers send it, and the event the service makes of it on host H.
std::string status_json(const std::string& id, const std::string& text) {
    // The id appears both as "id" and at the end of "url". The content has two paragraphs, inline
    // markup and an `&amp;` entity, and the status has one tag, one mention and two empty media
    // attachments.
    return R"({"id":")" + id +
           R"(","created_at":"2026-12-15T10:00:00.000Z","url":"https://a.example/@ann/)" + id +
           R"(","account":{"acct":"ann"},"content":"<p>)" + text +
           R"(</p><p>second &amp; last</p>","visibility":"public","sensitive":false,"spoiler_text":"","language":"en","in_reply_to_id":null,"tags":[{"name":"Fediverse"}],"mentions":[{"acct":"bob@b.example"}],"media_attachments":[{},{}]})";
}

// The text arrives as plain text, with the paragraph break turned into `\n` and `&amp;` decoded.
// The tag is lowercased and the account gains "@host". The URL keeps "a.example" whatever the
// host, and "time_us" is the placeholder T that `without_time` produces.
std::string expected_event(const std::string& host, const std::string& id, const std::string& text,
                           const std::string& software = "mastodon") {
    return R"({"time_us":T,"kind":"create","source_instance":")" + host +
           R"(","author_instance":")" + host + R"(","account":"ann@)" + host +
           R"(","source_software":")" + software + R"(","url":"https://a.example/@ann/)" + id +
           R"(","id":")" + id + R"(","text":")" + text +
           R"(\nsecond & last","languages":["en"],"sensitive":false,"visibility":"public","tags":["fediverse"],"mention_handles":["bob@b.example"],"media_count":2})";
}

// The payload is added through `json::write_string`, so the status sits in the envelope as a JSON
// string, not as a nested object.
std::string envelope(const std::string& event, const std::string& payload) {
    std::string out = R"({"stream":["public"],"event":")" + event + R"(","payload":)";
    json::write_string(out, payload);
    return out + "}";
}

// Replaces the digits of "time_us" with T, so a received event can be compared with
// `expected_event` exactly.
std::string without_time(const std::string& event_json) {
    return std::regex_replace(event_json, std::regex(R"("time_us":\d+)"), R"("time_us":T)");
}

// With `hint` false, no `software_hint` is written and the service must detect the software
// itself. The token is checked never to appear in any log line.
struct InstanceCfg {
    std::string host;
    bool hint = true;
    std::string token = "token-never-shown";
};

class EndToEnd : public ::testing::Test {
  protected:
    // "cursor_flush_secs = 3600" leaves the cursor checks to the flush at SIGTERM. Reconnect
    // delays of 50 to 200 ms keep backoff short; the reconnect test looks for `backoff_ms` 50, the
    // configured minimum.
    std::string config(const std::vector<InstanceCfg>& instances) {
        std::string out =
            "[translator]\n"
            "ipc_socket_path = \"" +
            socket_path().string() +
            "\"\n"
            "cursor_path = \"" +
            (dir_ / "cursor.json").string() +
            "\"\n"
            "cursor_flush_secs = 3600\n"
            "[translator.metrics]\n"
            "bind = \"127.0.0.1:" +
            std::to_string(port_) + "\"\n";
        for (const auto& i : instances) {
            out += "[[translator.instances]]\nhost = \"" + i.host + "\"\naccess_token = \"" +
                   i.token + "\"\nreconnect_min_delay_ms = 50\nreconnect_max_delay_ms = 200\n";
            if (i.hint) out += "software_hint = \"Mastodon\"\n";
        }
        return out;
    }

    // `one_cpu`: the service runs on one CPU of ours, so that it has one worker.
    std::unique_ptr<Process> start(const std::vector<InstanceCfg>& instances,
                                   bool one_cpu = false) {
        auto cfg = dir_.write("c.toml", config(instances));
        std::vector<std::string> args{service_binary().string(), "--config", cfg.string()};
        if (one_cpu) {
            cpu_set_t set;
            CPU_ZERO(&set);
            int cpu = 0;
            if (sched_getaffinity(0, sizeof set, &set) == 0) {
                while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &set)) ++cpu;
            }
            args.insert(args.begin(), {"/usr/bin/taskset", "-c", std::to_string(cpu)});
        }
        // SSL_CERT_FILE points OpenSSL at the test CA, and SSL_CERT_DIR at a missing directory, so
        // the certificates the test instances present are checked against that CA.
        return std::make_unique<Process>(
            Process::Options{std::move(args),
                             {{"SSL_CERT_FILE", shared_test_ca()->ca_file().string()},
                              {"SSL_CERT_DIR", "/nonexistent"}},
                             dir_.path()});
    }

    std::filesystem::path socket_path() const { return dir_ / "events.sock"; }

    // Holds an instance's set-up until the socket client is connected, so that no event
    // is sent before anyone listens.
    void gate_discovery(TestInstance& up, int status = 404) {
        // The handler blocks for up to 20 s until `client_ready_` is set, then answers with
        // `status`, 404 by default, so the instance's set-up cannot finish before the client is
        // connected.
        up.route("/api/v2/instance", [this, status](const RecordedRequest&) {
            TestInstance::wait_until([this] { return client_ready_.load(); }, 20s);
            return HttpReply::status_only(status);
        });
    }

    std::string metrics() {
        auto m = http_get(port_, "/metrics");
        // An empty body when the request fails makes every later `find` miss, so the test fails.
        return m ? m->body : "";
    }

    // Written by the test body and read inside route handlers, hence atomic.
    std::atomic<bool> client_ready_{false};
    TempDir dir_;
    unsigned short port_ = free_port();
};

TEST_F(EndToEnd, StatusesOfTwoInstancesArriveOnceAsExactEventJson) {
    TestInstance a, b;
    gate_discovery(a);
    gate_discovery(b);
    auto shared = status_json("1001", "Hello <b>world</b>");
    a.push_ws(WsScript{{WsAction::text(envelope("update", shared)), WsAction::hold()}});
    // B sends the same status (a duplicate), then one of its own, once A's has arrived.
    b.push_ws(WsScript{{WsAction::hold(), WsAction::text(envelope("update", shared)),
                        WsAction::text(envelope("update", status_json("2002", "only b"))),
                        WsAction::hold()}});

    auto p = start({{a.host()}, {b.host()}});
    SocketClient client(socket_path());
    ASSERT_TRUE(client.connected()) << p->out() << p->err();
    client_ready_ = true;

    auto first = client.next();
    ASSERT_TRUE(first) << p->out();
    EXPECT_EQ(without_time(*first), expected_event(a.host(), "1001", "Hello world"));
    b.release();
    auto second = client.next();
    ASSERT_TRUE(second) << p->out();
    EXPECT_EQ(without_time(*second), expected_event(b.host(), "2002", "only b"));

    auto m = metrics();
    // One duplicate is dropped and two events are emitted: A's 1001 and B's 2002.
    EXPECT_NE(m.find("veldrune_translator_events_deduped_total 1\n"), std::string::npos) << m;
    EXPECT_NE(m.find("veldrune_translator_events_emitted_total 2\n"), std::string::npos) << m;

    // The streaming request carries the stream and the token; no log line shows the token.
    ASSERT_EQ(a.ws_targets().size(), 1u);
    EXPECT_EQ(a.ws_targets()[0], "/api/v1/streaming?stream=public&access_token=token-never-shown");
    EXPECT_EQ(p->out().find("token-never-shown"), std::string::npos);

    ASSERT_TRUE(p->wait_until_catches(SIGTERM));
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
    auto cursor = json::parse(read_file(dir_ / "cursor.json"));
    ASSERT_TRUE(cursor);
    // The cursor holds, for each host, the id of the last status it delivered.
    EXPECT_EQ(*cursor->find(a.host())->as_string(), "1001");
    EXPECT_EQ(*cursor->find(b.host())->as_string(), "2002");
}

// A message near the 64 MiB limit whose payload the normaliser refuses; smaller where
// the code runs slower, which changes nothing of what is checked.
#ifdef __SANITIZE_THREAD__
constexpr std::size_t LARGE_MESSAGE_BYTES = 2 << 20;
#else
// 60 << 20 is 62,914,560 bytes, under the 67,108,864 of 64 MiB. Under ThreadSanitizer it is 2 <<
// 20, or 2 MiB.
constexpr std::size_t LARGE_MESSAGE_BYTES = 60 << 20;
#endif

// The payload is a bare JSON array, not the status object inside a string. The loop stops once
// there are at least four bytes left of `LARGE_MESSAGE_BYTES`, so after the closing "]}" the
// message is at most one byte under the limit.
std::string large_non_object_envelope() {
    std::string out = R"({"event":"update","payload":[0)";
    out.reserve(LARGE_MESSAGE_BYTES + 8);
    while (out.size() + 4 < LARGE_MESSAGE_BYTES) out += ",0";
    return out + "]}";
}

TEST_F(EndToEnd, ALargeMessageIsCountedAndTheNextOneOnItsConnectionArrives) {
    TestInstance up;
    gate_discovery(up);
    up.push_ws(WsScript{{WsAction::text(large_non_object_envelope()),
                         WsAction::text(envelope("update", status_json("3003", "after"))),
                         WsAction::hold()}});
    auto p = start({{up.host()}});
    SocketClient client(socket_path());
    ASSERT_TRUE(client.connected()) << p->out() << p->err();
    client_ready_ = true;

    auto event = client.next(60s);
    ASSERT_TRUE(event) << p->out() << p->err();
    EXPECT_EQ(without_time(*event), expected_event(up.host(), "3003", "after"));
    auto m = metrics();
    const std::string instance = "{instance=\"" + up.host() + "\"";
    // Both messages are counted as received. Only the large one counts as a "normalize" parse
    // error, and only the second becomes an event.
    EXPECT_NE(m.find("veldrune_translator_events_received_total" + instance + "} 2\n"),
              std::string::npos)
        << m;
    EXPECT_NE(
        m.find("veldrune_translator_parse_errors_total" + instance + ",reason=\"normalize\"} 1\n"),
        std::string::npos)
        << m;
    EXPECT_NE(m.find("veldrune_translator_events_emitted_total 1\n"), std::string::npos) << m;
    // One WebSocket connection shows the large message did not close the stream and force a
    // reconnect.
    EXPECT_EQ(up.ws_connections(), 1u) << "the large message ended the connection";

    ASSERT_TRUE(p->wait_until_catches(SIGTERM));
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
}

// With one worker for both instances, the other instance's event is handled between the
// large messages, not after all of them.
TEST_F(EndToEnd, AnInstanceSharingTheWorkerIsHeardWhileLargeMessagesAreHandled) {
    TestInstance busy, other;
    gate_discovery(busy);
    gate_discovery(other);
    const std::string large = large_non_object_envelope();
    busy.push_ws(WsScript{{WsAction::hold(), WsAction::text(large), WsAction::text(large),
                           WsAction::text(large), WsAction::text(large),
                           WsAction::text(envelope("update", status_json("4004", "busy last"))),
                           WsAction::hold()}});
    other.push_ws(WsScript{{WsAction::hold(),
                            WsAction::text(envelope("update", status_json("5005", "other"))),
                            WsAction::hold()}});
    auto p = start({{busy.host()}, {other.host()}}, true);
    SocketClient client(socket_path());
    ASSERT_TRUE(client.connected()) << p->out() << p->err();
    client_ready_ = true;
    // Both streams must be open before either is released, so each connection is already being
    // served by the single worker.
    ASSERT_TRUE(
        TestInstance::wait_until([&] { return busy.ws_open() == 1 && other.ws_open() == 1; }, 30s));

    busy.release();
    // The first large message is through; the others follow it.
    ASSERT_TRUE(TestInstance::wait_until([&] { return busy.ws_messages_sent() >= 1; }, 60s));
    other.release();
    auto first = client.next(60s);
    auto second = client.next(60s);
    ASSERT_TRUE(first && second) << p->out() << p->err();
    EXPECT_EQ(without_time(*first), expected_event(other.host(), "5005", "other"))
        << "the other instance waited for every large message";
    EXPECT_EQ(without_time(*second), expected_event(busy.host(), "4004", "busy last"));

    ASSERT_TRUE(p->wait_until_catches(SIGTERM));
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
}

TEST_F(EndToEnd, RestartWithACursorFillsTheGapFromTheTimeline) {
    TestInstance up;
    gate_discovery(up);
    dir_.write("cursor.json", "{\"" + up.host() + "\": \"100\"}");
    // The fill query gives the cursor's id as both `since_id` and `min_id`. The page lists the
    // newest status first, yet the events must arrive oldest first: 101, then 102.
    up.route("/api/v1/timelines/public?since_id=100&min_id=100&limit=40",
             HttpReply::json("[" + status_json("102", "newer") + "," + status_json("101", "older") +
                             "]"));
    // The next page starts from 102, the newest id already delivered. It is empty, which ends the
    // fill.
    up.route("/api/v1/timelines/public?since_id=102&min_id=102&limit=40", HttpReply::json("[]"));
    up.push_ws(WsScript{{WsAction::hold()}});

    auto p = start({{up.host()}});
    SocketClient client(socket_path());
    ASSERT_TRUE(client.connected());
    client_ready_ = true;

    auto first = client.next();
    auto second = client.next();
    ASSERT_TRUE(first && second) << p->out();
    EXPECT_EQ(without_time(*first), expected_event(up.host(), "101", "older"));
    EXPECT_EQ(without_time(*second), expected_event(up.host(), "102", "newer"));

    // Exactly two timeline requests are made: the page with statuses and the empty one.
    ASSERT_TRUE(TestInstance::wait_until([&] {
        return up.requests_to("/api/v1/timelines/public").size() == 2;
    })) << p->out();
    auto pages = up.requests_to("/api/v1/timelines/public");
    EXPECT_EQ(pages[0].header("Authorization"), "Bearer token-never-shown");
    ASSERT_TRUE(TestInstance::wait_until([&] { return up.ws_open() == 1; }));

    ASSERT_TRUE(p->wait_until_catches(SIGTERM));
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0);
    // After the fill, the cursor for the host has moved from 100 to 102.
    EXPECT_EQ(read_file(dir_ / "cursor.json"), "{\n  \"" + up.host() + "\": \"102\"\n}");
    EXPECT_EQ(p->out().find("token-never-shown"), std::string::npos);
}

TEST_F(EndToEnd, DroppedConnectionReconnectsAfterTheBackoffAndHealthFollows) {
    TestInstance up;
    gate_discovery(up);
    // The first connection is dropped, forcing a backoff. The second delivers one status, waits,
    // then closes with code 1000.
    up.push_ws(WsScript{{WsAction::drop()}});
    up.push_ws(WsScript{{WsAction::text(envelope("update", status_json("7", "back"))),
                         WsAction::hold(), WsAction::close(1000)}});
    // Every later attempt is refused, so the instance stays down.
    up.set_ws_default(WsScript::refuse(503));

    auto p = start({{up.host()}});
    ASSERT_TRUE(p->wait_for_line("translator metrics + health server listening"));
    auto before = http_get(port_, "/health");
    ASSERT_TRUE(before);
    // Set-up is held by the gate until the client connects, so no stream is open yet and health is
    // 503.
    EXPECT_EQ(before->status, 503);
    SocketClient client(socket_path());
    ASSERT_TRUE(client.connected());
    client_ready_ = true;

    auto event = client.next();
    ASSERT_TRUE(event) << p->out();
    EXPECT_EQ(without_time(*event), expected_event(up.host(), "7", "back"));
    auto during = http_get(port_, "/health");
    ASSERT_TRUE(during);
    EXPECT_EQ(during->status, 200);
    EXPECT_EQ(during->body, "ok\n");
    EXPECT_NE(p->out().find("\"message\":\"WS connection error; backing off\""), std::string::npos);
    // The first backoff is the configured `reconnect_min_delay_ms` of 50.
    EXPECT_NE(p->out().find("\"backoff_ms\":50"), std::string::npos) << p->out();

    // Releasing the hold lets the script send its 1000 Close. Health then drops back to 503, and
    // later attempts get the 503 refusal.
    up.release();  // the server closes the stream cleanly
    ASSERT_TRUE(p->wait_for_line("upstream sent Close"));
    ASSERT_TRUE(TestInstance::wait_until([&] {
        auto h = http_get(port_, "/health");
        return h && h->status == 503;
    }));
    ASSERT_TRUE(p->wait_for_line("WS stream ended cleanly; reconnecting"));
    auto m = metrics();
    EXPECT_NE(m.find("veldrune_translator_instance_connected{instance=\"" + up.host() + "\"} 0"),
              std::string::npos)
        << m;
    EXPECT_NE(
        m.find("veldrune_translator_instance_reconnects_total{instance=\"" + up.host() + "\"}"),
        std::string::npos)
        << m;
    EXPECT_EQ(p->out().find("token-never-shown"), std::string::npos);
}

TEST_F(EndToEnd, DetectionAndDiscoveryFallBack) {
    TestInstance up;
    // No hint: NodeInfo is probed (and answers 404), discovery fails, wss://host is used.
    up.route("/.well-known/nodeinfo", [this](const RecordedRequest&) {
        TestInstance::wait_until([this] { return client_ready_.load(); }, 20s);
        return HttpReply::status_only(404);
    });
    up.route("/api/v2/instance", HttpReply::status_only(500));
    up.push_ws(WsScript{
        {WsAction::text(envelope("update", status_json("9", "fallback"))), WsAction::hold()}});

    auto p = start({{up.host(), false}});
    SocketClient client(socket_path());
    ASSERT_TRUE(client.connected());
    client_ready_ = true;

    auto event = client.next();
    ASSERT_TRUE(event) << p->out();
    // With no hint and detection failing, the event's software is "unknown".
    EXPECT_EQ(without_time(*event), expected_event(up.host(), "9", "fallback", "unknown"));
    auto out = p->out();
    EXPECT_NE(out.find("nodeinfo probe failed; defaulting to Unknown"), std::string::npos) << out;
    EXPECT_NE(out.find("streaming URL discovery failed; falling back to host"), std::string::npos);
    EXPECT_NE(out.find("\"streaming_url\":\"wss://" + up.host() + "\""), std::string::npos);
    EXPECT_NE(out.find("\"software\":\"Unknown\""), std::string::npos);
    EXPECT_NE(metrics().find("veldrune_translator_instance_software{instance=\"" + up.host() +
                             "\",software=\"unknown\"} 1"),
              std::string::npos);
}

}  // namespace
}  // namespace veldrune::test
