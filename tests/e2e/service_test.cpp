// The service as an operator sees it: exit statuses, start-up reports, log lines,
// "/health" and "/metrics", and the shutdown on SIGTERM.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "http_get.hpp"
#include "paths.hpp"
#include "process.hpp"
#include "veldrune/json.hpp"

namespace veldrune::test {
namespace {

// Builds a config with no instances: the socket goes under `run/`, the cursor under `state/`, and
// metrics listen on loopback at `port`. `extra_translator` is placed before
// `[translator.metrics]`, so its keys still belong to `[translator]`. Some tests find and replace
// the cursor path by its text, so that text must appear in the result exactly once.
std::string minimal_config(const TempDir& dir, unsigned short port,
                           const std::string& extra_translator = "") {
    return "[translator]\n"
           "ipc_socket_path = \"" +
           (dir / "run/events.sock").string() +
           "\"\n"
           "cursor_path = \"" +
           (dir / "state/cursor.json").string() +
           "\"\n"
           "instances = []\n" +
           extra_translator +
           "[translator.metrics]\n"
           "bind = \"127.0.0.1:" +
           std::to_string(port) + "\"\n";
}

// The binary's path goes in front of `args` to form the full command line. The child runs with
// `env` and with the temporary directory as its working directory, so the relative `out.txt` and
// config paths resolve there.
Process start(const TempDir& dir, std::vector<std::string> args,
              std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), service_binary().string());
    return Process(Process::Options{args, env, dir.path()});
}

// The "fields" object of each JSON log line, with its message.
std::vector<JsonValue> log_events(const Process& p) {
    std::vector<JsonValue> out;
    for (const auto& line : p.out_lines()) {
        auto v = json::parse(line);
        // A line that is not JSON fails the test, but the loop keeps going, so later lines are
        // still collected and reported.
        EXPECT_TRUE(v.has_value()) << "not a JSON line: " << line;
        if (v) out.push_back(std::move(*v));
    }
    return out;
}

// Returns an empty string when "fields" or its "message" is missing or is not a string. A
// malformed line then fails the comparison instead of dereferencing null.
std::string message_of(const JsonValue& line) {
    auto* m = line.find("fields") ? line.find("fields")->find("message") : nullptr;
    return m && m->as_string() ? *m->as_string() : "";
}

TEST(CommandLine, HelpVersionAndUsageErrors) {
    TempDir dir;
    {
        auto p = start(dir, {"--version"});
        EXPECT_EQ(p.wait(), 0);
        EXPECT_EQ(p.out(), "veldrune-translator 0.1.0\n");
    }
    {
        auto p = start(dir, {"--help"});
        EXPECT_EQ(p.wait(), 0);
        EXPECT_NE(p.out().find("Pulls Mastodon-API streaming feeds from N instances"),
                  std::string::npos);
        EXPECT_NE(p.out().find("CONFIG"), std::string::npos);
        EXPECT_NE(p.out().find("VELDRUNE_CONFIG"), std::string::npos);
        EXPECT_NE(p.out().find("/etc/veldrune/veldrune.toml"), std::string::npos);
    }
    // Each vector is a complete command line. `--config` alone lacks its value, and the `=x` forms
    // give a value to flags that take none. Each must exit with status 2, print nothing on stdout
    // and explain itself on stderr.
    for (auto bad : std::vector<std::vector<std::string>>{
             {"--bogus"}, {"--config"}, {"extra"}, {"--help=x"}, {"-h=x"}, {"--version=x"}}) {
        auto p = start(dir, bad);
        EXPECT_EQ(p.wait(), 2) << bad[0];
        EXPECT_EQ(p.out(), "");
        EXPECT_NE(p.err(), "");
    }
}

TEST(Startup, MissingConfigFileReportsTheChain) {
    TempDir dir;
    auto missing = (dir / "nope.toml").string();
    // The option wins over the environment variable.
    auto p = start(dir, {"--config", missing}, {{"VELDRUNE_CONFIG", "/elsewhere.toml"}});
    EXPECT_EQ(p.wait(), 1);
    // The report has the top-level message, a blank line, then "Caused by:" with causes numbered
    // from 0 and indented four spaces.
    EXPECT_EQ(p.err(), "Error: loading config from " + missing + "\n\nCaused by:\n    0: reading " +
                           missing + "\n    1: No such file or directory (os error 2)\n");
    // The failure happens before the start-up log line, so stdout never shows it.
    EXPECT_EQ(p.out().find("veldrune-translator starting"), std::string::npos);
}

