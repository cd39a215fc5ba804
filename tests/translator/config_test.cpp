/*
 * Tests the configuration reader through three entry points: config::parse on TOML text,
 * config::expand_env on raw text, and config::load, which reads a file, expands environment
 * references and then parses the result. Most tests hold a table of cases and run it in a loop
 * under SCOPED_TRACE. Each case compares a parsed Config with an expected one, or compares a
 * diagnostic with its expected position and last line. HEAD, MINIMAL and with() build documents
 * whose line numbers the cases rely on, and defaults() builds the record MINIMAL must yield.
 * ScopedEnv sets variables and restores them around a test, and tests that capture warnings with
 * CaptureLog call log::install(nullptr) when they are done.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capture_log.hpp"
#include "config.hpp"
#include "paths.hpp"
#include "process.hpp"

namespace veldrune {
namespace {

// Three of the four required keys; `instances` would follow on line 5.
const std::string HEAD = R"([translator]
ipc_socket_path = "/run/v.sock"
cursor_path = "/var/lib/v/cursor.json"
metrics = { bind = "127.0.0.1:9100" }
)";
const std::string MINIMAL = HEAD + "instances = []\n";

// MINIMAL with extra lines inside [translator] (lines 6 and on).
std::string with(const std::string& lines) {
    return MINIMAL + lines;
}

// Builds the record MINIMAL must parse to. Only the three values MINIMAL writes are set; every
// other field keeps the default of a freshly constructed Config. The bind triple is host text,
// port, and whether the host is IPv6, as the socket address cases show.
Config defaults() {
    Config c;
    c.translator.ipc_socket_path = "/run/v.sock";
    c.translator.cursor_path = "/var/lib/v/cursor.json";
    c.translator.metrics.bind = {"127.0.0.1", 9100, false};
    return c;
}

// Only host and token are filled in. The other Instance fields keep their defaults, which matches
// an instance written with just those two keys.
Instance instance(std::string host, std::string token) {
    Instance i;
    i.host = std::move(host);
    i.access_token = std::move(token);
    return i;
}

// Sets variables for one test and restores the previous environment afterwards.
class ScopedEnv {
  public:
    // The old value is recorded before it is overwritten. The final 1 lets setenv replace an
    // existing entry.
    void set(const std::string& name, const std::string& value) {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    // Recording first matters here too: a variable that existed before the test comes back
    // afterwards, even though the test removed it.
    void unset(const std::string& name) {
        remember(name);
        ::unsetenv(name.c_str());
    }
    // Each recorded name gets back what it held before its first change. It is set again if it
    // existed and removed if it did not, so variables a test creates do not leak into later tests.
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_) {
            if (old) {
                ::setenv(name.c_str(), old->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    void remember(const std::string& name) {
        // Only the first change of a name is recorded. A second set of the same name must not
        // replace the saved original with the test's own value.
        if (saved_.contains(name)) return;
        const char* old = std::getenv(name.c_str());
        // nullopt marks a variable that was absent, which is different from one set to the empty
        // string. The destructor uses this to choose between setenv and unsetenv.
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    // Maps each name to its value before the test, with nullopt meaning absent. The map holds each
    // name once, so each is restored once.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Checks the full five-line diagnostic: a header with line and column, an empty gutter line, the
// numbered source line, a marker line, and the message.
TEST(ConfigParse, DiagnosticShowsTheLineWithAMarkerUnderTheValue) {
    // Tabs stay under tabs and columns count code points, so the marker still lines up.
    auto r = config::parse("[translator]\n\tcursor_flush_secs = 1.5 # \xc3\xa9\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "TOML parse error at line 2, column 22\n"
              "  |\n"
              "2 | \tcursor_flush_secs = 1.5 # \xc3\xa9\n"
              "  | \t                    ^^^\n"
              "invalid type: floating point `1.5`, expected an unsigned 64-bit integer");

    r = config::parse(std::string(9, '\n') +
                      "[translator]\n\"\xc3\xa9\" = 1\nretain_raw = \"x\"\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "TOML parse error at line 12, column 14\n"
              "   |\n"
              "12 | retain_raw = \"x\"\n"
              "   |              ^^^\n"
              "invalid type: string \"x\", expected a boolean");

    // A table marks its header; a duplicate marks the repeated key.
    r = config::parse("[translator]\ncursor_path = \"/c\"\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "TOML parse error at line 1, column 1\n"
              "  |\n"
              "1 | [translator]\n"
              "  | ^^^^^^^^^^^^\n"
              "missing field `ipc_socket_path`");
    // The repeated key is indented by two spaces, so the marker starts at column 3. It spans the
    // ten characters of the key itself, not the value.
    r = config::parse("[translator]\nretain_raw = true\n  retain_raw = false\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "TOML parse error at line 3, column 3\n"
              "  |\n"
              "3 |   retain_raw = false\n"
              "  |   ^^^^^^^^^^\n"
              "duplicate key `retain_raw` in table `translator`");
}

// Every document here must be refused. The last groups show which error wins when a document holds
// several.
TEST(ConfigParse, RefusedDocumentsAndTheirMessages) {
    struct Case {
        const char* name;
        std::string doc;
        // When this is empty the document has no position to show, and the whole error must equal
        // the message.
        std::string where;    // "line L, column C", or "" for the message alone
        // When this is empty the text comes from the TOML reader itself, so only the diagnostic's
        // shape is checked, not its wording.
        std::string message;  // the diagnostic's last line; "" for the reader's own text
    };
    const std::string inst = "instances = [{host = \"h\", access_token = \"t\", ";
    // Positions follow from the document text. For example, "a = " plus a million brackets fails
    // at column 261: the brackets start at column 5, 256 levels are read, and the next one is
    // refused. Floats are quoted in plain decimal with a point (1e7 becomes 10000000.0, 2.0 stays
    // 2.0), and NaN and infinities appear by name. In the array form, dedup positions are
    // expected_urls_24h, false_positive_rate, then generation_rotation_secs, so the 0 at column 18
    // is the third.
    const Case cases[] = {
        // required keys, first missing one in declaration order
        {"empty document", "", "", "missing field `translator`"},
        {"only logging and server", "[logging]\nserver = 1\n", "", "missing field `translator`"},
        {"empty translator", "[translator]\n", "line 1, column 1",
         "missing field `ipc_socket_path`"},
        {"no metrics", "[translator]\nipc_socket_path='/s'\ncursor_path='/c'\ninstances=[]\n",
         "line 1, column 1", "missing field `metrics`"},
        {"no instances",
         "[translator]\nipc_socket_path='/s'\ncursor_path='/c'\nmetrics={bind='1.2.3.4:5'}\n",
         "line 1, column 1", "missing field `instances`"},
        {"metrics without bind",
         "[translator]\nipc_socket_path='/s'\ncursor_path='/c'\ninstances=[]\n"
         "[translator.metrics]\n",
         "line 5, column 1", "missing field `bind`"},
        {"implicit translator", "[translator.metrics]\nbind = '1.2.3.4:5'\n", "line 1, column 1",
         "missing field `ipc_socket_path`"},
        {"instance without host", HEAD + "instances = [{access_token = 't'}]\n",
         "line 5, column 14", "missing field `host`"},
        {"instance without token",
         HEAD + "[[translator.instances]]\nhost = 'h'\n[[translator.instances]]\nhost = 'i'\n",
         "line 5, column 1", "missing field `access_token`"},
        // kinds
        {"instances as table", HEAD + "[translator.instances]\n", "line 5, column 1",
         "invalid type: map, expected a sequence"},
        {"translator as integer", "translator = 5\n", "line 1, column 14",
         "invalid type: integer `5`, expected struct Translator"},
        {"dedup as boolean", with("dedup = true\n"), "line 6, column 9",
         "invalid type: boolean `true`, expected struct DedupCfg"},
        {"logging as string", "logging = 'x'\n" + MINIMAL, "line 1, column 11",
         "invalid type: string \"x\", expected struct Logging"},
        {"logging level as integer", "logging.level = 1\n" + MINIMAL, "line 1, column 17",
         "invalid type: integer `1`, expected a string"},
        {"path as integer", "[translator]\nipc_socket_path = 1\n", "line 2, column 19",
         "invalid type: integer `1`, expected path string"},
        {"boolean as integer", with("retain_raw = 1\n"), "line 6, column 14",
         "invalid type: integer `1`, expected a boolean"},
        {"u64 as float", with("cursor_flush_secs = 1.5\n"), "line 6, column 21",
         "invalid type: floating point `1.5`, expected an unsigned 64-bit integer"},
        {"float shown without exponent", with("dedup.expected_urls_24h = 1e7\n"),
         "line 6, column 27", "invalid type: floating point `10000000.0`, expected a size"},
        {"integral float keeps its point", with("cursor_flush_secs = 2.0\n"), "line 6, column 21",
         "invalid type: floating point `2.0`, expected an unsigned 64-bit integer"},
        {"negative zero", with("cursor_flush_secs = -0.0\n"), "line 6, column 21",
         "invalid type: floating point `-0.0`, expected an unsigned 64-bit integer"},
        {"small float without exponent", with("cursor_flush_secs = 1.5e-7\n"), "line 6, column 21",
         "invalid type: floating point `0.00000015`, expected an unsigned 64-bit integer"},
        {"infinite float", with("cursor_flush_secs = -inf\n"), "line 6, column 21",
         "invalid type: floating point `-inf`, expected an unsigned 64-bit integer"},
        {"u64 as string", with("cursor_flush_secs = \"5\"\n"), "line 6, column 21",
         "invalid type: string \"5\", expected an unsigned 64-bit integer"},
        {"float as string", with("dedup = { false_positive_rate = '0.1' }\n"), "line 6, column 33",
         "invalid type: string \"0.1\", expected a floating-point number"},
        {"string as integer", HEAD + inst + "stream = 1 }]\n", "line 5, column 56",
         "invalid type: integer `1`, expected a string"},
        {"software_hint as boolean", HEAD + inst + "software_hint = false }]\n",
         "line 5, column 63", "invalid type: boolean `false`, expected a string"},
        {"string escaped in message", HEAD + inst + "reconnect_min_delay_ms = 'a\"b\\n'}]\n",
         "line 5, column 72",
         "invalid type: string \"a\\\"b\\\\n\", expected an unsigned 64-bit integer"},
        {"date-time", with("retain_raw = 1979-05-27T07:32:00Z\n"), "line 6, column 14",
         "invalid type: datetime `1979-05-27T07:32:00Z`, expected a boolean"},
        {"instance as integer", HEAD + "instances = [5]\n", "line 5, column 14",
         "invalid type: integer `5`, expected struct Instance"},
        {"bind as integer", "[translator.metrics]\nbind = 9100\n", "line 2, column 8",
         "invalid type: integer `9100`, expected socket address"},
        // integer ranges
        {"negative size", with("broadcast_buffer = -1\n"), "line 6, column 20",
         "invalid value: integer `-1`, expected a size"},
        {"negative u64", HEAD + inst + "reconnect_max_delay_ms = -5}]\n", "line 5, column 72",
         "invalid value: integer `-5`, expected an unsigned 64-bit integer"},
        {"u32 too large", HEAD + inst + "gap_fill_max_pages = 4294967296}]\n", "line 5, column 68",
         "invalid value: integer `4294967296`, expected an unsigned 32-bit integer"},
        // socket address
        {"bind with a host name", "[translator.metrics]\nbind = 'localhost:9100'\n",
         "line 2, column 8", "invalid socket address syntax"},
        // array form
        {"translator of two values", "translator = ['/a', '/b']\n", "line 1, column 14",
         "invalid length 6, expected struct Translator with 8 elements"},
        {"translator of seven values", "translator = ['/a', '/b', 1, 2, true, [], ['1.2.3.4:5']]\n",
         "line 1, column 14", "invalid length 7, expected struct Translator with 8 elements"},
        {"array form reads by position", "translator = ['/a', '/b', 1.5]\n", "line 1, column 27",
         "invalid type: floating point `1.5`, expected an unsigned 64-bit integer"},
        {"instance of one value", HEAD + "instances = [['h']]\n", "line 5, column 14",
         "invalid length 2, expected struct Instance with 7 elements"},
        {"empty metrics array", "translator = ['/a', '/b', 1, 2, true, [], []]\n",
         "line 1, column 43", "invalid length 0, expected struct Metrics with 1 element"},
        // duplicate keys
        {"table header twice", MINIMAL + "[translator]\n", "line 6, column 2",
         "duplicate key `translator` in document root"},
        {"root key twice", "server = 1\nserver = 2\n", "line 2, column 1",
         "duplicate key `server` in document root"},
        {"instance key twice", HEAD + "[[translator.instances]]\nhost = 'a'\nhost = 'b'\n",
         "line 7, column 1", "duplicate key `host` in table `translator.instances`"},
        {"inline key twice", with("dedup = { expected_urls_24h = 1, expected_urls_24h = 2 }\n"),
         "line 6, column 34", "duplicate key `expected_urls_24h` in table `translator.dedup`"},
        {"dotted key twice", "[translator]\ndedup.x = 1\n'dedup'.\"x\" = 2\n", "line 3, column 9",
         "duplicate key `x` in table `translator.dedup`"},
        {"value turned into a table", "a = 1\n[a.b]\n", "line 2, column 2",
         "duplicate key `a` in document root"},
        {"quoted segment in the path", "[\"a b\".c]\nd = 1\nd = 2\n", "line 3, column 1",
         "duplicate key `d` in table `\"a b\".c`"},
        {"header text inside a string is not a header",
         "s = '''\n[translator]\n'''\n[translator]\nx = [{y = '}'},\n {}]\n[translator]\n",
         "line 7, column 2", "duplicate key `translator` in document root"},
        // syntax, in the reader's own words
        {"syntax error", with("cursor_flush_secs = \n"), "line 6, column 21", ""},
        {"nesting far deeper than the reader allows", "a = " + std::string(1000000, '['),
         "line 1, column 261", ""},
        // order: the first failure in document order, reader failures before limits
        {"first error in document order", with("retain_raw = 2\ncursor_flush_secs = 1.5\n"),
         "line 6, column 14", "invalid type: integer `2`, expected a boolean"},
        {"type error before missing field", "[translator]\nretain_raw = 'no'\n",
         "line 2, column 14", "invalid type: string \"no\", expected a boolean"},
        {"missing field before limit", "[translator]\ncursor_flush_secs = 0\n", "line 1, column 1",
         "missing field `ipc_socket_path`"},
        // limits
        {"empty ipc_socket_path",
         "[translator]\nipc_socket_path = ''\ncursor_path = '/c'\n"
         "metrics.bind = '1.2.3.4:5'\ninstances = []\n",
         "line 2, column 19",
         "invalid value: string \"\", expected `ipc_socket_path` that is not empty"},
        {"empty ipc_socket_path in array form",
         "translator = ['', '/c', 5, 1, false, [], "
         "['1.2.3.4:5'], []]\n",
         "line 1, column 15",
         "invalid value: string \"\", expected `ipc_socket_path` that is not empty"},
        {"cursor_flush_secs 0", with("cursor_flush_secs = 0\n"), "line 6, column 21",
         "invalid value: integer `0`, expected `cursor_flush_secs` of at least 1"},
        {"broadcast_buffer 0", with("broadcast_buffer = 0\n"), "line 6, column 20",
         "invalid value: integer `0`, expected `broadcast_buffer` from 1 to 1073741824"},
        {"broadcast_buffer above 2^30", with("broadcast_buffer = 1073741825\n"),
         "line 6, column 20",
         "invalid value: integer `1073741825`, expected `broadcast_buffer` from 1 to "
         "1073741824"},
        {"expected_urls_24h 0", with("dedup.expected_urls_24h = 0\n"), "line 6, column 27",
         "invalid value: integer `0`, expected `expected_urls_24h` of at least 1"},
        {"generation_rotation_secs 0 in array form", with("dedup = [1, 0.5, 0]\n"),
         "line 6, column 18",
         "invalid value: integer `0`, expected `generation_rotation_secs` of at least 1"},
        {"false_positive_rate integer 1", with("dedup.false_positive_rate = 1\n"),
         "line 6, column 29",
         "invalid value: integer `1`, expected `false_positive_rate` greater than 0 and less "
         "than 1"},
        {"false_positive_rate 0", with("dedup.false_positive_rate = 0.0\n"), "line 6, column 29",
         "invalid value: floating point `0.0`, expected `false_positive_rate` greater than 0 and "
         "less than 1"},
        {"false_positive_rate negative", with("dedup.false_positive_rate = -0.5\n"),
         "line 6, column 29",
         "invalid value: floating point `-0.5`, expected `false_positive_rate` greater than 0 "
         "and less than 1"},
        {"false_positive_rate NaN", with("dedup.false_positive_rate = nan\n"), "line 6, column 29",
         "invalid value: floating point `NaN`, expected `false_positive_rate` greater than 0 "
         "and less than 1"},
        {"false_positive_rate inf", with("dedup.false_positive_rate = inf\n"), "line 6, column 29",
         "invalid value: floating point `inf`, expected `false_positive_rate` greater than 0 "
         "and less than 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = config::parse(c.doc);
        ASSERT_FALSE(r);
        const std::string& e = r.error();
        // With no position, the whole error must equal the message, and the header checks below
        // are skipped.
        if (c.where.empty()) {
            EXPECT_EQ(e, c.message);
            continue;
        }
        // Compares the header line including its newline. An error with no newline yields an empty
        // prefix here, because npos + 1 wraps to 0, so such an error fails the comparison.
        EXPECT_EQ(e.substr(0, e.find('\n') + 1), "TOML parse error at " + c.where + "\n") << e;
        // The last line is the message. rfind likewise gives 0 when there is no newline, so a
        // one-line error is taken whole.
        const std::string last = e.substr(e.rfind('\n') + 1);
        if (c.message.empty()) {
            // For the reader's own wording only the shape is checked: four newlines mean the five
            // lines of a located diagnostic.
            EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 4) << e;
        } else {
            EXPECT_EQ(last, c.message) << e;
        }
    }
}

// MINIMAL writes only the required keys, so every other field must come out as its default.
// defaults() takes those defaults from Config itself, so the explicit checks below are what pin
// the actual numbers.
TEST(ConfigParse, MinimalDocumentTakesEveryDefault) {
    auto r = config::parse(MINIMAL);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, defaults());
    EXPECT_EQ(r->translator.cursor_flush_secs, 5u);
    EXPECT_EQ(r->translator.broadcast_buffer, 10000u);
    EXPECT_EQ(r->translator.dedup.expected_urls_24h, 10000000u);
    // The default is compared exactly, so it must be the very double that the literal 0.01 gives.
    EXPECT_EQ(r->translator.dedup.false_positive_rate, 0.01);
    // 21600 seconds is six hours.
    EXPECT_EQ(r->translator.dedup.generation_rotation_secs, 21600u);
    EXPECT_EQ(r->logging.level, "info");
    EXPECT_EQ(r->logging.format, "json");
}

TEST(ConfigParse, ReadsEveryKey) {
    // Several values sit at the edge of their range. cursor_flush_secs is 2^63 - 1, the largest
    // integer TOML can write. broadcast_buffer is on its upper limit of 2^30, and
    // gap_fill_max_pages is the largest unsigned 32-bit value. The bind is an IPv4-mapped IPv6
    // address in brackets, and ipc_socket_path is relative and non-ASCII.
    auto r = config::parse(R"(
[logging]
level = "debug"
format = "pretty"

[translator]
ipc_socket_path = 'rel/é.sock'
cursor_path = "/c"
cursor_flush_secs = 9223372036854775807
broadcast_buffer = 1073741824
retain_raw = true
dedup = { expected_urls_24h = 7, false_positive_rate = 1e-3, generation_rotation_secs = 3 }
metrics = { bind = "[::ffff:127.0.0.1]:0" }

[[translator.instances]]
host = "a.example"
stream = "hashtag"
access_token = "t1"
software_hint = ""
reconnect_min_delay_ms = 0
reconnect_max_delay_ms = 1
gap_fill_max_pages = 4294967295

[[translator.instances]]
host = "a.example"
access_token = "t2"
)");
    ASSERT_TRUE(r) << r.error();
    const Translator& t = r->translator;
    EXPECT_EQ(r->logging, (Logging{"debug", "pretty"}));
    // The relative path is kept as written; it is not resolved against the working directory.
    EXPECT_EQ(t.ipc_socket_path, std::filesystem::path("rel/\xc3\xa9.sock"));
    EXPECT_EQ(t.cursor_path, std::filesystem::path("/c"));
    EXPECT_EQ(t.cursor_flush_secs, 9223372036854775807u);
    EXPECT_EQ(t.broadcast_buffer, 1073741824u);
    EXPECT_TRUE(t.retain_raw);
    // The three DedupCfg values follow the same order the dedup array form reads by position.
    EXPECT_EQ(t.dedup, (DedupCfg{7, 1e-3, 3}));
    // The mapped address keeps its textual form and is flagged IPv6, as bracketed addresses are.
    EXPECT_EQ(t.metrics.bind, (SocketAddress{"::ffff:127.0.0.1", 0, true}));
    ASSERT_EQ(t.instances.size(), 2u);  // the same host twice is kept twice
    Instance first = instance("a.example", "t1");
    first.stream = "hashtag";
    first.software_hint = "";  // present, and empty
    first.reconnect_min_delay_ms = 0;
    first.reconnect_max_delay_ms = 1;
    first.gap_fill_max_pages = 4294967295u;
    EXPECT_EQ(t.instances[0], first);
    EXPECT_EQ(t.instances[1], instance("a.example", "t2"));
    // An absent software_hint stays nullopt, unlike the first instance, where an empty string is
    // present.
    EXPECT_FALSE(t.instances[1].software_hint.has_value());
}

// Each writing must parse to exactly the same Config. two differs from defaults() only in its two
// instances, the second of which has a non-default stream.
TEST(ConfigParse, EquivalentWritingsGiveTheSameRecords) {
    Config two = defaults();
    two.translator.instances = {instance("a", "x"), instance("b", "y")};
    two.translator.instances[1].stream = "local";

    // head writes metrics as a dotted key and leaves instances out, so each case adds the
    // instances in its own form.
    const std::string head =
        "[translator]\nipc_socket_path = '/run/v.sock'\ncursor_path = '/var/lib/v/cursor.json'\n"
        "metrics.bind = '127.0.0.1:9100'\n";
    struct Case {
        const char* name;
        std::string doc;
        Config want;
    };
    // Key order inside inline tables does not matter, and a trailing comma and a comment are
    // allowed in a multi-line array. dedup may be absent, empty in any form, or an array of the
    // defaults with an extra fourth value. Keys the reader does not know, including a server
    // section of any type, are skipped without their values being type-checked.
    const Case cases[] = {
        {"array of tables",
         head + "[[translator.instances]]\nhost = 'a'\naccess_token = 'x'\n"
                "[[translator.instances]]\nstream = 'local'\nhost = 'b'\naccess_token = 'y'\n",
         two},
        {"inline tables",
         head + "instances = [\n  { host = 'a', access_token = 'x' },  # first\n"
                "  { access_token = 'y', host = 'b', stream = 'local' },\n]\n",
         two},
        {"dedup absent", MINIMAL, defaults()},
        {"dedup empty inline", with("dedup = {}\n"), defaults()},
        {"dedup empty table", with("[translator.dedup]\n"), defaults()},
        {"dedup empty array", with("dedup = []\n"), defaults()},
        {"dedup array of defaults", with("dedup = [10000000, 0.01, 21600, 'extra']\n"), defaults()},
        {"misspelt and unknown keys skipped",
         with("cursor_flush_sec = 1.5\nextra = { any = [1, 'x'] }\n[translator.dedup]\nx = 0\n"),
         defaults()},
        {"server as table", "[server]\nport = -1\n" + MINIMAL, defaults()},
        {"server as array", "server = [1, 'two', {}]\n" + MINIMAL, defaults()},
        {"server as string", "server = 'x'\n" + MINIMAL, defaults()},
        {"logging written out", "[logging]\nlevel = 'info'\nformat = 'json'\n" + MINIMAL,
         defaults()},
        {"byte-order mark", "\xEF\xBB\xBF" + MINIMAL, defaults()},
        {"CRLF line ends",
         "[translator]\r\nipc_socket_path = '/run/v.sock'\r\n"
         "cursor_path = '/var/lib/v/cursor.json'\r\n"
         "metrics = ['127.0.0.1:9100']\r\ninstances = []\r\n",
         defaults()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = config::parse(c.doc);
        ASSERT_TRUE(r) << r.error();
        // The whole record is compared, so no case may change any field besides the ones it
        // writes.
        EXPECT_EQ(*r, c.want);
    }

    // Array forms: values by position, defaults after them, extra values ignored.
    auto r = config::parse(head +
                           "instances = [['a', 'public', 'x'], "
                           "['b', 'local', 'y', 'mastodon', 1, 2, 3, 'ignored', ['anything']]]\n");
    ASSERT_TRUE(r) << r.error();
    Config positional = two;
    positional.translator.instances[1].software_hint = "mastodon";
    positional.translator.instances[1].reconnect_min_delay_ms = 1;
    positional.translator.instances[1].reconnect_max_delay_ms = 2;
    positional.translator.instances[1].gap_fill_max_pages = 3;
    EXPECT_EQ(*r, positional);

    // The whole translator table in array form takes eight positions in declaration order: socket
    // path, cursor path, flush seconds, broadcast buffer, retain_raw, dedup, metrics (itself an
    // array of one bind), and instances. Array and inline-table instances may be mixed within it.
    r = config::parse(
        "translator = ['/run/v.sock', '/var/lib/v/cursor.json', 5, 10000, false, [], "
        "['127.0.0.1:9100'], [['a', 'public', 'x'], {host = 'b', access_token = 'y', "
        "stream = 'local'}]]\n");
    ASSERT_TRUE(r) << r.error();
    // The positional values 5, 10000, false and an empty dedup are the defaults, so the result
    // equals two.
    EXPECT_EQ(*r, two);
}

// Accepts numeric IPv4 with four parts, or IPv6 in brackets, each followed by a colon and an
// unsigned decimal port from 0 to 65535. Anything else gets the same single message.
TEST(ConfigParse, SocketAddressForms) {
    struct Case {
        const char* text;
        std::optional<SocketAddress> want;  // nullopt: "invalid socket address syntax"
    };
    // IPv6 hosts are stored compressed, so the loopback written as eight groups becomes "::1".
    // Surrounding spaces, a sign on the port, a bracketed IPv4 address and an unbracketed IPv6
    // address are all refused.
    const Case cases[] = {
        {"127.0.0.1:9100", SocketAddress{"127.0.0.1", 9100, false}},
        {"0.0.0.0:0", SocketAddress{"0.0.0.0", 0, false}},
        {"255.255.255.255:65535", SocketAddress{"255.255.255.255", 65535, false}},
        {"[::1]:9100", SocketAddress{"::1", 9100, true}},
        {"[0:0:0:0:0:0:0:1]:80", SocketAddress{"::1", 80, true}},
        {"[::]:1", SocketAddress{"::", 1, true}},
        {"localhost:9100", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1:+80", std::nullopt},
        {"127.0.0.1:80 ", std::nullopt},
        {" 127.0.0.1:80", std::nullopt},
        {"127.1:80", std::nullopt},
        {"256.0.0.1:80", std::nullopt},
        {"::1:9100", std::nullopt},
        {"[::1]9100", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[127.0.0.1]:80", std::nullopt},
        {"::1", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The other required keys are present, so any failure comes from the address alone. bind
        // is written last as a dotted key under [translator], inside a literal string, so no
        // escape processing alters the text.
        auto r = config::parse(
            "[translator]\nipc_socket_path = '/s'\ncursor_path = '/c'\ninstances = []\n"
            "metrics.bind = '" +
            std::string(c.text) + "'\n");
        if (c.want) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->translator.metrics.bind, *c.want);
        } else {
            ASSERT_FALSE(r);
            // Only the message line is compared; the placement of this error is covered by the
            // table of refused documents.
            EXPECT_EQ(r.error().substr(r.error().rfind('\n') + 1), "invalid socket address syntax");
        }
    }
    // to_string puts the brackets back around an IPv6 host so the port colon is unambiguous, and
    // writes IPv4 as host:port.
    EXPECT_EQ((SocketAddress{"::1", 9100, true}).to_string(), "[::1]:9100");
    EXPECT_EQ((SocketAddress{"10.0.0.1", 80, false}).to_string(), "10.0.0.1:80");
}

// Expansion replaces each ${name} with the variable's value. When the variable cannot be resolved,
// it inserts nothing and logs one warning carrying the name exactly as written.
TEST(ConfigExpandEnv, ReplacesReferencesAndWarnsForEachUnresolvedOne) {
    ScopedEnv env;
    env.set("VCT_A", "alpha");
    env.set("VCT_NUM", "42");
    env.set("VCT_REF", "${VCT_A}");
    env.set("VCT_EQ", "x=y");  // "VCT_EQ=x" is not a name, whatever the entry holds
    // This value is not valid UTF-8, and such a value counts as unresolved, as the case "value not
    // UTF-8" shows.
    env.set("VCT_BAD", "\xff");
    // Set to the empty string, unlike VCT_UNSET: it expands to nothing but causes no warning.
    env.set("VCT_EMPTY", "");
    // Removed for this test even if the surrounding environment defines it; ScopedEnv puts any
    // such value back afterwards.
    env.unset("VCT_UNSET");

    struct Case {
        const char* name;
        std::string in, out;
        std::vector<std::string> warned;  // the `var` of each warning, in order
    };
    // The name runs from "${" to the first "}" with no trimming or checks. So "${VCT_A${VCT_A}}"
    // looks up "VCT_A${VCT_A", fails, and leaves the outer "}". A "$" not directly followed by "{"
    // is copied, so "$${VCT_A}" gives "$alpha". An opening with no later "}" is copied unchanged,
    // and comments are expanded like any other text.
    const Case cases[] = {
        {"set", "token = \"${VCT_A}\"", "token = \"alpha\"", {}},
        {"unquoted number", "n = ${VCT_NUM}\n", "n = 42\n", {}},
        {"set to empty", "[${VCT_EMPTY}]", "[]", {}},
        {"unset", "t = \"${VCT_UNSET}\"", "t = \"\"", {"VCT_UNSET"}},
        {"twice unset", "${VCT_UNSET}${VCT_UNSET}", "", {"VCT_UNSET", "VCT_UNSET"}},
        {"empty name", "a${}b", "ab", {""}},
        {"value not searched again", "${VCT_REF}", "${VCT_A}", {}},
        {"value not UTF-8", "<${VCT_BAD}>", "<>", {"VCT_BAD"}},
        {"name with equals sign", "${VCT_EQ=x}", "", {"VCT_EQ=x"}},
        {"name with NUL", std::string("${VCT_A\0}", 9), "", {std::string("VCT_A\0", 6)}},
        {"name across lines", "a = \"${x\n# y\n}\"", "a = \"\"", {"x\n# y\n"}},
        {"nested reference", "${VCT_A${VCT_A}}", "}", {"VCT_A${VCT_A"}},
        {"double dollar", "$${VCT_A}", "$alpha", {}},
        {"in a comment", "# ${VCT_UNSET}\n", "# \n", {"VCT_UNSET"}},
        {"name kept as written", "${ VCT_A }", "", {" VCT_A "}},
        {"dollar at the end", "a$", "a$", {}},
        {"dollar without brace", "$VCT_A $(x) $ {VCT_A}", "$VCT_A $(x) $ {VCT_A}", {}},
        {"no closing brace", "${VCT_A", "${VCT_A", {}},
        {"closing brace only before", "} ${VCT_A ${", "} ${VCT_A ${", {}},
        {"non-ASCII around",
         "\xEF\xBB\xBF\xc3\xa9${VCT_A}\xc3\xbc",
         "\xEF\xBB\xBF\xc3\xa9"
         "alpha\xc3\xbc",
         {}},
        {"empty text", "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so the warnings compared below belong to this expansion
        // only.
        auto log = test::CaptureLog::install();
        EXPECT_EQ(config::expand_env(c.in), c.out);
        std::vector<std::string> warned;
        // Every event must be the unresolved-variable warning. Its var field is collected in
        // order, so a repeated reference counts each time.
        for (const auto& e : log->events()) {
            EXPECT_EQ(e.level, log::Level::Warn);
            EXPECT_EQ(e.target, "veldrune_translator::config");
            EXPECT_EQ(e.message, "config: env var not set; expanding to empty");
            warned.push_back(e.field("var"));
        }
        EXPECT_EQ(warned, c.warned);
        // Undoes this case's capture before the next case installs its own.
        log::install(nullptr);
    }
}

// Each failure is a three-entry chain: the load context, the read context naming the path, and the
// cause. display() gives only the first entry.
TEST(ConfigLoad, ChainsForFilesThatCannotBeRead) {
    test::TempDir dir;
    const std::string missing = (dir / "absent.toml").string();
    // The file holds a valid document plus a comment with a byte that is not valid UTF-8, so the
    // failure comes from reading the text, not from TOML.
    const std::string bad = dir.write("bad.toml", MINIMAL + "# caf\xe9\n").string();
    const std::string folder = dir.path().string();
    // A path that is not UTF-8 is shown with a replacement character.
    const std::string odd = (dir / "x\xff.toml").string();
    const std::string odd_shown = folder + "/x\xEF\xBF\xBD.toml";

    struct Case {
        std::string path;
        std::vector<std::string> chain;
    };
    // Kinds of file that would block or never end: refused before any read.
    const std::string fifo = (dir / "fifo.toml").string();
    // A FIFO would block a reader until a writer opens it, so the file's kind has to be checked
    // before any read.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = dir.write("huge.toml", MINIMAL).string();
    // 64 shifted left by 20 is 67108864 bytes, 64 MiB, and one more byte exceeds the limit.
    // truncate extends the file with a hole, so the test never writes that much data.
    ASSERT_EQ(::truncate(huge.c_str(), (off_t{64} << 20) + 1), 0);  // sparse, not written
    // /dev/zero is a character device whose reads never end, so it is refused like the FIFO. A
    // missing file and a directory keep the operating system's message with its error number.
    const Case cases[] = {
        {missing,
         {"loading config from " + missing, "reading " + missing,
          "No such file or directory (os error 2)"}},
        {fifo, {"loading config from " + fifo, "reading " + fifo, "not a regular file"}},
        {"/dev/zero", {"loading config from /dev/zero", "reading /dev/zero", "not a regular file"}},
        {huge, {"loading config from " + huge, "reading " + huge, "larger than 64 MiB"}},
        {bad,
         {"loading config from " + bad, "reading " + bad, "stream did not contain valid UTF-8"}},
        {folder,
         {"loading config from " + folder, "reading " + folder, "Is a directory (os error 21)"}},
        {odd,
         {"loading config from " + odd_shown, "reading " + odd_shown,
          "No such file or directory (os error 2)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = config::load(c.path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain, c.chain);
        // display() gives only the outermost context, so the short message still names the file.
        EXPECT_EQ(r.error().display(), c.chain.front());
    }
}

// load expands environment references in the raw text first and then parses the result, so values
// come from the environment and positions refer to the expanded text.
TEST(ConfigLoad, ParsesTheExpandedText) {
    ScopedEnv env;
    env.set("VCT_SECS", "7");
    env.set("VCT_WORD", "seven");
    env.set("VCT_TOKEN", "s3cret");
    env.unset("VCT_UNSET");
    test::TempDir dir;

    // Values from the environment; a leading BOM and a relative path are fine.
    const auto ok =
        dir.write("ok.toml", "\xEF\xBB\xBF" + with("cursor_flush_secs = ${VCT_SECS}\n"
                                                   "instances = [{host = 'h', "
                                                   "access_token = '${VCT_TOKEN}'}]\n")
                                                  .replace(MINIMAL.find("instances = []"), 15, ""));
    auto log = test::CaptureLog::install();
    auto r = config::load(ok);
    // The chain is read only when loading failed.
    ASSERT_TRUE(r) << (r ? "" : r.error().chain.back());
    EXPECT_EQ(r->translator.cursor_flush_secs, 7u);
    ASSERT_EQ(r->translator.instances.size(), 1u);
    EXPECT_EQ(r->translator.instances[0].access_token, "s3cret");
    // All referenced variables are set, so no warning is logged.
    EXPECT_TRUE(log->events().empty());

    // Positions refer to the expanded text: "seven" is column 21 of what was parsed.
    const auto word = dir.write("word.toml", with("cursor_flush_secs = ${VCT_WORD}\n"));
    // "seven" is not an integer, so the typed reading fails at the value's column. The chain's
    // middle step is "parsing TOML" here, in place of a read context.
    r = config::load(word);
    ASSERT_FALSE(r);
    const auto& chain = r.error().chain;
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[0], "loading config from " + word.string());
    EXPECT_EQ(chain[1], "parsing TOML");
    EXPECT_EQ(chain[2].substr(0, chain[2].find('\n')), "TOML parse error at line 6, column 21");
    // Text from the environment is not shown, but keeps its columns.
    EXPECT_NE(chain[2].find("\n6 | cursor_flush_secs = *****\n"), std::string::npos) << chain[2];

    // An unset variable empties the value: the typed reading then fails, after the warning.
    const auto unset = dir.write("unset.toml", "[translator]\nipc_socket_path = '${VCT_UNSET}'\n");
    r = config::load(unset);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain,
              (std::vector<std::string>{"loading config from " + unset.string(), "parsing TOML",
                                        "TOML parse error at line 1, column 1\n"
                                        "  |\n"
                                        "1 | [translator]\n"
                                        "  | ^^^^^^^^^^^^\n"
                                        "missing field `cursor_path`"}));
    // The one unresolved reference gives exactly one warning, logged even though the load then
    // fails.
    ASSERT_EQ(log->with_message("config: env var not set; expanding to empty").size(), 1u);

    // An empty file: the missing table, with no place to show.
    r = config::load(dir.write("empty.toml", ""));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain.back(), "missing field `translator`");
    log::install(nullptr);
}

// A token must be masked in the diagnostic's source line and absent from every entry of the chain.
// This holds whether the token is literal or comes from the environment, and even when the
// document does not parse at all.
TEST(ConfigLoad, DiagnosticsNeverShowAccessTokens) {
    ScopedEnv env;
    env.set("VCT_TOKEN", "s3cret");
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string instances;  // the `instances` line
        std::string shown;      // the line as the diagnostic shows it
    };
    // The mask covers the whole written value, quotes included, so the width stays the same: a
    // quoted six-letter token gives eight asterisks, 'x' gives three, and an unquoted expanded
    // token gives six. When the value is not closed, or reading stops before the token, the mask
    // runs to the end of the line; that is twenty asterisks after 'h' in the cut-short array.
    const Case cases[] = {
        {"token from the environment, error elsewhere on its line",
         "instances = [{host = 1, access_token = '${VCT_TOKEN}'}]",
         "5 | instances = [{host = 1, access_token = ********}]"},
        {"literal token", "instances = [{host = 1, access_token = \"s3cret\"}]",
         "5 | instances = [{host = 1, access_token = ********}]"},
        {"array form", "instances = [['h', 'public', 's3cret', 1.5]]",
         "5 | instances = [['h', 'public', ********, 1.5]]"},
        {"unquoted reference: a syntax error",
         "instances = [{host = 'h', access_token = ${VCT_TOKEN}}]",
         "5 | instances = [{host = 'h', access_token = ******}]"},
        // Syntax errors: the document never parses, the token is still found.
        {"syntax error after a literal token",
         "instances = [{host = 'h', access_token = \"s3cret\", }]",
         "5 | instances = [{host = 'h', access_token = ********, }]"},
        {"syntax error before the token on its line",
         "instances = [{host = 'h' access_token = \"s3cret\"}]",
         "5 | instances = [{host = 'h' access_token = ********}]"},
        {"quoted key", "instances = [{host = 'h', \"access_token\" = 's3cret' x}]",
         "5 | instances = [{host = 'h', \"access_token\" = ******** x}]"},
        {"unterminated token", "instances = [{host = 'h', access_token = \"s3cret}]",
         "5 | instances = [{host = 'h', access_token = *********"},
        {"array form cut short before the token", "instances = [['h' 'public', 's3cret']]",
         "5 | instances = [['h' ********************"},
        {"array form, error after the token", "instances = [['h', 'public', 's3cret' 1]]",
         "5 | instances = [['h', 'public', ******** 1]]"},
        {"token key repeated",
         "instances = [{host = 'h', access_token = 'x', access_token = 's3cret'}]",
         "5 | instances = [{host = 'h', access_token = ***, access_token = ********}]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = config::load(dir.write("c.toml", HEAD + c.instances + "\n"));
        ASSERT_FALSE(r);
        const std::string& diagnostic = r.error().chain.back();
        EXPECT_NE(diagnostic.find("\n" + c.shown + "\n"), std::string::npos) << diagnostic;
        // Checks every entry of the chain, not only the source line.
        for (const auto& text : r.error().chain) EXPECT_EQ(text.find("s3cret"), std::string::npos);
    }
}

// Every way of writing a token under an instance, each with a failure on a line that
// shows (part of) it.
TEST(ConfigLoad, TokensAreMaskedHoweverTheyAreWritten) {
    test::TempDir dir;
    const std::string TABLE = HEAD + "[[translator.instances]]\nhost = 'h'\n";
    struct Case {
        const char* name;
        std::string document;
    };
    // The token text must stay hidden whatever shape the key under the instance takes: dotted,
    // quoted, escaped, or a subtable. It must also stay hidden when its value spans several lines.
    // The failures come from wrong types or from syntax errors next to the value.
    const Case cases[] = {
        {"dotted key", TABLE + "access_token.x = \"s3cret-abc123\"\n"},
        {"dotted key, two levels", TABLE + "access_token.x.y = 's3cret'\n"},
        {"dotted key with spaces", TABLE + "access_token . x = 's3cret'\n"},
        {"quoted dotted key", TABLE + "\"access_token\".\"x\" = 's3cret'\n"},
        {"literal quoted key", TABLE + "'access_token' = 's3cret' x\n"},
        {"key escaped in a basic string", TABLE + "\"access\\u005Ftoken\" = 's3cret' x\n"},
        {"inline table", TABLE + "access_token = { x = \"s3cret\" }\n"},
        {"inline table, syntax error", TABLE + "access_token = { x = \"s3cret\" y }\n"},
        {"dotted key after a syntax error on its line",
         HEAD + "instances = [{host = 'h' access_token . \"x\" = 's3cret'}]\n"},
        {"inline instance, dotted key",
         HEAD + "instances = [{host = 'h', access_token.x = 's3cret'}]\n"},
        {"table under the instance", TABLE + "[translator.instances.access_token]\nx = 's3cret'\n"},
        {"table under the instance, syntax error",
         TABLE + "[translator.instances.access_token]\nx = 's3cret' y\n"},
        {"multi-line string", TABLE + "access_token = \"\"\"\ns3cret\"\"\" x\n"},
        {"multi-line literal string", TABLE + "access_token = '''\ns3cret''' x\n"},
        {"line continuation", TABLE + "access_token = \"\"\"\\\n   s3cret\"\"\" x\n"},
        {"multi-line array", TABLE + "access_token = [\n  \"s3cret\",\n]\n"},
        {"multi-line array, syntax error", TABLE + "access_token = [\n  \"s3cret\" x\n]\n"},
        {"array form, token on the next line",
         HEAD + "instances = [['h', 'public',\n  's3cret' x]]\n"},
        {"value on the next line of an inline array",
         HEAD + "instances = [{host = 'h', access_token = [\n 's3cret' ] }]\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = config::load(dir.write("c.toml", c.document));
        ASSERT_FALSE(r);
        for (const auto& text : r.error().chain) {
            EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
            // Searching for the token's tail as well shows the value is hidden whole, not just its
            // start.
            EXPECT_EQ(text.find("abc123"), std::string::npos) << text;
        }
    }
}

// load refuses documents nested deeper than 256 levels with its own fixed message, reporting the
// line on which the bound is passed.
TEST(ConfigLoad, NestingBeyondTheBoundIsRefusedBeforeReading) {
    test::TempDir dir;
    auto repeat = [](std::string_view s, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        const char* name;
        std::string document;
        std::size_t line;
    };
    const Case cases[] = {
        {"50,000 dotted keys", repeat("a.", 50'000) + "a = 1\n", 1},
        {"a dotted table header", "[" + repeat("t.", 300) + "t]\n", 1},
        {"dotted keys under a deep header",
         "[" + repeat("t.", 200) + "t]\n" + repeat("a.", 100) + "a = 1\n", 2},
        {"nested arrays", with("x = " + repeat("[", 10'000) + repeat("]", 10'000) + "\n"), 6},
        {"nested inline tables", with("x = " + repeat("{a=", 10'000) + "1" + repeat("}", 10'000)),
         6},
        {"inline tables and dotted keys", with("x = " + repeat("{a.a.a=", 100) + "1"), 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = config::load(dir.write("c.toml", c.document));
        ASSERT_FALSE(r);
        const std::string& diagnostic = r.error().chain.back();
        // Only the line is checked, not the column.
        EXPECT_TRUE(diagnostic.starts_with("TOML parse error at line " + std::to_string(c.line) +
                                           ", column "))
            << diagnostic.substr(0, 200);
        EXPECT_TRUE(diagnostic.ends_with("\nnesting deeper than 256 levels"))
            << diagnostic.substr(diagnostic.size() - std::min<std::size_t>(200, diagnostic.size()));
    }

    // At the bound, nothing is refused that the reader takes: strings and comments hold any
    // number of brackets and dots.
    const std::string deep_but_fine =
        with("x = " + repeat("[", 200) + repeat("]", 200) + "\n" + repeat("a.", 20) + "b = '" +
             repeat("[{.", 500) + "' # " + repeat("[", 500) + "\n" + "s = \"\"\"" +
             repeat("{", 500) + "\"\"\"\"\n");
    // parse, not load, is used here, so this also shows the reader itself accepts 200 levels.
    auto ok = config::parse(deep_but_fine);
    EXPECT_TRUE(ok) << ok.error().substr(0, 300);
}

// A value from the environment is masked with one asterisk per character wherever a message would
// quote it. Text written in the file is shown as it is.
TEST(ConfigLoad, MessagesNeverQuoteValuesFromTheEnvironment) {
    ScopedEnv env;
    env.set("VCT_WORD", "seven");
    env.set("VCT_NEG", "-1");
    env.set("VCT_ZERO", "0");
    env.set("VCT_FLOAT", "2.0");
    env.set("VCT_BIG", "99999999999999999999");
    test::TempDir dir;
    struct Case {
        const char* name;
        std::string doc;
        std::string last;  // the diagnostic's last line
    };
    // A quoted string is masked whole even if only part of it came from the environment:
    // "x${VCT_WORD}" gives six asterisks. For a repeated key, only the second occurrence is
    // quoted, so masking depends on which of the two came from the environment.
    const Case cases[] = {
        {"string for an integer", with("cursor_flush_secs = \"${VCT_WORD}\"\n"),
         "invalid type: string \"*****\", expected an unsigned 64-bit integer"},
        {"negative integer", with("broadcast_buffer = ${VCT_NEG}\n"),
         "invalid value: integer `**`, expected a size"},
        {"value outside a limit", with("cursor_flush_secs = ${VCT_ZERO}\n"),
         "invalid value: integer `*`, expected `cursor_flush_secs` of at least 1"},
        {"float outside a limit", with("dedup.false_positive_rate = ${VCT_FLOAT}\n"),
         "invalid value: floating point `***`, expected `false_positive_rate` greater than 0 and "
         "less than 1"},
        {"partly from the environment", with("cursor_flush_secs = \"x${VCT_WORD}\"\n"),
         "invalid type: string \"******\", expected an unsigned 64-bit integer"},
        {"the reader's own message", with("cursor_flush_secs = ${VCT_BIG}\n"),
         "Error while parsing decimal integer: '********************' is not representable in "
         "64 bits"},
        {"the reader's message quoting part of a value", with("retain_raw = tr${VCT_WORD}\n"),
         "Error while parsing boolean: expected 'true', saw '***'"},
        {"a repeated key", "seven = 1\n${VCT_WORD} = 2\n",
         "duplicate key `*****` in document root"},
        // The same values written in the file are shown as they are.
        {"string written in the file", with("cursor_flush_secs = \"seven\"\n"),
         "invalid type: string \"seven\", expected an unsigned 64-bit integer"},
        {"repeated key written in the file", "${VCT_WORD} = 1\nseven = 2\n",
         "duplicate key `seven` in document root"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = config::load(dir.write("c.toml", c.doc));
        ASSERT_FALSE(r);
        const std::string& diagnostic = r.error().chain.back();
        EXPECT_EQ(diagnostic.substr(diagnostic.rfind('\n') + 1), c.last) << diagnostic;
        // The cases named "in the file" quote "seven" from the file on purpose, so they skip the
        // absence check.
        if (std::string(c.name).find("in the file") != std::string::npos) continue;
        for (const char* value : {"seven", "99999999999999999999"}) {
            EXPECT_EQ(diagnostic.find(value), std::string::npos) << diagnostic;
        }
    }
}

// The example file references two token variables. With both set, loading logs no warning, and
// every value apart from the paths, bind and instances is a default.
TEST(ConfigLoad, ExampleFileLoadsWithTheDocumentedDefaults) {
    ScopedEnv env;
    env.set("VELDRUNE_EXAMPLE_TOKEN", "token-one");
    env.set("VELDRUNE_EXAMPLE_TOKEN_2", "token-two");
    auto log = test::CaptureLog::install();
    auto r = config::load(test::source_dir() / "examples" / "veldrune.toml");
    ASSERT_TRUE(r) << r.error().chain.back();
    // No warning means every reference in the example resolved.
    EXPECT_TRUE(log->events().empty());
    log::install(nullptr);

    // Every value written in the example is the default of its key.
    Config want;
    want.translator.ipc_socket_path = "/run/veldrune/translator.sock";
    want.translator.cursor_path = "/var/lib/veldrune/cursor.json";
    want.translator.metrics.bind = {"127.0.0.1", 9100, false};
    want.translator.instances = {instance("mastodon.example", "token-one"),
                                 instance("social.example", "token-two")};
    // Comparing whole records shows that every other value the example writes equals its key's
    // default.
    EXPECT_EQ(*r, want);
}

}  // namespace
}  // namespace veldrune
