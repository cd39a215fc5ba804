// The cursor store and its file: the written form, loading, flushing through a
// temporary file, flush failures, and the periodic flusher.

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "capture_log.hpp"
#include "cursor.hpp"
#include "process.hpp"
#include "veldrune/json.hpp"

namespace veldrune {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Takes the capabilities that let root ignore file permission bits out of the calling
// thread's effective set (the raw system call acts on one thread), and gives them back.
class WithoutFileOverride {
  public:
    WithoutFileOverride() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct dropped[2] = {saved_[0], saved_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            dropped[cap / 32].effective &= ~(1u << (cap % 32));
        }
        active_ = ::syscall(SYS_capset, &header_, dropped) == 0;
    }
    ~WithoutFileOverride() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    WithoutFileOverride(const WithoutFileOverride&) = delete;
    WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// Names in `dir` other than `keep`: where a temporary file would show up.
std::vector<std::string> entries(const fs::path& dir, const std::string& keep = "") {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        auto name = e.path().filename().string();
        if (name != keep) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(CursorEncode, WrittenFormAndEscapes) {
    struct Case {
        CursorMap map;
        std::string bytes;
    };
    const Case cases[] = {
        {{}, "{}"},
        {{{"mastodon.example", "109"}}, "{\n  \"mastodon.example\": \"109\"\n}"},
        {{{"q\"b\\s/", "\b\t\n\f\r"}}, "{\n  \"q\\\"b\\\\s/\": \"\\b\\t\\n\\f\\r\"\n}"},
        {{{std::string("\x01\x1f\x7f", 3), "\xc3\xa9\xe2\x82\xac"}},
         "{\n  \"\\u0001\\u001f\x7f\": \"\xc3\xa9\xe2\x82\xac\"\n}"},
        {{{std::string("a\0b", 3), ""}}, "{\n  \"a\\u0000b\": \"\"\n}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cursor::encode(c.map), c.bytes);
    }

    // Members in any order, separated by a comma and a line feed.
    auto two = cursor::encode({{"a", "1"}, {"b", "2"}});
    EXPECT_TRUE(two == "{\n  \"a\": \"1\",\n  \"b\": \"2\"\n}" ||
                two == "{\n  \"b\": \"2\",\n  \"a\": \"1\"\n}")
        << two;
}

TEST(CursorLoad, ReadFormAndItsErrors) {
    struct Case {
        const char* name;
        std::string content;
        CursorMap map;                   // when it loads
        std::vector<std::string> chain;  // when it fails; "{}" stands for the path
    };
    const Case cases[] = {
        {"empty", "", {}, {}},
        {"blank", " \n\t\r\n  ", {}, {}},
        {"unicode blank", "\xc2\xa0\xe2\x80\xa8 \xe3\x80\x80", {}, {}},
        {"object",
         "{\"a.example\": \"109\", \"b.example\": \"7\"}",
         {{"a.example", "109"}, {"b.example", "7"}},
         {}},
        {"whitespace around", "\n {\"a\":\"1\"} \n", {{"a", "1"}}, {}},
        {"duplicate host",
         "{\"a\": \"1\", \"b\": \"2\", \"a\": \"3\"}",
         {{"a", "3"}, {"b", "2"}},
         {}},
        {"escapes", "{\"q\\\"\\\\\\u0001\": \"\\n\\u00e9\"}", {{"q\"\\\x01", "\n\xc3\xa9"}}, {}},
        {"array",
         "[]",
         {},
         {"parsing cursor file {}", "invalid type: sequence, expected struct CursorMap"}},
        {"string",
         "\"x\"",
         {},
         {"parsing cursor file {}", "invalid type: string, expected struct CursorMap"}},
        {"number value",
         "{\"a\": 109}",
         {},
         {"parsing cursor file {}", "invalid type: integer `109`, expected a string"}},
        {"null value",
         "{\"a\": null}",
         {},
         {"parsing cursor file {}", "invalid type: null, expected a string"}},
        // Each occurrence of a repeated host is checked, not only the one that is kept.
        {"repeated host, first not a string",
         "{\"a\": 1, \"a\": \"x\"}",
         {},
         {"parsing cursor file {}", "invalid type: integer `1`, expected a string"}},
        {"repeated host, first of several wrong values in file order",
         "{\"b\": \"1\", \"a\": [1], \"b\": {}, \"a\": \"2\"}",
         {},
         {"parsing cursor file {}", "invalid type: sequence, expected a string"}},
        {"repeated host, last not a string",
         "{\"a\": \"1\", \"a\": true}",
         {},
         {"parsing cursor file {}", "invalid type: boolean `true`, expected a string"}},
        {"trailing text", "{\"a\": \"1\"} x", {}, {"parsing cursor file {}"}},
        {"two documents", "{} {}", {}, {"parsing cursor file {}"}},
        {"broken", "{not json", {}, {"parsing cursor file {}"}},
        {"not UTF-8",
         "{\"a\": \"\xff\"}",
         {},
         {"reading cursor file {}", "stream did not contain valid UTF-8"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto path = dir.write("cursor.json", c.content);
        auto loaded = Cursor::load(path);
        if (c.chain.empty()) {
            ASSERT_TRUE(loaded) << loaded.error().display();
            for (const auto& [host, id] : c.map) EXPECT_EQ((*loaded)->get(host), id) << host;
            // Nothing more than these entries: written back, the file holds exactly them.
            ASSERT_TRUE((*loaded)->flush());
            auto back = json::parse(test::read_file(path));
            ASSERT_TRUE(back && back->as_object());
            EXPECT_EQ(back->as_object()->size(), c.map.size());
            continue;
        }
        ASSERT_FALSE(loaded);
        const auto& chain = loaded.error().chain;
        ASSERT_GE(chain.size(), 2u);
        auto context = c.chain[0];
        context.replace(context.find("{}"), 2, path.string());
        EXPECT_EQ(chain[0], context);
        if (c.chain.size() > 1) {
            EXPECT_EQ(chain[1], c.chain[1]);
        }
    }
}

// Updates through a slot land where updates by host do, an entry only appearing with
// its first update; a slot carried over to another cursor finds its entry there afresh.
TEST(CursorUpdate, ThroughASlotAsByHost) {
    Cursor by_host("/nonexistent/c.json", CursorMap{{"a.example", "1"}});
    Cursor by_slot("/nonexistent/c.json", CursorMap{{"a.example", "1"}});
    Cursor::Slot a, b;
    by_host.update("a.example", "2");
    by_slot.update(a, "a.example", "2");
    by_host.update("b.example", "7");
    by_slot.update(b, "b.example", "7");
    by_slot.update(b, "b.example", "8");
    by_host.update("b.example", "8");
    for (const char* host : {"a.example", "b.example", "c.example"}) {
        EXPECT_EQ(by_slot.get(host), by_host.get(host)) << host;
    }

    Cursor other("/nonexistent/c.json", CursorMap{});
    other.update(a, "a.example", "3");
    EXPECT_EQ(other.get("a.example"), "3");
    EXPECT_EQ(by_slot.get("a.example"), "2");
    EXPECT_EQ(other.get("b.example"), std::nullopt);
}

TEST(CursorLoad, MissingFileStartsEmptyAndCreatesTheDirectory) {
    TempDir dir;
    auto path = dir / "state/deeper/cursor.json";
    auto loaded = Cursor::load(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->get("a"), std::nullopt);
    EXPECT_TRUE(fs::is_directory(dir / "state/deeper"));
    EXPECT_FALSE(fs::exists(path));  // the file waits for the first flush

    // A directory at the path is not a file to read.
    auto as_dir = Cursor::load(dir / "state");
    ASSERT_FALSE(as_dir);
    EXPECT_EQ(as_dir.error().display(), "reading cursor file " + (dir / "state").string());
    EXPECT_EQ(as_dir.error().chain.at(1), "Is a directory (os error 21)");
}

TEST(CursorLoad, PathThatIsNotARegularFileIsAStartupError) {
    TempDir dir;
    auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Neither may block or read for ever: a FIFO without a writer, a device without end.
    for (const fs::path& path : {fifo, fs::path("/dev/zero")}) {
        SCOPED_TRACE(path.string());
        auto loaded = Cursor::load(path);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().chain,
                  (std::vector<std::string>{"reading cursor file " + path.string(),
                                            "not a regular file"}));
    }
}

TEST(CursorLoad, FileBeyondTheBoundIsNotRead) {
    TempDir dir;
    auto huge = dir.write("cursor.json", "{}");
    ASSERT_EQ(::truncate(huge.c_str(), (off_t{64} << 20) + 1), 0);  // sparse, not written
    auto loaded = Cursor::load(huge);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(
        loaded.error().chain,
        (std::vector<std::string>{"reading cursor file " + huge.string(), "larger than 64 MiB"}));
}

TEST(CursorFlush, WritesTheMapThatLoadReadsBack) {
    TempDir dir;
    auto path = dir / "cursor.json";
    auto cursor = *Cursor::load(path);
    cursor->update("a.example", "200");
    cursor->update("a.example", "100");  // smaller ids replace too: they are opaque
    cursor->update("tricky\"\\\n\x01", "id\twith\x1f controls");
    ASSERT_TRUE(cursor->flush());

    const std::string bytes = test::read_file(path);
    EXPECT_EQ(bytes, cursor::encode(
                         {{"a.example", "100"}, {"tricky\"\\\n\x01", "id\twith\x1f controls"}}));
    auto back = *Cursor::load(path);
    EXPECT_EQ(back->get("a.example"), "100");
    EXPECT_EQ(back->get("tricky\"\\\n\x01"), "id\twith\x1f controls");

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0600 & ~mask);
    EXPECT_TRUE(entries(dir.path(), "cursor.json").empty());

    // An empty map is the two bytes "{}".
    auto empty = *Cursor::load(dir / "empty.json");
    ASSERT_TRUE(empty->flush());
    EXPECT_EQ(test::read_file(dir / "empty.json"), "{}");
}

TEST(CursorFlush, ReplacesASymlinkAndWorksWithABareFileName) {
    TempDir dir;
    auto target = dir.write("target.json", "{\"a\": \"1\"}");
    fs::create_symlink(target, dir / "link.json");
    auto cursor = *Cursor::load(dir / "link.json");
    EXPECT_EQ(cursor->get("a"), "1");
    cursor->update("a", "2");
    ASSERT_TRUE(cursor->flush());
    EXPECT_FALSE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(test::read_file(target), "{\"a\": \"1\"}");

    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    auto bare = *Cursor::load("bare.json");
    bare->update("h", "9");
    auto flushed = bare->flush();
    fs::current_path(cwd);
    ASSERT_TRUE(flushed) << flushed.error().chain.back();
    EXPECT_EQ(test::read_file(dir / "bare.json"), "{\n  \"h\": \"9\"\n}");
}

TEST(CursorFlush, FailuresLeaveNoTemporaryFileAndTheOldFileInPlace) {
    TempDir dir;
    dir.write("plain", "x");

    // The parent is a regular file: no temporary file can be made.
    auto under_file = *Cursor::load(dir / "plain/cursor.json");
    auto r = under_file->flush();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "creating tempfile in " + (dir / "plain").string());
    EXPECT_EQ(r.error().chain.at(1), "Not a directory (os error 20)");

    // The path is a directory: the rename fails after the write.
    fs::create_directories(dir / "taken/inside");
    auto onto_dir = Cursor(dir / "taken", {{"a", "1"}});
    r = onto_dir.flush();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain,
              std::vector<std::string>{"renaming cursor tempfile: failed to persist temporary "
                                       "file: Is a directory (os error 21)"});
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"plain", "taken"}));

    // No parent at all.
    r = Cursor("", {}).flush();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "cursor path has no parent directory");
    r = Cursor("/", {}).flush();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "cursor path has no parent directory");
}