TEST(Startup, ConfigPathFromTheEnvironment) {
    TempDir dir;
    auto missing = (dir / "env.toml").string();
    auto p = start(dir, {}, {{"VELDRUNE_CONFIG", missing}});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err().rfind("Error: loading config from " + missing + "\n", 0), 0u) << p.err();
}

TEST(Startup, EmptyConfigVariableIsAPathNotAnAbsence) {
    TempDir dir;
    // The variable is set but empty, so the empty string is the path. Reading it fails with ENOENT
    // instead of falling back to the default location.
    auto p = start(dir, {}, {{"VELDRUNE_CONFIG", ""}});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(),
              "Error: loading config from \n\nCaused by:\n    0: reading \n    1: No such file or "
              "directory (os error 2)\n");
}

TEST(Startup, CursorPathThatIsNotARegularFile) {
    TempDir dir;
    auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // One FIFO and one character device. Neither passes the regular-file check, and each gives a
    // report with a single unnumbered cause.
    for (const std::string& path : {fifo.string(), std::string("/dev/zero")}) {
        auto cfg = minimal_config(dir, free_port());
        // Swaps the generated cursor path for the special file's path, keeping the rest of the
        // config.
        cfg.replace(cfg.find((dir / "state/cursor.json").string()),
                    (dir / "state/cursor.json").string().size(), path);
        auto p = start(dir, {"--config", dir.write("c.toml", cfg).string()});
        EXPECT_EQ(p.wait(), 1) << path;
        EXPECT_EQ(p.err(), "Error: reading cursor file " + path +
                               "\n\nCaused by:\n    not a regular file\n");
    }
}

TEST(Startup, TomlSyntaxErrorHasNumberedCauses) {
    TempDir dir;
    auto cfg = dir.write("bad.toml", "[translator\n");
    auto p = start(dir, {"--config", cfg.string()});
    EXPECT_EQ(p.wait(), 1);
    auto err = p.err();
    EXPECT_EQ(
        err.rfind(
            "Error: loading config from " + cfg.string() +
                "\n\nCaused by:\n    0: parsing TOML\n    1: TOML parse error at line 1, column ",
            0),
        0u)
        << err;
    // Further lines of the multi-line diagnostic are aligned under its first line.
    auto second_line = err.find('\n', err.find("    1: ")) + 1;
    // Seven spaces are the four-space cause indent plus the width of "1: ". A second diagnostic
    // line that starts with them lines up under the first line's text.
    EXPECT_EQ(err.substr(second_line, 7), "       ") << err;
}

