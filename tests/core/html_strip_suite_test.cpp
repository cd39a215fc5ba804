// strip_html against the html5lib tree-construction suite, the shared test of HTML
// parsers: each case whose expected tree is the tree of a fragment in a div is reduced
// to text as the sanitiser's output would be (its text nodes, script, style and template
// content left out, escaped, then references, white space and trimming) and compared.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "../../core/src/html_in_body.hpp"
#include "../../core/src/html_references.hpp"
#include "../../core/src/html_stages.hpp"
#include "paths.hpp"
#include "veldrune/html_strip.hpp"

namespace veldrune::html_strip {
namespace {

struct SuiteCase {
    std::string file;
    std::string data;
    std::string context;  // empty for a whole document
    bool script_on = false;
    std::vector<std::string> tree;  // one entry per node, continuation lines joined
};

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string joined(const std::vector<std::string>& lines, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i != from) out += '\n';
        out += lines[i];
    }
    return out;
}

// The cases of one .dat file: sections start with "#name" lines, and a case ends at a
// blank line before the next "#data" (text nodes may hold blank lines of their own).
std::vector<SuiteCase> parse_dat(const std::filesystem::path& path) {
    const std::vector<std::string> lines = lines_of(path);
    std::vector<SuiteCase> cases;
    std::size_t i = 0;
    while (i < lines.size()) {
        if (lines[i] != "#data") {
            ++i;
            continue;
        }
        SuiteCase c;
        c.file = path.filename().string();
        const std::size_t data = ++i;
        while (i < lines.size() && lines[i] != "#errors") ++i;
        c.data = joined(lines, data, i);
        while (i < lines.size() && lines[i] != "#document") {
            if (lines[i] == "#document-fragment" && i + 1 < lines.size()) c.context = lines[i + 1];
            if (lines[i] == "#script-on") c.script_on = true;
            ++i;
        }
        for (++i; i < lines.size(); ++i) {
            if (lines[i].empty() && (i + 1 == lines.size() || lines[i + 1] == "#data")) break;
            if (lines[i].starts_with("| ") || c.tree.empty()) {
                c.tree.push_back(lines[i]);
            } else {
                c.tree.back() += '\n' + lines[i];
            }
        }
        cases.push_back(std::move(c));
    }
    return cases;
}

std::string lower_ascii(std::string s) {
    for (char& ch : s) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
    }
    return s;
}

struct Node {
    std::size_t depth;
    std::string_view body;  // after "| " and the indent
};

Node node_of(const std::string& line) {
    std::string_view body(line);
    body.remove_prefix(std::min<std::size_t>(2, body.size()));
    std::size_t spaces = 0;
    while (spaces < body.size() && body[spaces] == ' ') ++spaces;
    body.remove_prefix(spaces);
    return {spaces / 2, body};
}

bool is_element(std::string_view body) {
    return body.starts_with('<') && !body.starts_with("<!--") && !body.starts_with("<!DOCTYPE");
}

std::string_view local_name(std::string_view element) {
    std::string_view name = element.substr(1, element.size() - 2);
    if (name.starts_with("svg ")) name.remove_prefix(4);
    if (name.starts_with("math ")) name.remove_prefix(5);
    return name;
}

// Whether the tree is one a fragment in a div would have: a document without a doctype
// is in quirks mode, where a table does not close an open paragraph.
bool is_div_fragment_tree(const SuiteCase& c) {
    if (c.script_on) return false;  // the sanitiser parses with scripting off
    if (!c.context.empty()) return c.context == "div";
    const std::string data = lower_ascii(c.data);
    for (std::string_view markup :
         {"<!doctype", "<html", "</html", "<head", "</head", "<body", "</body", "<frameset"}) {
        if (data.find(markup) != std::string::npos) return false;
    }
    std::vector<std::string_view> open;  // the element at each depth
    for (const std::string& line : c.tree) {
        const Node n = node_of(line);
        if (!is_element(n.body)) continue;
        open.resize(n.depth);
        if (n.body == "<table>" && !open.empty() && open.back() == "<p>") return false;
        open.push_back(n.body);
    }
    return true;
}

// The expected tree's text, as stages 2 to 5 turn it into the reduction.
std::string reduce_tree(const SuiteCase& c) {
    std::string escaped;
    std::size_t skip_below = SIZE_MAX;  // the depth of a dropped element
    for (const std::string& line : c.tree) {
        const Node n = node_of(line);
        if (n.depth > skip_below) continue;
        skip_below = SIZE_MAX;
        if (n.body == "content" || (is_element(n.body) && (local_name(n.body) == "script" ||
                                                           local_name(n.body) == "style"))) {
            skip_below = n.depth;
            continue;
        }
        if (!n.body.starts_with('"') || n.body.size() < 2) continue;
        const std::string_view text = n.body.substr(1, n.body.size() - 2);
        for (std::size_t k = 0; k < text.size(); ++k) {
            switch (text[k]) {
                case '&':
                    escaped += "&amp;";
                    break;
                case '<':
                    escaped += "&lt;";
                    break;
                case '>':
                    escaped += "&gt;";
                    break;
                default:
                    if (text.substr(k).starts_with("\u00a0")) {
                        escaped += "&nbsp;";
                        ++k;
                    } else {
                        escaped += text[k];
                    }
            }
        }
    }
    return detail::trim_white_space(
        detail::collapse_white_space(detail::resolve_entities(escaped)));
}