TEST(CursorFlush, ReadOnlyDirectoryKeepsTheOldFile) {
    // Root writes into read-only directories; without the override capabilities (on this
    // thread alone) it is held to the permission bits like anyone else.
    WithoutFileOverride unprivileged;
    TempDir dir;
    auto ro = dir / "ro";
    fs::create_directories(ro);
    auto path = dir.write("ro/cursor.json", "{\"a\": \"1\"}");
    auto cursor = *Cursor::load(path);
    cursor->update("a", "2");
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
    auto r = cursor->flush();
    fs::permissions(ro, fs::perms::owner_all);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "creating tempfile in " + ro.string());
    EXPECT_EQ(test::read_file(path), "{\"a\": \"1\"}");
    EXPECT_EQ(entries(ro), std::vector<std::string>{"cursor.json"});
    EXPECT_EQ(cursor->get("a"), "2");
}

TEST(CursorFlush, FinalFlushIsTheLastWriteAndLeavesNoTemporaryFile) {
    TempDir dir;
    auto path = dir / "cursor.json";
    auto cursor = *Cursor::load(path);
    cursor->update("a", "old");

    // Periodic flushes run on other threads right up to and past the final one: none
    // may rename an older snapshot over it, or leave its temporary file behind.
    std::atomic<bool> stop{false};
    std::vector<std::thread> flushers;
    for (int i = 0; i < 3; ++i) {
        flushers.emplace_back([&] {
            while (!stop.load()) ASSERT_TRUE(cursor->flush());
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cursor->update("a", "final");
    ASSERT_TRUE(cursor->final_flush());
    cursor->update("a", "after");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& t : flushers) t.join();

    EXPECT_TRUE(cursor->flush());  // succeeds, writes nothing
    EXPECT_EQ(test::read_file(path), "{\n  \"a\": \"final\"\n}");
    EXPECT_TRUE(entries(dir.path(), "cursor.json").empty());
}

TEST(CursorFlusher, FlushesAfterOnePeriodAndLogsFailures) {
    auto log = test::CaptureLog::install(log::Level::Warn);
    TempDir dir;
    dir.write("plain", "x");
    auto good = *Cursor::load(dir / "cursor.json");
    good->update("a", "1");
    auto bad = *Cursor::load(dir / "plain/cursor.json");

    boost::asio::io_context io;
    cursor::spawn_flusher(io, good, 1);
    cursor::spawn_flusher(io, bad, 1);
    io.poll();
    EXPECT_FALSE(fs::exists(dir / "cursor.json"));  // not flushed at the start

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((!fs::exists(dir / "cursor.json") || log->with_message("cursor flush failed").empty()) &&
           std::chrono::steady_clock::now() < deadline) {
        io.run_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(test::read_file(dir / "cursor.json"), "{\n  \"a\": \"1\"\n}");
    auto warned = log->with_message("cursor flush failed");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].target, "veldrune_translator::cursor");
    EXPECT_EQ(warned[0].field("error"), "creating tempfile in " + (dir / "plain").string());
}

}  // namespace
}  // namespace veldrune
