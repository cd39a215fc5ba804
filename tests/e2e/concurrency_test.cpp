// One instance's handler kept busy by an expensive message holds up nothing else: another
// instance's events reach the client, "/health" answers, and SIGTERM stops the service
// with its final cursor write, all while that message is still being handled.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "http_get.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "socket_client.hpp"
#include "test_instance.hpp"
#include "veldrune/json.hpp"

namespace veldrune::test {
namespace {

using namespace std::chrono_literals;

// Slower code runs the same message for longer; the size only has to make its handling
// outlast the checks by far.
#ifdef __SANITIZE_THREAD__
constexpr std::size_t BUSY_ELEMENTS = 3'000'000;
#else
constexpr std::size_t BUSY_ELEMENTS = 24'000'000;
#endif

std::string status_json(const std::string& id, const std::string& extra = "") {
    return R"({"id":")" + id +
           R"(","created_at":"2026-12-15T10:00:00.000Z","url":"https://a.example/@ann/)" + id +
           R"(","account":{"acct":"ann"},"content":"<p>status )" + id +
           R"(</p>","visibility":"public","sensitive":false,"spoiler_text":"")" + extra + "}";
}

std::string envelope(const std::string& payload) {
    std::string out = R"({"stream":["public"],"event":"update","payload":)";
    json::write_string(out, payload);
    return out + "}";
}

// A status with a member that the normaliser ignores, but that the reader has to build
// whole first: a long array of zeros.
std::string busy_status(const std::string& id) {
    std::string pad = R"(,"pad":[)";
    pad.reserve(pad.size() + 2 * BUSY_ELEMENTS + 1);
    for (std::size_t i = 0; i < BUSY_ELEMENTS; ++i) pad += i ? ",0" : "0";
    pad += "]";
    return status_json(id, pad);
}

std::string id_of(const std::string& event_json) {
    auto v = json::parse(event_json);
    auto* id = v ? v->find("id") : nullptr;
    return id && id->as_string() ? *id->as_string() : "";
}

TEST(BusyInstance, HoldsUpNeitherAnotherInstanceNorHealthNorShutdown) {
    if (std::thread::hardware_concurrency() < 2) {
        GTEST_SKIP() << "one CPU: both instances share the one worker";
    }
    TempDir dir;
    const auto port = free_port();
    TestInstance busy, other;
    std::atomic<bool> client_ready{false};
    for (auto* up : {&busy, &other}) {
        up->route("/api/v2/instance", [&client_ready](const RecordedRequest&) {
            TestInstance::wait_until([&] { return client_ready.load(); }, 30s);
            return HttpReply::status_only(404);
        });
    }
    busy.push_ws(WsScript{{WsAction::text(envelope(status_json("1"))),
                           WsAction::text(envelope(busy_status("2"))), WsAction::hold()}});
    other.push_ws(
        WsScript{{WsAction::hold(), WsAction::text(envelope(status_json("3"))), WsAction::hold()}});

    std::string cfg = "[translator]\nipc_socket_path = \"" + (dir / "events.sock").string() +
                      "\"\ncursor_path = \"" + (dir / "cursor.json").string() +
                      "\"\ncursor_flush_secs = 3600\n[translator.metrics]\nbind = \"127.0.0.1:" +
                      std::to_string(port) + "\"\n";
    for (const auto* up : {&busy, &other}) {
        cfg += "[[translator.instances]]\nhost = \"" + up->host() +
               "\"\naccess_token = \"t\"\nsoftware_hint = \"Mastodon\"\n";
    }
    Process p(Process::Options{
        {service_binary().string(), "--config", dir.write("c.toml", cfg).string()},
        {{"SSL_CERT_FILE", shared_test_ca()->ca_file().string()}, {"SSL_CERT_DIR", "/nonexistent"}},
        dir.path()});
    SocketClient client(dir / "events.sock");
    ASSERT_TRUE(client.connected()) << p.out() << p.err();
    client_ready = true;

    // Status 1 moves the busy instance's cursor; then its expensive message goes out.
    auto first = client.next(60s);
    ASSERT_TRUE(first) << p.out() << p.err();
    EXPECT_EQ(id_of(*first), "1");
    ASSERT_TRUE(TestInstance::wait_until([&] { return busy.ws_messages_sent() == 2; }, 60s));
    ASSERT_TRUE(TestInstance::wait_until([&] { return other.ws_open() == 1; }, 30s));
    // The last bytes of the message are read in a moment; from then on it is handled.
    std::this_thread::sleep_for(200ms);

    other.release();
    auto next = client.next(60s);
    ASSERT_TRUE(next) << p.out() << p.err();
    EXPECT_EQ(id_of(*next), "3") << "the other instance waited for the busy one";

    auto health = http_get(port, "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);

    ASSERT_TRUE(p.wait_until_catches(SIGTERM));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(60s), 0) << p.err();
    EXPECT_EQ(p.err(), "");
    EXPECT_NE(p.out().find("shutdown signal received; flushing cursor"), std::string::npos);
    // The service stopped before the busy message was through: its event never came, and
    // the final write holds the cursor from before it.
    EXPECT_EQ(client.next(2s), std::nullopt);
    auto cursor = json::parse(read_file(dir / "cursor.json"));
    ASSERT_TRUE(cursor) << read_file(dir / "cursor.json");
    EXPECT_EQ(*cursor->find(busy.host())->as_string(), "1");
    EXPECT_EQ(*cursor->find(other.host())->as_string(), "3");
}

}  // namespace
}  // namespace veldrune::test