std::string without_white_space(std::string s) {
    std::erase_if(s, [](char ch) { return ch == ' ' || ch == '\n'; });
    return s;
}

// Cases where the reduction is knowingly not the standard's, with the reason.
struct KnownException {
    std::string_view file;
    std::string_view data;
    std::string_view reason;
};
constexpr std::string_view SELECTEDCONTENT =
    "a selectedcontent element gets a copy of the selected option's content; the text is "
    "kept once, where the option holds it";
constexpr KnownException KNOWN_EXCEPTIONS[] = {
    {"webkit02.dat", "<select><button><selectedcontent></button><option>X", SELECTEDCONTENT},
    {"webkit02.dat", "<select><button><selectedcontent></button><option>x<i>i<b>ib</i>b",
     SELECTEDCONTENT},
    {"webkit02.dat", "<select><button><selectedcontent></button><option>X<option>Y",
     SELECTEDCONTENT},
    {"webkit02.dat", "<select><button><selectedcontent></button><option>X<option selected>Y",
     SELECTEDCONTENT},
};

const KnownException* known_exception(const SuiteCase& c) {
    for (const auto& e : KNOWN_EXCEPTIONS) {
        if (e.file == c.file && e.data == c.data) return &e;
    }
    return nullptr;
}

TEST(StripHtmlSuite, AgreesWithTheHtml5libTreeConstructionTests) {
    const std::filesystem::path dir = test::fixture("html5lib/tree-construction");
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() == ".dat") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << dir;

    std::size_t total = 0, qualifying = 0, exact = 0, agree = 0, excepted = 0;
    for (const auto& path : files) {
        for (const SuiteCase& c : parse_dat(path)) {
            ++total;
            if (!is_div_fragment_tree(c)) continue;
            ++qualifying;
            const std::string want = reduce_tree(c);
            const std::string got = strip_html(c.data);
            // Stage 1 adds line feeds to the source that the suite's tree does not
            // hold; where it does, only the characters other than white space count.
            const bool marked = detail::mark_block_ends(c.data) != c.data;
            if (!marked) ++exact;
            const bool same =
                marked ? without_white_space(got) == without_white_space(want) : got == want;
            if (const KnownException* e = known_exception(c)) {
                ++excepted;
                EXPECT_FALSE(same)
                    << "no longer an exception (" << e->reason << "): " << c.file << ": " << c.data;
                continue;
            }
            if (same) {
                ++agree;
            } else {
                ADD_FAILURE() << c.file << ": " << c.data << "\n  got:  " << got
                              << "\n  want: " << want;
            }
        }
    }
    std::printf(
        "%zu cases, %zu with a div fragment's tree (%zu compared exactly), %zu agree, "
        "%zu known exceptions\n",
        total, qualifying, exact, agree, excepted);
    EXPECT_EQ(excepted, std::size(KNOWN_EXCEPTIONS)) << "an exception no longer in the suite";
}

// The body's own tree builder on every case that stays in the body: under the current
// adoption rule it gives the suite's text, and under Gumbo's rule Gumbo's text.
TEST(StripHtmlSuite, InBodyBuilderAgreesWithTheSuiteAndWithGumbo) {
    const std::filesystem::path dir = test::fixture("html5lib/tree-construction");
    std::size_t built = 0, parting = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".dat") continue;
        for (const SuiteCase& c : parse_dat(entry.path())) {
            std::string marked = detail::mark_block_ends(c.data);
            if (std::string bounded; detail::bound_numeric_references(marked, bounded)) {
                marked = bounded;
            }
            const auto current = detail::build_in_body(marked, detail::AdoptionRule::Current);
            if (!current) continue;
            ++built;
            if (current->rules_differ) ++parting;
            if (is_div_fragment_tree(c) && known_exception(c) == nullptr) {
                const std::string got = detail::trim_white_space(
                    detail::collapse_white_space(detail::resolve_entities(current->escaped)));
                const std::string want = reduce_tree(c);
                if (detail::mark_block_ends(c.data) != c.data) {
                    EXPECT_EQ(without_white_space(got), without_white_space(want))
                        << c.file << ": " << c.data;
                } else {
                    EXPECT_EQ(got, want) << c.file << ": " << c.data;
                }
            }
            if (const auto gumbo_rule =
                    detail::build_in_body(marked, detail::AdoptionRule::Gumbo)) {
                EXPECT_EQ(gumbo_rule->escaped, detail::sanitize_to_text(marked))
                    << c.file << ": " << c.data;
            }
        }
    }
    std::printf("%zu cases built in the body, %zu where the adoption rules part\n", built, parting);
    EXPECT_GT(built, 500u);
}

}  // namespace
}  // namespace veldrune::html_strip
