/*
 * Drives upstream::connect_and_stream against a local TestInstance whose WebSocket side plays one
 * queued script per connection, running the coroutine on a Runner and waiting for its Result. Each
 * test checks the shared effects of a connection: the INSTANCE_CONNECTED gauge for the host and
 * the ctx.connected count, which rise after the handshake and fall on every way out, and the log
 * lines captured from Debug up. Other tests cover the request target built from stream and token,
 * certificate and name checks, the trust store read per attempt, idle and connect timeouts, and
 * cancellation.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "capture_log.hpp"
#include "metrics.hpp"
#include "test_instance.hpp"
#include "trust_store.hpp"
#include "upstream.hpp"
#include "upstream_run_support.hpp"
#include "upstream_test_ctx.hpp"

namespace veldrune {
namespace {

using namespace std::chrono_literals;
using test::TestInstance;
using test::WsAction;
using test::WsScript;
using Result = Expected<void, upstream::UpstreamError>;
using Runner = test::Runner<Result>;

// The log target every upstream line must carry.
constexpr const char* TARGET = "veldrune_translator::upstream";

class Connection : public ::testing::Test {
  protected:
    // Captures from Debug up, so the handshake and close lines are visible; TearDown clears the
    // global logger so no later test writes into this fixture's capture.
    void SetUp() override { capture_ = test::CaptureLog::install(log::Level::Debug); }
    void TearDown() override { log::install(nullptr); }

    // A context for the local instance; its port makes the host label unique per test.
    UpstreamCtx local_ctx() {
        UpstreamCtx ctx = test::make_ctx(up_.host());
        // Points the stream at the fixture's own wss base, whatever make_ctx put there.
        ctx.streaming_base_url = up_.wss_base();
        // gauge() reads this label, so local_ctx must run before gauge() is used.
        host_ = ctx.instance.host;
        return ctx;
    }
    std::int64_t gauge() { return metrics::INSTANCE_CONNECTED.with({host_}).get(); }

    std::vector<test::CapturedEvent> with_message(const char* m) {
        return capture_->with_message(m);
    }

    TestInstance up_;
    test::TrustCa trust_{up_.ca()};
    std::shared_ptr<test::CaptureLog> capture_;
    std::string host_;
};

TEST_F(Connection, HandsMessagesOnAndEndsCleanlyOnClose) {
    UpstreamCtx ctx = local_ctx();
    // A blank and the characters + / = & force percent-encoding in the query; the colon in the
    // stream is left as is, as the target below shows.
    ctx.instance.stream = "hashtag:local tag";
    ctx.instance.access_token = "tok+en/=&";
    auto rx = ctx.tx.subscribe();
    const std::string update = test::envelope("update", test::status_json("9", "https://m/9"));
    // A text frame, a valid binary frame, a binary frame that is not UTF-8, a ping, then hold,
    // which stops the script until release() so the connected state can be checked, and then a
    // normal close.
    up_.push_ws(WsScript{{WsAction::text(update), WsAction::binary("{\"event\":\"x\"}"),
                          WsAction::binary("\xff\xfe"), WsAction::ping(), WsAction::hold(),
                          WsAction::close(1000, "bye")}});

    const auto received0 = metrics::EVENTS_RECEIVED_TOTAL.with({host_}).get();
    const auto binary0 = metrics::INSTANCE_DROPPED_TOTAL.with({host_, "non_utf8_binary"}).get();
    Runner run(upstream::connect_and_stream(ctx));

    // Connected while it reads: the gauge and the shared count follow the connection.
    ASSERT_TRUE(TestInstance::wait_until([&] { return up_.ws_open() == 1 && gauge() == 1; }));
    EXPECT_EQ(ctx.connected->load(), 1u);
    // Lets the held script go on to its close frame; the call then returns success.
    up_.release();
    ASSERT_TRUE(run.wait());
    ASSERT_TRUE(run.result()) << run.result().error();

    EXPECT_EQ(gauge(), 0);
    EXPECT_EQ(ctx.connected->load(), 0u);
    // Text and valid UTF-8 binary count as received; invalid binary only as dropped.
    EXPECT_EQ(metrics::EVENTS_RECEIVED_TOTAL.with({host_}).get() - received0, 2u);
    EXPECT_EQ(metrics::INSTANCE_DROPPED_TOTAL.with({host_, "non_utf8_binary"}).get() - binary0, 1u);
    // Only the update envelope becomes an event; the binary frame names another event, and the
    // ping is no envelope.
    auto sent = test::take(rx, 1);
    ASSERT_EQ(sent.size(), 1u);

    ASSERT_EQ(up_.ws_targets().size(), 1u);
    EXPECT_EQ(up_.ws_targets()[0],
              "/api/v1/streaming?stream=hashtag:local%20tag&access_token=tok%2Ben%2F%3D%26");

    auto connecting = with_message("connecting upstream");
    ASSERT_EQ(connecting.size(), 1u);
    EXPECT_EQ(connecting[0].level, log::Level::Info);
    EXPECT_EQ(connecting[0].target, TARGET);
    using F = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(connecting[0].fields, (F{{"host", host_},
                                       {"stream", "hashtag:local tag"},
                                       {"streaming_base_url", up_.wss_base()}}));
    auto ok = with_message("WS handshake ok");
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_EQ(ok[0].fields, (F{{"host", host_}, {"status", "101 Switching Protocols"}}));
    auto closed = with_message("upstream sent Close");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].fields, (F{{"host", host_}}));

    // The token reaches no log line in any form.
    for (const auto& e : capture_->events()) {
        for (const auto& [name, value] : e.fields) {
            EXPECT_EQ(value.find("tok"), std::string::npos) << e.message << " " << name;
        }
    }
}

TEST_F(Connection, PlainWsWorksAndAnEmptyStreamAndTokenKeepTheirKeys) {
    UpstreamCtx ctx = local_ctx();
    ctx.streaming_base_url = up_.ws_base() + "/";  // not trimmed: the path gets two slashes
    ctx.instance.stream = "";
    ctx.instance.access_token = "";
    up_.push_ws(WsScript{{WsAction::close()}});
    Runner run(upstream::connect_and_stream(ctx));
    ASSERT_TRUE(run.wait());
    EXPECT_TRUE(run.result());
    ASSERT_EQ(up_.ws_targets().size(), 1u);
    // Both keys stay in the query, with empty values.
    EXPECT_EQ(up_.ws_targets()[0], "//api/v1/streaming?stream=&access_token=");
}

// Every way out after the handshake restores the gauge and the count; the ways out
// before it never touch them.
TEST_F(Connection, FailuresAndTheirEffectOnConnectedState) {
    struct Row {
        const char* name;
        WsScript script;
        // Tells which rows must have set the gauge and then cleared it.
        bool handshake;  // whether the handshake succeeds
    };
    const Row rows[] = {
        {"dropped", WsScript{{WsAction::text("{}"), WsAction::drop()}}, true},
        {"refused", WsScript::refuse(403), false},
        {"text_not_utf8", WsScript{{WsAction::text("\xc3\x28")}}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        UpstreamCtx ctx = local_ctx();
        // Preset to 7. A failure after the handshake leaves 0, which shows the gauge is set rather
        // than stepped up and down (7+1-1 would give 7); a failure before it leaves the 7.
        metrics::INSTANCE_CONNECTED.with({host_}).set(7);
        up_.push_ws(r.script);
        // Counted before the run, because the capture keeps the events of every earlier row.
        const auto handshakes = with_message("WS handshake ok").size();
        Runner run(upstream::connect_and_stream(ctx));
        ASSERT_TRUE(run.wait());
        ASSERT_FALSE(run.result());
        EXPECT_FALSE(run.result().error().empty());
        EXPECT_EQ(run.result().error().find("secret-token"), std::string::npos);
        EXPECT_EQ(ctx.connected->load(), 0u);
        EXPECT_EQ(gauge(), r.handshake ? 0 : 7);
        EXPECT_EQ(with_message("WS handshake ok").size() - handshakes, r.handshake ? 1u : 0u);
    }
}

TEST_F(Connection, RefusedHandshakeNamesTheStatus) {
    UpstreamCtx ctx = local_ctx();
    up_.push_ws(WsScript::refuse(401));
    Runner run(upstream::connect_and_stream(ctx));
    ASSERT_TRUE(run.wait());
    ASSERT_FALSE(run.result());
    EXPECT_EQ(run.result().error(), "HTTP error: 401 Unauthorized");
}

TEST_F(Connection, CancellationAndDestructionReleaseTheGuard) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "runtime destroyed" : "cancelled");
        UpstreamCtx ctx = local_ctx();
        up_.push_ws(WsScript{{WsAction::hold()}});
        {
            // In the destroy case stop() ends the run without waiting for a result; in the other
            // case cancel() makes the call return an error.
            Runner run(upstream::connect_and_stream(ctx), !destroy);
            ASSERT_TRUE(TestInstance::wait_until([&] { return gauge() == 1; }));
            EXPECT_EQ(ctx.connected->load(), 1u);
            if (destroy) {
                run.stop();  // the suspended read is destroyed, not completed
            } else {
                run.cancel();
                ASSERT_TRUE(run.wait());
                EXPECT_FALSE(run.result());
            }
        }
        // Checked after the Runner's scope has closed, so both the destroyed and the cancelled
        // call must have released the connection state by then.
        EXPECT_EQ(gauge(), 0);
        EXPECT_EQ(ctx.connected->load(), 0u);
    }
}

// A cancellation that lands between two steps, or on a step that ignores it, still ends
// the call with an error: no exception, no read left waiting for ever.
TEST_F(Connection, CancellationAtAnyStepEndsTheCallWithAnError) {
    // Delays from none up to 20 ms let the cancel land at different points: while connecting,
    // during the handshake, or while reading the frame and then waiting on hold.
    for (int delay_us : {0, 50, 200, 500, 1000, 2000, 3000, 5000, 8000, 12000, 20000}) {
        SCOPED_TRACE(delay_us);
        UpstreamCtx ctx = local_ctx();
        up_.push_ws(WsScript{{WsAction::text("{}"), WsAction::hold()}});
        Runner run(upstream::connect_and_stream(ctx));
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        run.cancel();
        ASSERT_TRUE(run.wait());
        // The error must come back as a Result, never as an exception out of the coroutine.
        EXPECT_EQ(run.exception(), nullptr);
        EXPECT_FALSE(run.result());
        EXPECT_EQ(ctx.connected->load(), 0u);
    }
}

TEST_F(Connection, SchemeOtherThanWsFailsBeforeAnyNetworkActivity) {
    UpstreamCtx ctx = local_ctx();
    ctx.streaming_base_url = up_.https_url("");
    Runner run(upstream::connect_and_stream(ctx));
    ASSERT_TRUE(run.wait());
    EXPECT_FALSE(run.result());
    // No TCP connection reaches the instance, yet the connecting line is logged once, so the
    // scheme is checked after that line.
    EXPECT_EQ(up_.tcp_connections(), 0u);
    EXPECT_EQ(with_message("connecting upstream").size(), 1u);
}

TEST_F(Connection, UntrustedCertificateIsRefused) {
    UpstreamCtx ctx = local_ctx();
    test::TestCa other;
    // Trusting only another CA makes the fixture's chain fail verification, and the server never
    // sees a WebSocket upgrade.
    test::TrustCa trust_other(other);
    Runner run(upstream::connect_and_stream(ctx));
    ASSERT_TRUE(run.wait());
    ASSERT_FALSE(run.result());
    EXPECT_NE(run.result().error().find("certificate verify failed"), std::string::npos)
        << run.result().error();
    EXPECT_EQ(up_.ws_connections(), 0u);
}

// A trusted chain is not enough: its leaf must name the host of the URL, as a name or as
// an address; a name goes out as the server name, an address does not.
TEST_F(Connection, CertificateMustNameTheHostAndNamesAreSent) {
    struct Row {
        const char* name;
        const char* certificate_names;
        const char* common_name;
        const char* url_host;
        const char* server_name;  // nullptr: the attempt is refused
    };
    const Row rows[] = {
        {"name", "DNS:localhost,IP:127.0.0.1", "localhost", "localhost", "localhost"},
        {"address", "DNS:localhost,IP:127.0.0.1", "localhost", "127.0.0.1", ""},
        {"other name", "DNS:elsewhere.test,IP:127.0.0.1", "elsewhere.test", "localhost", nullptr},
        {"name in the common name only", "IP:127.0.0.1", "localhost.test", "localhost", nullptr},
        {"address not named", "DNS:localhost", "localhost", "127.0.0.1", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto ca = std::make_shared<const test::TestCa>(r.certificate_names, r.common_name);
        // A fresh instance per row, built around that row's CA.
        TestInstance up(TestInstance::Options{ca, 0, 0});
        test::TrustCa trust(*ca);
        UpstreamCtx ctx = test::make_ctx(up.host());
        ctx.streaming_base_url =
            std::string("wss://") + r.url_host + ":" + std::to_string(up.port());
        up.push_ws(WsScript{{WsAction::close()}});
        Runner run(upstream::connect_and_stream(ctx));
        ASSERT_TRUE(run.wait());
        if (r.server_name) {
            EXPECT_TRUE(run.result()) << run.result().error();
            // Exactly one handshake, carrying that server name.
            EXPECT_EQ(up.server_names(), std::vector<std::string>{r.server_name});
        } else {
            ASSERT_FALSE(run.result());
            EXPECT_NE(run.result().error().find("certificate verify failed"), std::string::npos)
                << run.result().error();
            EXPECT_EQ(up.ws_connections(), 0u);
        }
    }
}

// The store is looked at anew for every attempt, though parsed only when it changed: a
// root taken out of the bundle file or the hashed directory fails the next attempt, and
// one put back passes it again.
TEST_F(Connection, EveryAttemptSeesTheStoreAsItIsNow) {
    UpstreamCtx ctx = local_ctx();
    const test::TestCa& ca = up_.ca();
    for (bool in_directory : {false, true}) {
        SCOPED_TRACE(in_directory ? "hashed directory" : "bundle file");
        test::TrustStore store;
        for (bool trusted : {true, false, true}) {
            // Adds or removes the CA in the bundle file or in the hashed directory; the middle
            // step of each sequence takes it out.
            store.trust(ca, in_directory, trusted);
            // A script only for attempts that can reach the WebSocket stage; an untrusted one
            // fails in TLS first.
            if (trusted) up_.push_ws(WsScript{{WsAction::close()}});
            Runner run(upstream::connect_and_stream(ctx));
            ASSERT_TRUE(run.wait());
            if (trusted) {
                EXPECT_TRUE(run.result()) << run.result().error();
            } else {
                ASSERT_FALSE(run.result());
                EXPECT_NE(run.result().error().find("certificate verify failed"), std::string::npos)
                    << run.result().error();
            }
        }
    }
}

TEST_F(Connection, SilentConnectionTimesOutButPingsKeepItAlive) {
    upstream::StreamLimits limits;
    // A 600 ms idle limit. The first script pauses 250 ms three times, 750 ms in all, with each
    // gap under the limit; the second holds and so must time out.
    limits.idle_timeout = 600ms;

    UpstreamCtx ctx = local_ctx();
    // Pings closer together than the limit, spanning more than it, keep it open.
    up_.push_ws(WsScript{{WsAction::wait(250ms), WsAction::ping(), WsAction::wait(250ms),
                          WsAction::ping(), WsAction::wait(250ms), WsAction::close()}});
    // Queued now and taken by the second run.
    up_.push_ws(WsScript{{WsAction::hold()}});
    {
        Runner run(upstream::connect_and_stream(ctx, limits));
        ASSERT_TRUE(run.wait());
        EXPECT_TRUE(run.result()) << run.result().error();
    }
    {
        Runner run(upstream::connect_and_stream(ctx, limits));
        ASSERT_TRUE(run.wait());
        ASSERT_FALSE(run.result());
        EXPECT_EQ(run.result().error(), "no frame from upstream for 600 ms");
        EXPECT_EQ(gauge(), 0);
        EXPECT_EQ(ctx.connected->load(), 0u);
    }
}

TEST_F(Connection, ConnectionAttemptIsBounded) {
    // A listener that completes TCP handshakes but never answers the TLS hello.
    boost::asio::io_context io;
    // Bound to a free port but never accepted on or run: the kernel completes TCP and nothing ever
    // answers the TLS hello.
    boost::asio::ip::tcp::acceptor mute(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    UpstreamCtx ctx = local_ctx();
    ctx.streaming_base_url = "wss://127.0.0.1:" + std::to_string(mute.local_endpoint().port());
    upstream::StreamLimits limits;
    // The 300 ms bound is quoted in the error below.
    limits.connect_timeout = 300ms;
    Runner run(upstream::connect_and_stream(ctx, limits));
    ASSERT_TRUE(run.wait());
    ASSERT_FALSE(run.result());
    EXPECT_EQ(run.result().error(), "WebSocket connection attempt timed out after 300 ms");
    EXPECT_EQ(ctx.connected->load(), 0u);
}

}  // namespace
}  // namespace veldrune