TEST(Startup, KeysNestedBeyondTheBoundAreRefusedNotACrash) {
    // Deep enough to overflow the TOML reader's recursion if it ever saw the file.
    TempDir dir;
    std::string deep;
    // Builds a dotted key of 50,001 segments. The service must reject it through its 256-level
    // bound with a parse error and exit status 1, not by running out of stack.
    for (int i = 0; i < 50'000; ++i) deep += "a.";
    auto cfg = dir.write("deep.toml", deep + "a = 1\n");
    auto p = start(dir, {"--config", cfg.string()});
    EXPECT_EQ(p.wait(), 1);
    auto err = p.err();
    EXPECT_EQ(
        err.rfind("Error: loading config from " + cfg.string() +
                      "\n\nCaused by:\n    0: parsing TOML\n    1: TOML parse error at line 1",
                  0),
        0u)
        << err.substr(0, 400);
    EXPECT_NE(err.find("nesting deeper than 256 levels"), std::string::npos) << err.substr(0, 400);
}

TEST(Startup, BindFailureIsAOneLineReport) {
    TempDir dir;
    // Hold the port so the service cannot bind it.
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // `addr` is value-initialised, so `sin_port` is 0 and the kernel picks a free port.
    // `getsockname` reads that port back for the config.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    auto cfg = dir.write("c.toml", minimal_config(dir, ntohs(addr.sin_port)));

    auto p = start(dir, {"--config", cfg.string()});
    // The holder is still listening while the service starts, and it is closed only after the
    // service has exited.
    EXPECT_EQ(p.wait(), 1);
    ::close(holder);
    EXPECT_EQ(p.err(), "Error: Address already in use (os error 98)\n");
    // The start-up line is logged before the bind, so it appears even though the bind fails.
    EXPECT_NE(p.out().find("veldrune-translator starting"), std::string::npos);
}

TEST(Startup, CursorFileThatIsNotJson) {
    TempDir dir;
    auto cursor = dir.write("state/cursor.json", "{not json");
    auto cfg = dir.write("c.toml", minimal_config(dir, free_port()));
    auto p = start(dir, {"--config", cfg.string()});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(
        p.err().rfind("Error: parsing cursor file " + cursor.string() + "\n\nCaused by:\n    ", 0),
        0u)
        << p.err();
    // The metrics server is already listening when the cursor file is parsed, so the cursor error
    // comes after that line.
    EXPECT_NE(p.out().find("translator metrics + health server listening"), std::string::npos);
}

TEST(Startup, SocketPathTooLong) {
    TempDir dir;
    // "/tmp/" plus 110 characters is 115 bytes, longer than the 108-byte `sun_path` of a Linux
    // Unix socket address.
    std::string long_path = "/tmp/" + std::string(110, 's');
    auto cfg = dir.write("c.toml", "[translator]\nipc_socket_path = \"" + long_path +
                                       "\"\ncursor_path = \"" + (dir / "cursor.json").string() +
                                       "\"\ninstances = []\n[translator.metrics]\nbind = "
                                       "\"127.0.0.1:" +
                                       std::to_string(free_port()) + "\"\n");
    auto p = start(dir, {"--config", cfg.string()});
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(), "Error: path must be shorter than SUN_LEN\n");
}

TEST(Service, StartsServesAndStopsOnSigterm) {
    TempDir dir;
    auto port = free_port();
    dir.write("state/cursor.json", "{\"a.example\": \"109\"}");
    auto cfg = dir.write("c.toml", minimal_config(dir, port));
    auto p = start(dir, {"--config", cfg.string()});
    // The UDS line means set-up is complete. Waiting until SIGTERM is caught also ensures the
    // signal is handled and does not kill the process by its default action.
    ASSERT_TRUE(p.wait_for_line("UDS server listening")) << p.out() << p.err();
    ASSERT_TRUE(p.wait_until_catches(SIGTERM));

    auto health = http_get(port, "/health");
    ASSERT_TRUE(health);
    // The config lists no instances, so health reports 503 while metrics still answer.
    EXPECT_EQ(health->status, 503);
    EXPECT_EQ(health->body, "no instances connected\n");

    auto metrics = http_get(port, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_EQ(metrics->status, 200);
    EXPECT_NE(metrics->headers.find("text/plain; charset=utf-8"), std::string::npos);

    // The cursor file is rewritten by the final flush, in its written form.
    dir.write("state/cursor.json", "{\"b.example\":\"7\", \"a.example\": \"109\"}\n");
    auto before = read_file(dir / "state/cursor.json");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.err(), "");

    auto events = log_events(p);
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(message_of(events[0]), "veldrune-translator starting");
    // `instances = []` in the config gives a count of 0.
    EXPECT_EQ(events[0].find("fields")->find("instance_count")->number_text(), "0");
    EXPECT_EQ(*events[0].find("fields")->find("ipc")->as_string(),
              (dir / "run/events.sock").string());
    EXPECT_EQ(*events[0].find("target")->as_string(), "veldrune_translator");
    EXPECT_EQ(message_of(events.back()), "shutdown signal received; flushing cursor");

    // Loaded at start, so "b.example" (written later) is not in it.
    EXPECT_EQ(read_file(dir / "state/cursor.json"), "{\n  \"a.example\": \"109\"\n}");
    EXPECT_NE(before, read_file(dir / "state/cursor.json"));
    struct stat st;
    // The socket file is still there after a clean exit.
    ASSERT_EQ(::stat((dir / "run/events.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

// Idle clients that fill the server's connection cap, and clients that trickle a header,
// must not shut out an operator's probe.
TEST(Service, HealthAndMetricsAnswerWhileIdleConnectionsHoldEverySeat) {
    TempDir dir;
    auto port = free_port();
    auto cfg = dir.write("c.toml", minimal_config(dir, port));
    auto p = start(dir, {"--config", cfg.string()});
    ASSERT_TRUE(p.wait_for_line("UDS server listening")) << p.out() << p.err();

    // Opens a loopback connection and sends `first_bytes`, if any, without ever finishing a
    // request. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test.
    auto open_idle = [port](const char* first_bytes) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (*first_bytes) ::send(fd, first_bytes, std::strlen(first_bytes), MSG_NOSIGNAL);
        return fd;
    };
    std::vector<int> idle;
    // The connections add up across rounds: each round opens 100 more, 500 in all, and none is
    // closed until the end. Half send nothing and half stop partway through a header.
    for (int round = 0; round < 5; ++round) {
        // More than the cap each round, silent ones and ones stuck inside a request head.
        for (int i = 0; i < 50; ++i) idle.push_back(open_idle(""));
        for (int i = 0; i < 50; ++i) idle.push_back(open_idle("GET /health HTTP/1.1\r\nHo"));
        for (const char* target : {"/health", "/metrics"}) {
            auto answer = http_get(port, target);
            ASSERT_TRUE(answer) << target << " in round " << round;
            // There are no instances, so "/health" answers 503 and "/metrics" answers 200. Any
            // answer at all shows the probe got a seat.
            EXPECT_EQ(answer->status, std::string(target) == "/health" ? 503 : 200);
        }
    }
    for (int fd : idle) ::close(fd);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
}

TEST(Service, FinalFlushFailureIsAWarningAndExitZero) {
    TempDir dir;
    auto port = free_port();
    auto cfg = dir.write("c.toml", minimal_config(dir, port));
    auto p = start(dir, {"--config", cfg.string()});
    ASSERT_TRUE(p.wait_for_line("UDS server listening")) << p.out() << p.err();
    // SIGINT is waited for and sent here, showing it also leads to the shutdown flush.
    ASSERT_TRUE(p.wait_until_catches(SIGINT));
    // The cursor's directory disappears: the temporary file cannot be created.
    std::filesystem::remove_all(dir / "state");
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(), 0);
    auto events = log_events(p);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(message_of(events.back()), "final cursor flush failed");
    EXPECT_EQ(*events.back().find("level")->as_string(), "WARN");
    // The warning carries the directory in which the temporary file could not be created.
    EXPECT_EQ(*events.back().find("fields")->find("error")->as_string(),
              "creating tempfile in " + (dir / "state").string());
}

TEST(Service, RaisesTheSoftDescriptorLimitToTheHardOne) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    TempDir dir;
    auto cfg = dir.write("c.toml", minimal_config(dir, free_port()));
    // The child inherits a soft limit below the hard one, as under systemd.
    rlimit lowered = own;
    // Lowers the soft limit to 256, or to the hard limit if that is smaller. It is set before the
    // spawn so the child inherits it, then restored so the test process keeps its own limit.
    lowered.rlim_cur = std::min<rlim_t>(own.rlim_max, 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto p = start(dir, {"--config", cfg.string()});
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_TRUE(p.wait_for_line("UDS server listening")) << p.out() << p.err();
    ASSERT_TRUE(p.wait_until_catches(SIGTERM));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);

    const JsonValue* fields = nullptr;
    auto events = log_events(p);
    for (const auto& e : events) {
        // If several "descriptor limit" lines appear, the last one is kept.
        if (message_of(e) == "descriptor limit") fields = e.find("fields");
    }
    ASSERT_NE(fields, nullptr) << p.out();
    // Both the reported soft and hard values must equal the test's hard limit, showing the soft
    // limit was raised all the way.
    EXPECT_EQ(fields->find("soft")->number_text(), std::to_string(own.rlim_max));
    EXPECT_EQ(fields->find("hard")->number_text(), std::to_string(own.rlim_max));
}

TEST(Service, LogFilterFromTheEnvironment) {
    TempDir dir;
    auto cfg = dir.write("c.toml", minimal_config(dir, free_port()));
    // With the filter at "warn", a clean start and stop produce no log output at all.
    auto p = start(dir, {"--config", cfg.string()}, {{"VELDRUNE_LOG", "warn"}});
    // Nothing at INFO appears; wait for the signal handler instead of a log line.
    ASSERT_TRUE(p.wait_until_catches(SIGTERM));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_EQ(p.out(), "");
}

}  // namespace
}  // namespace veldrune::test
