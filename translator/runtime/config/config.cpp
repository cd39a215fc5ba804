#include "config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <system_error>
#include <utility>

#include <simdjson.h>

#include <toml++/toml.h>

#include "veldrune/error.hpp"
#include "veldrune/log.hpp"

namespace veldrune {

std::string SocketAddress::to_string() const {
    if (is_v6) return "[" + ip + "]:" + std::to_string(port);
    return ip + ":" + std::to_string(port);
}

namespace config {
namespace {

constexpr const char* TARGET = "veldrune_translator::config";

// ---- text helpers ----------------------------------------------------------------------

bool valid_utf8(std::string_view s) {
    return simdjson::validate_utf8(s.data(), s.size());
}

// Each maximal ill-formed subsequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view s) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        std::size_t j = 1;
        if (len != 0) {
            for (; j < len && i + j < s.size(); ++j) {
                const auto c = static_cast<unsigned char>(s[i + j]);
                if (j == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
            }
        }
        if (len != 0 && j == len) {
            out.append(s.substr(i, len));
        } else {
            out += REPLACEMENT;
        }
        i += j;
    }
    return out;
}

std::size_t codepoints(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Line `line` (1-based) of the text, without its line break and without a leading BOM.
std::string_view line_of(std::string_view text, std::size_t line) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::size_t start = 0;
    for (std::size_t n = 1; n < line; ++n) {
        const auto nl = text.find('\n', start);
        if (nl == std::string_view::npos) return {};
        start = nl + 1;
    }
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto out = text.substr(start, end - start);
    if (out.ends_with('\r')) out.remove_suffix(1);
    return out;
}

// The quoted literal form of a string in messages: "a\"b\n".
std::string quote_literal(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

// Shortest round-trip digits, never in exponent form, and always read back as a float:
// 1.5, 2.0, 0.0000001, NaN, inf.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[512];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, r.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

// ---- diagnostics -----------------------------------------------------------------------

struct Place {
    std::size_t line = 0, column = 0;  // 1-based, columns in code points
    std::size_t width = 1;             // code points under the marker
};

struct Failure {
    std::optional<Place> place;
    std::string message;
    // Where the message quotes a value of the document, and where that value is written:
    // a value that must not be shown is masked in the message too.
    std::optional<std::pair<std::size_t, std::size_t>> quoted;
    toml::source_region quoted_from{};
    std::optional<std::pair<std::size_t, std::size_t>> quoted_bytes;  // instead of the region
};

Place place_of(const toml::source_region& r) {
    Place p{r.begin.line, r.begin.column, 1};
    if (r.end.line == r.begin.line && r.end.column > r.begin.column) {
        p.width = r.end.column - r.begin.column;
    } else if (r.end.line > r.begin.line) {
        p.width = 0;  // to the end of the line
    }
    return p;
}

// Byte ranges of the text whose content a diagnostic must not show: values that came
// from the environment and access tokens. Each of their code points is shown as '*', so
// columns and the marker stay in place.
using Range = std::pair<std::size_t, std::size_t>;

// The byte offset of a 1-based line and code-point column (clamped to the line's end).
std::size_t offset_of(std::string_view text, std::size_t line, std::size_t column) {
    const auto l = line_of(text, line);
    if (l.data() == nullptr) return text.size();
    std::size_t at = 0;
    for (std::size_t col = 1; col < column && at < l.size(); ++col) {
        ++at;
        while (at < l.size() && (static_cast<unsigned char>(l[at]) & 0xC0) == 0x80) ++at;
    }
    return static_cast<std::size_t>(l.data() - text.data()) + at;
}

bool overlaps(const std::vector<Range>& hidden, std::size_t begin, std::size_t end) {
    return std::any_of(hidden.begin(), hidden.end(),
                       [&](const Range& r) { return begin < r.second && r.first < end; });
}

// Each code point of `s` from `begin` to `end` (bytes) becomes '*'.
void mask(std::string& s, std::size_t begin, std::size_t end) {
    s.replace(begin, end - begin, codepoints(std::string_view(s).substr(begin, end - begin)), '*');
}

// The reader's own messages quote bits of the line in error between single quotes ("saw
// 'x'", "'99999999999999999999' is not representable in 64 bits"). A quoted bit is masked
// when it is written on that line over hidden text.
std::string mask_reader_message(std::string message, std::string_view text, std::size_t at,
                                const std::vector<Range>& hidden) {
    at = std::min(at, text.size());
    const std::size_t line_start = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;  // npos + 1 is 0
    const std::size_t line_end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(line_start, line_end - line_start);
    auto secret = [&](std::string_view bit) {
        if (bit.empty()) return false;
        for (auto pos = line.find(bit); pos != std::string_view::npos;
             pos = line.find(bit, pos + 1)) {
            if (overlaps(hidden, line_start + pos, line_start + pos + bit.size())) return true;
        }
        return false;
    };
    std::size_t from = 0;
    for (;;) {
        const auto open = message.find('\'', from);
        if (open == std::string::npos) break;
        // A quote character quoted: three quotes in a row.
        const bool quote_itself = message.compare(open, 3, "'''") == 0;
        const auto close = quote_itself ? open + 2 : message.find('\'', open + 1);
        if (close == std::string::npos) break;
        const auto bit = std::string_view(message).substr(open + 1, close - open - 1);
        const std::size_t shown = codepoints(bit);
        const bool hide = secret(bit);
        if (hide) mask(message, open + 1, close);
        from = hide ? open + 1 + shown + 1 : close + 1;
    }
    return message;
}

std::string render(std::string_view text, Failure f, const std::vector<Range>& hidden) {
    if (f.quoted) {
        const auto& r = f.quoted_from;
        const Range from =
            f.quoted_bytes.value_or(Range{offset_of(text, r.begin.line, r.begin.column),
                                          offset_of(text, r.end.line, r.end.column)});
        if (overlaps(hidden, from.first, from.second)) {
            mask(f.message, f.quoted->first, f.quoted->second);
        }
    }
    if (!f.place) return f.message;
    const Place& p = *f.place;
    const auto line = line_of(text, p.line);
    const std::size_t base = line.data() ? static_cast<std::size_t>(line.data() - text.data()) : 0;
    const std::string number = std::to_string(p.line);
    const std::string gutter(number.size() + 1, ' ');

    std::string shown;
    for (std::size_t at = 0; at < line.size();) {
        std::size_t len = 1;
        while (at + len < line.size() &&
               (static_cast<unsigned char>(line[at + len]) & 0xC0) == 0x80) {
            ++len;
        }
        const std::size_t abs = base + at;
        const bool hide = std::any_of(hidden.begin(), hidden.end(), [abs](const Range& r) {
            return abs >= r.first && abs < r.second;
        });
        if (hide) {
            shown += '*';
        } else {
            shown.append(line.substr(at, len));
        }
        at += len;
    }

    // Tabs are kept under their tab so that the marker lines up with the line above.
    std::string marker;
    std::size_t col = 1, at = 0;
    while (col < p.column && at < shown.size()) {
        marker += shown[at] == '\t' ? '\t' : ' ';
        ++at;
        while (at < shown.size() && (static_cast<unsigned char>(shown[at]) & 0xC0) == 0x80) ++at;
        ++col;
    }
    for (; col < p.column; ++col) marker += ' ';
    std::size_t width = p.width;
    if (width == 0) width = codepoints(std::string_view(shown).substr(std::min(at, shown.size())));
    marker.append(std::max<std::size_t>(width, 1), '^');

    std::string out =
        "TOML parse error at line " + number + ", column " + std::to_string(p.column) + "\n";
    out += gutter + "|\n";
    out += number + " | " + shown + "\n";
    out += gutter + "| " + marker + "\n";
    out += f.message;
    return out;
}

// ---- duplicate keys --------------------------------------------------------------------
//
// The TOML reader refuses a repeated key with a message of its own that names neither
// the key alone nor its table. This walk repeats the reader's redefinition rules over
// the document (which the reader accepted up to the repetition) to find that key and
// the dotted path of the table holding it. The same walk, ignoring repetitions, finds
// where access tokens are written even in a document that does not parse.

struct Duplicate {
    std::string key;
    std::vector<std::string> table;  // empty: the document root
    std::size_t offset = 0, length = 0;
};

class KeyWalk {
  public:
    enum class Mode { Duplicates, Tokens };

    explicit KeyWalk(std::string_view text, Mode mode = Mode::Duplicates) : s_(text), mode_(mode) {
        if (s_.starts_with("\xEF\xBB\xBF")) p_ = 3;
    }

    // Byte ranges of the values written for an access token, as far as the walk got:
    // a value cut short by a syntax error runs to where the walk stopped.
    std::vector<std::pair<std::size_t, std::size_t>> tokens() {
        run();
        return std::move(tokens_);
    }

    std::optional<Duplicate> run() {
        Node root{Kind::Table, Origin::Root};
        Node* current = &root;
        std::vector<std::string> path;
        while (ok()) {
            skip_blank_lines();
            if (p_ >= s_.size()) break;
            if (s_[p_] == '[') {
                current = header(root, path);
                if (current == nullptr) current = &scratch_;
            } else {
                keyval(*current, path);
                skip_ws();
                if (p_ < s_.size() && s_[p_] == '#') skip_comment();
                if (ok() && p_ < s_.size() && !newline()) failed_ = true;
            }
        }
        return found_;
    }

  private:
    enum class Kind { Value, Array, Table, TableArray };
    enum class Origin { Root, Explicit, Implicit, Dotted, Inline };

    struct Node {
        Kind kind;
        Origin origin = Origin::Root;
        std::map<std::string, std::unique_ptr<Node>, std::less<>> children;  // tables
        std::vector<std::unique_ptr<Node>> elements;  // arrays: only table elements kept
        bool only_tables = false;                     // a non-empty array of tables
    };

    struct Segment {
        std::string name;
        std::size_t offset, length;
    };

    // What a value is to the service, as far as tokens go.
    enum class Role { Other, Translator, InstanceList, Instance, Token };

    bool ok() const { return !failed_ && !found_; }

    // True when the walk stops here; the token walk goes on past repetitions.
    bool conflict(const Segment& seg, const std::vector<std::string>& table) {
        if (mode_ == Mode::Tokens) return false;
        found_ = Duplicate{seg.name, table, seg.offset, seg.length};
        return true;
    }

    static Role role_of(const std::vector<std::string>& path) {
        // Whatever is written under the key is the token's, however deep: a dotted key or a
        // table below it is refused later, but its line must not show the text.
        if (std::find(path.begin(), path.end(), "access_token") != path.end()) return Role::Token;
        if (path.size() == 1 && path[0] == "translator") return Role::Translator;
        if (path.size() == 2 && path[0] == "translator" && path[1] == "instances") {
            return Role::InstanceList;
        }
        return Role::Other;
    }

    // The role of an element of an array that has role `r`: array forms hold `instances`
    // eighth in a Translator and the token third in an Instance.
    static Role element_role(Role r, std::size_t index) {
        if (r == Role::InstanceList) return Role::Instance;
        if (r == Role::Translator && index == 7) return Role::InstanceList;
        if (r == Role::Instance && index == 2) return Role::Token;
        return Role::Other;
    }

    void skip_ws() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t')) ++p_;
    }
    void skip_comment() {
        while (p_ < s_.size() && s_[p_] != '\n') ++p_;
    }
    bool newline() {
        if (s_.substr(p_).starts_with("\r\n")) {
            p_ += 2;
            return true;
        }
        if (p_ < s_.size() && s_[p_] == '\n') {
            ++p_;
            return true;
        }
        return false;
    }
    // White space, comments and line breaks: between statements and inside arrays.
    void skip_blank_lines() {
        for (;;) {
            skip_ws();
            if (p_ < s_.size() && s_[p_] == '#') skip_comment();
            if (!newline()) return;
        }
    }

    static bool bare(char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    std::optional<std::string> basic_key() {
        std::string out;
        ++p_;
        while (p_ < s_.size()) {
            const char c = s_[p_];
            if (c == '"') {
                ++p_;
                return out;
            }
            if (c == '\n') break;
            if (c != '\\') {
                out += c;
                ++p_;
                continue;
            }
            if (p_ + 1 >= s_.size()) break;
            const char e = s_[p_ + 1];
            p_ += 2;
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case 'u':
                case 'U': {
                    const std::size_t n = e == 'u' ? 4 : 8;
                    if (p_ + n > s_.size()) return std::nullopt;
                    std::uint32_t cp = 0;
                    auto r = std::from_chars(s_.data() + p_, s_.data() + p_ + n, cp, 16);
                    if (r.ptr != s_.data() + p_ + n) return std::nullopt;
                    append_utf8(out, cp);
                    p_ += n;
                    break;
                }
                default:
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::vector<Segment> key() {
        std::vector<Segment> segs;
        for (;;) {
            skip_ws();
            const std::size_t start = p_;
            std::optional<std::string> name;
            if (p_ < s_.size() && s_[p_] == '"') {
                name = basic_key();
            } else if (p_ < s_.size() && s_[p_] == '\'') {
                const auto end = s_.find('\'', p_ + 1);
                if (end != std::string_view::npos) {
                    name = std::string(s_.substr(p_ + 1, end - p_ - 1));
                    p_ = end + 1;
                }
            } else {
                while (p_ < s_.size() && bare(s_[p_])) ++p_;
                if (p_ > start) name = std::string(s_.substr(start, p_ - start));
            }
            if (!name) {
                failed_ = true;
                return {};
            }
            segs.push_back({std::move(*name), start, p_ - start});
            skip_ws();
            if (p_ < s_.size() && s_[p_] == '.') {
                ++p_;
                continue;
            }
            return segs;
        }
    }

    // Skips a string starting at p_; `quote` is '"' (with escapes) or '\''.
    void string_value(char quote) {
        const bool multi = s_.substr(p_).starts_with(std::string(3, quote));
        p_ += multi ? 3 : 1;
        while (p_ < s_.size()) {
            const char c = s_[p_];
            if (quote == '"' && c == '\\') {
                p_ += 2;
                continue;
            }
            if (!multi && c == '\n') break;
            if (c == quote) {
                if (!multi) {
                    ++p_;
                    return;
                }
                if (s_.substr(p_).starts_with(std::string(3, quote))) {
                    p_ += 3;
                    // Up to two more quotes still belong to the text.
                    for (int extra = 0; extra < 2 && p_ < s_.size() && s_[p_] == quote; ++extra) {
                        ++p_;
                    }
                    return;
                }
            }
            ++p_;
        }
        failed_ = true;
    }

    std::unique_ptr<Node> value(const std::vector<std::string>& path, Role role) {
        // Deeper than the reader nests, so a document that it read never gets here; the
        // walk is recursive, so the depth is bounded whatever the text.
        if (p_ >= s_.size() || depth_ > MAX_DEPTH) {
            failed_ = true;
            return nullptr;
        }
        const std::size_t start = p_;
        ++depth_;
        auto node = plain_value(path, role);
        --depth_;
        if (role == Role::Token) tokens_.emplace_back(start, std::max(p_, start + 1));
        return node;
    }

    std::unique_ptr<Node> plain_value(const std::vector<std::string>& path, Role role) {
        const char c = s_[p_];
        if (c == '"' || c == '\'') {
            string_value(c);
            return std::make_unique<Node>(Node{Kind::Value});
        }
        if (c == '[') return array(path, role);
        if (c == '{') return inline_table(path);
        const std::size_t start = p_;
        while (p_ < s_.size() && std::strchr(",]}#\r\n", s_[p_]) == nullptr) ++p_;
        if (p_ == start) failed_ = true;
        return std::make_unique<Node>(Node{Kind::Value});
    }

    std::unique_ptr<Node> array(const std::vector<std::string>& path, Role role) {
        auto node = std::make_unique<Node>(Node{Kind::Array});
        bool tables = true;
        ++p_;
        std::size_t index = 0;
        for (; ok(); ++index) {
            skip_blank_lines();
            if (p_ < s_.size() && s_[p_] == ']') {
                ++p_;
                break;
            }
            auto v = value(path, element_role(role, index));
            if (!ok()) break;
            tables = tables && v->kind == Kind::Table;
            node->elements.push_back(std::move(v));
            skip_blank_lines();
            if (p_ < s_.size() && s_[p_] == ',') {
                ++p_;
            } else if (p_ < s_.size() && s_[p_] == ']') {
                ++p_;
                break;
            } else {
                failed_ = true;
            }
        }
        // Cut short inside an instance's array form: the token may be anywhere after.
        if (failed_ && role == Role::Instance && index <= 2 && mode_ == Mode::Tokens) {
            auto eol = s_.find('\n', p_);
            tokens_.emplace_back(p_, eol == std::string_view::npos ? s_.size() : eol);
        }
        node->only_tables = tables && !node->elements.empty();
        return node;
    }

    std::unique_ptr<Node> inline_table(const std::vector<std::string>& path) {
        auto node = std::make_unique<Node>(Node{Kind::Table, Origin::Inline});
        ++p_;
        skip_ws();
        if (p_ < s_.size() && s_[p_] == '}') {
            ++p_;
            return node;
        }
        while (ok()) {
            keyval(*node, path);
            if (!ok()) break;
            skip_ws();
            if (p_ < s_.size() && s_[p_] == ',') {
                ++p_;
            } else if (p_ < s_.size() && s_[p_] == '}') {
                ++p_;
                break;
            } else {
                failed_ = true;
            }
        }
        return node;
    }

    // A key-value pair into `table`, whose dotted path is `path`.
    void keyval(Node& table, std::vector<std::string> path) {
        auto segs = key();
        if (!ok()) return;
        if (p_ >= s_.size() || s_[p_] != '=') {
            failed_ = true;
            return;
        }
        ++p_;
        skip_ws();
        Node* t = &table;
        for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
            auto it = t->children.find(segs[i].name);
            if (it == t->children.end()) {
                it = t->children
                         .emplace(segs[i].name,
                                  std::make_unique<Node>(Node{Kind::Table, Origin::Dotted}))
                         .first;
            } else if ((it->second->kind != Kind::Table ||
                        (it->second->origin != Origin::Dotted &&
                         it->second->origin != Origin::Implicit)) &&
                       conflict(segs[i], path)) {
                return;
            }
            t = it->second.get();
            path.push_back(segs[i].name);
        }
        const Segment& last = segs.back();
        if (t->children.contains(last.name) && conflict(last, path)) return;
        path.push_back(last.name);
        auto v = value(path, role_of(path));
        if (!ok()) return;
        t->children.emplace(last.name, std::move(v));
    }

    // A table made implicitly by an earlier header may be defined by its own header later,
    // as long as it holds nothing but tables so far.
    static bool promotable(const Node& n) {
        if (n.kind != Kind::Table || n.origin != Origin::Implicit) return false;
        for (const auto& [name, child] : n.children) {
            if (child->kind != Kind::Table && child->kind != Kind::TableArray &&
                !child->only_tables) {
                return false;
            }
        }
        return true;
    }

    Node* header(Node& root, std::vector<std::string>& path) {
        const bool is_array = s_.substr(p_).starts_with("[[");
        p_ += is_array ? 2 : 1;
        auto segs = key();
        if (!ok()) return nullptr;
        for (int n = is_array ? 2 : 1; n > 0; --n) {
            if (p_ >= s_.size() || s_[p_] != ']') {
                failed_ = true;
                return nullptr;
            }
            ++p_;
        }
        skip_ws();
        if (p_ < s_.size() && s_[p_] == '#') skip_comment();
        path.clear();
        Node* parent = &root;
        for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
            auto it = parent->children.find(segs[i].name);
            if (it == parent->children.end()) {
                it = parent->children
                         .emplace(segs[i].name,
                                  std::make_unique<Node>(Node{Kind::Table, Origin::Implicit}))
                         .first;
                parent = it->second.get();
            } else if (it->second->kind == Kind::Table && it->second->origin != Origin::Inline) {
                parent = it->second.get();
            } else if (it->second->kind == Kind::TableArray) {
                parent = it->second->elements.back().get();
            } else if (conflict(segs[i], path)) {
                return nullptr;
            } else {
                parent = &scratch_;
            }
            path.push_back(segs[i].name);
        }
        const Segment& last = segs.back();
        auto it = parent->children.find(last.name);
        Node* result = nullptr;
        if (it == parent->children.end()) {
            auto node = std::make_unique<Node>(
                Node{is_array ? Kind::TableArray : Kind::Table, Origin::Explicit});
            if (is_array) {
                node->elements.push_back(
                    std::make_unique<Node>(Node{Kind::Table, Origin::Explicit}));
                result = node->elements.back().get();
            } else {
                result = node.get();
            }
            parent->children.emplace(last.name, std::move(node));
        } else if (Node& n = *it->second; is_array && n.kind == Kind::TableArray) {
            n.elements.push_back(std::make_unique<Node>(Node{Kind::Table, Origin::Explicit}));
            result = n.elements.back().get();
        } else if (!is_array && promotable(n)) {
            n.origin = Origin::Explicit;
            result = &n;
        } else if (conflict(last, path)) {
            return nullptr;
        } else {
            result = &scratch_;
        }
        path.push_back(last.name);
        return result;
    }

    static constexpr std::size_t MAX_DEPTH = 300;

    std::string_view s_;
    Mode mode_;
    std::size_t p_ = 0;
    std::size_t depth_ = 0;
    bool failed_ = false;
    std::optional<Duplicate> found_;
    std::vector<std::pair<std::size_t, std::size_t>> tokens_;
    Node scratch_{Kind::Table, Origin::Explicit};  // where the token walk puts a redefinition
};

std::string key_text(const std::string& k) {
    if (!k.empty() && std::all_of(k.begin(), k.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
        })) {
        return k;
    }
    return quote_literal(k);
}

Place place_of_offset(std::string_view text, std::size_t offset, std::size_t length) {
    std::size_t line_start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    std::size_t line = 1;
    for (std::size_t i = line_start; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return Place{line, codepoints(text.substr(line_start, offset - line_start)) + 1,
                 std::max<std::size_t>(codepoints(text.substr(offset, length)), 1)};
}

std::optional<Failure> duplicate_failure(std::string_view text, std::size_t error_line) {
    auto dup = KeyWalk(text).run();
    if (!dup) return std::nullopt;
    Place place = place_of_offset(text, dup->offset, dup->length);
    // Trust the walk only where it agrees with the reader on the line.
    if (place.line != error_line) return std::nullopt;
    std::string message = "duplicate key `" + dup->key + "` in ";
    Failure f{place, {}};
    f.quoted = std::pair{std::size_t{15}, 15 + dup->key.size()};
    f.quoted_bytes = std::pair{dup->offset, dup->offset + dup->length};
    if (dup->table.empty()) {
        message += "document root";
    } else {
        std::string path;
        for (const auto& seg : dup->table) {
            if (!path.empty()) path += '.';
            path += key_text(seg);
        }
        message += "table `" + path + "`";
    }
    f.message = std::move(message);
    return f;
}

// ---- typed reading ---------------------------------------------------------------------

using Status = std::optional<Failure>;

// Where the values with limits came from, for the check after reading.
struct Origins {
    const toml::node* ipc_socket_path = nullptr;
    const toml::node* cursor_flush_secs = nullptr;
    const toml::node* broadcast_buffer = nullptr;
    const toml::node* expected_urls_24h = nullptr;
    const toml::node* false_positive_rate = nullptr;
    const toml::node* generation_rotation_secs = nullptr;
};

// What was found, for a type or value message, and where in it the value is quoted.
struct Described {
    std::string text;
    std::size_t begin = 0, end = 0;  // the quoted value; empty for a table or an array
};

Described quoted(std::string kind, const std::string& value, char open, char close) {
    Described d{kind + ' ' + open, 0, 0};
    d.begin = d.text.size();
    d.text += value;
    d.end = d.text.size();
    d.text += close;
    return d;
}

Described describe(const toml::node& n) {
    switch (n.type()) {
        case toml::node_type::integer:
            return quoted("integer", std::to_string(n.as_integer()->get()), '`', '`');
        case toml::node_type::floating_point:
            return quoted("floating point", float_text(n.as_floating_point()->get()), '`', '`');
        case toml::node_type::boolean:
            return quoted("boolean", n.as_boolean()->get() ? "true" : "false", '`', '`');
        case toml::node_type::string: {
            const std::string literal = quote_literal(n.as_string()->get());
            return {"string " + literal, 8, 6 + literal.size()};  // inside the quotes
        }
        case toml::node_type::table:
            return {"map"};
        case toml::node_type::array:
            return {"sequence"};
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: {
            std::ostringstream os;
            if (const auto* d = n.as_date()) os << *d;
            if (const auto* t = n.as_time()) os << *t;
            if (const auto* dt = n.as_date_time()) os << *dt;
            return quoted("datetime", os.str(), '`', '`');
        }
        default:
            return {"value"};
    }
}

Failure at(const toml::node& n, std::string message) {
    return Failure{place_of(n.source()), std::move(message)};
}

Failure found(const toml::node& n, std::string_view what, std::string_view expected) {
    const Described d = describe(n);
    const std::string head = std::string(what) + ": ";
    Failure f = at(n, head + d.text + ", expected " + std::string(expected));
    if (d.end > d.begin) {
        f.quoted = std::pair{head.size() + d.begin, head.size() + d.end};
        f.quoted_from = n.source();
    }
    return f;
}

Status invalid_type(const toml::node& n, std::string_view expected) {
    return found(n, "invalid type", expected);
}

Status invalid_value(const toml::node& n, std::string_view expected) {
    return found(n, "invalid value", expected);
}

constexpr std::string_view U64 = "an unsigned 64-bit integer";
constexpr std::string_view SIZE = "a size";
constexpr std::string_view U32 = "an unsigned 32-bit integer";
constexpr std::string_view F64 = "a floating-point number";

// TOML integers stop at 2^63 - 1, so only the sign and the 32-bit ceiling can fail.
template <typename T>
Status read_unsigned(const toml::node& n, T& out, std::string_view expected) {
    const auto* v = n.as_integer();
    if (v == nullptr) return invalid_type(n, expected);
    const std::int64_t x = v->get();
    if (x < 0 || static_cast<std::uint64_t>(x) > std::numeric_limits<T>::max()) {
        return invalid_value(n, expected);
    }
    out = static_cast<T>(x);
    return std::nullopt;
}

Status read_double(const toml::node& n, double& out) {
    if (const auto* f = n.as_floating_point()) {
        out = f->get();
    } else if (const auto* i = n.as_integer()) {
        out = static_cast<double>(i->get());
    } else {
        return invalid_type(n, F64);
    }
    return std::nullopt;
}

Status read_bool(const toml::node& n, bool& out) {
    const auto* v = n.as_boolean();
    if (v == nullptr) return invalid_type(n, "a boolean");
    out = v->get();
    return std::nullopt;
}

Status read_string(const toml::node& n, std::string& out, std::string_view expected = "a string") {
    const auto* v = n.as_string();
    if (v == nullptr) return invalid_type(n, expected);
    out = v->get();
    return std::nullopt;
}

Status read_path(const toml::node& n, std::filesystem::path& out) {
    std::string text;
    if (auto f = read_string(n, text, "path string")) return f;
    out = std::filesystem::path(std::move(text));
    return std::nullopt;
}

bool parse_port(std::string_view s, std::uint16_t& port) {
    if (s.empty() || s.size() > 5) return false;
    unsigned value = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

// "a.b.c.d:port" or "[v6]:port", literal addresses only.
std::optional<SocketAddress> parse_socket_address(std::string_view s) {
    SocketAddress out;
    std::string ip;
    std::string_view port;
    if (s.starts_with('[')) {
        const auto close = s.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        ip = std::string(s.substr(1, close - 1));
        port = s.substr(close + 2);
        out.is_v6 = true;
    } else {
        const auto colon = s.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        ip = std::string(s.substr(0, colon));
        port = s.substr(colon + 1);
    }
    if (!parse_port(port, out.port)) return std::nullopt;
    const int family = out.is_v6 ? AF_INET6 : AF_INET;
    unsigned char raw[16];
    if (inet_pton(family, ip.c_str(), raw) != 1) return std::nullopt;
    char canonical[INET6_ADDRSTRLEN];
    if (inet_ntop(family, raw, canonical, sizeof canonical) == nullptr) return std::nullopt;
    out.ip = canonical;
    return out;
}

Status read_socket_address(const toml::node& n, SocketAddress& out) {
    const auto* v = n.as_string();
    if (v == nullptr) return invalid_type(n, "socket address");
    auto parsed = parse_socket_address(v->get());
    if (!parsed) return at(n, "invalid socket address syntax");
    out = std::move(*parsed);
    return std::nullopt;
}

template <typename R>
struct Field {
    std::string_view name;
    bool required;
    Status (*read)(const toml::node&, R&, Origins&);
};

// A record from a table (keys in document order, unknown ones skipped) or from an
// array of its values in declaration order.
template <typename R, std::size_t N>
Status read_record(const toml::node& n, R& out, const std::array<Field<R>, N>& fields,
                   std::string_view name, Origins& origins, bool placed = true) {
    if (const auto* table = n.as_table()) {
        std::vector<std::pair<const toml::key*, const toml::node*>> entries;
        for (const auto& [k, v] : *table) entries.emplace_back(&k, &v);
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.first->source().begin < b.first->source().begin;
        });
        std::array<bool, N> seen{};
        for (const auto& [k, v] : entries) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].name != k->str()) continue;
                seen[i] = true;
                if (auto f = fields[i].read(*v, out, origins)) return f;
                break;
            }
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!fields[i].required || seen[i]) continue;
            Failure f{std::nullopt, "missing field `" + std::string(fields[i].name) + "`"};
            if (placed) f.place = place_of(table->source());
            return f;
        }
        return std::nullopt;
    }
    if (const auto* array = n.as_array()) {
        const std::size_t given = std::min(array->size(), N);
        for (std::size_t i = 0; i < given; ++i) {
            if (auto f = fields[i].read(*array->get(i), out, origins)) return f;
        }
        for (std::size_t i = given; i < N; ++i) {
            if (!fields[i].required) continue;
            return at(n, "invalid length " + std::to_string(i) + ", expected struct " +
                             std::string(name) + " with " + std::to_string(N) +
                             (N == 1 ? " element" : " elements"));
        }
        return std::nullopt;
    }
    return invalid_type(n, "struct " + std::string(name));
}

const std::array<Field<Logging>, 2> LOGGING_FIELDS{{
    {"level", false,
     [](const toml::node& n, Logging& r, Origins&) { return read_string(n, r.level); }},
    {"format", false,
     [](const toml::node& n, Logging& r, Origins&) { return read_string(n, r.format); }},
}};

const std::array<Field<DedupCfg>, 3> DEDUP_FIELDS{{
    {"expected_urls_24h", false,
     [](const toml::node& n, DedupCfg& r, Origins& o) {
         o.expected_urls_24h = &n;
         return read_unsigned(n, r.expected_urls_24h, SIZE);
     }},
    {"false_positive_rate", false,
     [](const toml::node& n, DedupCfg& r, Origins& o) {
         o.false_positive_rate = &n;
         return read_double(n, r.false_positive_rate);
     }},
    {"generation_rotation_secs", false,
     [](const toml::node& n, DedupCfg& r, Origins& o) {
         o.generation_rotation_secs = &n;
         return read_unsigned(n, r.generation_rotation_secs, U64);
     }},
}};

const std::array<Field<Metrics>, 1> METRICS_FIELDS{{
    {"bind", true,
     [](const toml::node& n, Metrics& r, Origins&) { return read_socket_address(n, r.bind); }},
}};

const std::array<Field<Instance>, 7> INSTANCE_FIELDS{{
    {"host", true,
     [](const toml::node& n, Instance& r, Origins&) { return read_string(n, r.host); }},
    {"stream", false,
     [](const toml::node& n, Instance& r, Origins&) { return read_string(n, r.stream); }},
    {"access_token", true,
     [](const toml::node& n, Instance& r, Origins&) { return read_string(n, r.access_token); }},
    {"software_hint", false,
     [](const toml::node& n, Instance& r, Origins&) -> Status {
         std::string hint;
         if (auto f = read_string(n, hint)) return f;
         r.software_hint = std::move(hint);
         return std::nullopt;
     }},
    {"reconnect_min_delay_ms", false,
     [](const toml::node& n, Instance& r, Origins&) {
         return read_unsigned(n, r.reconnect_min_delay_ms, U64);
     }},
    {"reconnect_max_delay_ms", false,
     [](const toml::node& n, Instance& r, Origins&) {
         return read_unsigned(n, r.reconnect_max_delay_ms, U64);
     }},
    {"gap_fill_max_pages", false,
     [](const toml::node& n, Instance& r, Origins&) {
         return read_unsigned(n, r.gap_fill_max_pages, U32);
     }},
}};

Status read_instances(const toml::node& n, std::vector<Instance>& out, Origins& origins) {
    const auto* array = n.as_array();
    if (array == nullptr) return invalid_type(n, "a sequence");
    for (const auto& element : *array) {
        Instance instance;
        if (auto f = read_record(element, instance, INSTANCE_FIELDS, "Instance", origins)) {
            return f;
        }
        out.push_back(std::move(instance));
    }
    return std::nullopt;
}

const std::array<Field<Translator>, 8> TRANSLATOR_FIELDS{{
    {"ipc_socket_path", true,
     [](const toml::node& n, Translator& r, Origins& o) {
         o.ipc_socket_path = &n;
         return read_path(n, r.ipc_socket_path);
     }},
    {"cursor_path", true,
     [](const toml::node& n, Translator& r, Origins&) { return read_path(n, r.cursor_path); }},
    {"cursor_flush_secs", false,
     [](const toml::node& n, Translator& r, Origins& o) {
         o.cursor_flush_secs = &n;
         return read_unsigned(n, r.cursor_flush_secs, U64);
     }},
    {"broadcast_buffer", false,
     [](const toml::node& n, Translator& r, Origins& o) {
         o.broadcast_buffer = &n;
         return read_unsigned(n, r.broadcast_buffer, SIZE);
     }},
    {"retain_raw", false,
     [](const toml::node& n, Translator& r, Origins&) { return read_bool(n, r.retain_raw); }},
    {"dedup", false,
     [](const toml::node& n, Translator& r, Origins& o) {
         return read_record(n, r.dedup, DEDUP_FIELDS, "DedupCfg", o);
     }},
    {"metrics", true,
     [](const toml::node& n, Translator& r, Origins& o) {
         return read_record(n, r.metrics, METRICS_FIELDS, "Metrics", o);
     }},
    {"instances", true,
     [](const toml::node& n, Translator& r, Origins& o) {
         return read_instances(n, r.instances, o);
     }},
}};

const std::array<Field<Config>, 3> CONFIG_FIELDS{{
    {"logging", false,
     [](const toml::node& n, Config& r, Origins& o) {
         return read_record(n, r.logging, LOGGING_FIELDS, "Logging", o);
     }},
    {"translator", true,
     [](const toml::node& n, Config& r, Origins& o) {
         return read_record(n, r.translator, TRANSLATOR_FIELDS, "Translator", o);
     }},
    {"server", false, [](const toml::node&, Config&, Origins&) -> Status { return std::nullopt; }},
}};

// The access tokens of the document, wherever they are written, so that no diagnostic
// shows them.
void add_token_ranges(std::string_view text, const toml::table& root, std::vector<Range>& out) {
    const toml::node* translator = root.get("translator");
    if (translator == nullptr) return;
    const toml::node* instances = nullptr;
    if (const auto* t = translator->as_table()) {
        instances = t->get("instances");
    } else if (const auto* a = translator->as_array(); a && a->size() > 7) {
        instances = a->get(7);
    }
    if (instances == nullptr || !instances->is_array()) return;
    for (const auto& element : *instances->as_array()) {
        const toml::node* token = nullptr;
        if (const auto* t = element.as_table()) {
            token = t->get("access_token");
        } else if (const auto* a = element.as_array(); a && a->size() > 2) {
            token = a->get(2);
        }
        if (token == nullptr || !token->is_string()) continue;
        const auto& r = token->source();
        out.emplace_back(offset_of(text, r.begin.line, r.begin.column),
                         offset_of(text, r.end.line, r.end.column));
    }
}

// The values written after an `access_token` key anywhere in the text, found by their
// look alone (strings and comments skipped): what the structural walk misses when a
// syntax error stops it before the token.
void add_keyed_token_ranges(std::string_view text, std::vector<Range>& out) {
    constexpr std::string_view KEY = "access_token";
    auto bare = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    };
    // The end of the string that starts at i; an unterminated one ends with its line (or
    // the text, for a multi-line one).
    auto string_end = [&](std::size_t i) {
        const char q = text[i];
        const bool multi = text.substr(i).starts_with(std::string(3, q));
        std::size_t j = i + (multi ? 3 : 1);
        while (j < text.size()) {
            const char c = text[j];
            if (q == '"' && c == '\\') {
                j += 2;
                continue;
            }
            if (!multi && c == '\n') return j;
            if (c == q && (!multi || text.substr(j).starts_with(std::string(3, q)))) {
                return j + (multi ? 3 : 1);
            }
            ++j;
        }
        return text.size();
    };
    auto skip_ws = [&](std::size_t i) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        return i;
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        std::size_t key_end = 0;
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            const std::size_t end = string_end(i);
            if (text.substr(i, end - i) == std::string(1, c) + std::string(KEY) + c) key_end = end;
            i = end;
        } else if (bare(c)) {
            const std::size_t start = i;
            while (i < text.size() && bare(text[i])) ++i;
            if (text.substr(start, i - start) == KEY) key_end = i;
        } else {
            ++i;
            continue;
        }
        if (key_end == 0) continue;
        std::size_t v = skip_ws(key_end);
        // Further segments of a dotted key: `access_token.x = ...`.
        while (v < text.size() && text[v] == '.') {
            v = skip_ws(v + 1);
            if (v < text.size() && (text[v] == '"' || text[v] == '\'')) {
                v = string_end(v);
            } else {
                while (v < text.size() && bare(text[v])) ++v;
            }
            v = skip_ws(v);
        }
        if (v >= text.size() || text[v] != '=') continue;
        v = skip_ws(v + 1);
        if (v >= text.size()) continue;
        std::size_t end = v;
        if (text[v] == '"' || text[v] == '\'') {
            end = string_end(v);
        } else {
            while (end < text.size() && std::strchr(",]}#\r\n", text[end]) == nullptr) ++end;
        }
        if (end > v) out.emplace_back(v, end);
        i = std::max(end, v + 1);
    }
}

// Values the reader accepts but the service cannot run with, refused at the value.
Status check_limits(const Config& cfg, const Origins& o) {
    auto refuse = [](const toml::node* n, const std::string& expected) -> Failure {
        if (n == nullptr) return Failure{std::nullopt, "invalid value, expected " + expected};
        return *invalid_value(*n, expected);
    };
    const Translator& t = cfg.translator;
    // An empty path would bind an unnamed abstract socket that no client can reach.
    if (t.ipc_socket_path.empty()) {
        return refuse(o.ipc_socket_path, "`ipc_socket_path` that is not empty");
    }
    if (t.cursor_flush_secs == 0) {
        return refuse(o.cursor_flush_secs, "`cursor_flush_secs` of at least 1");
    }
    if (t.broadcast_buffer == 0 || t.broadcast_buffer > MAX_BROADCAST_BUFFER) {
        return refuse(o.broadcast_buffer,
                      "`broadcast_buffer` from 1 to " + std::to_string(MAX_BROADCAST_BUFFER));
    }
    if (t.dedup.expected_urls_24h == 0) {
        return refuse(o.expected_urls_24h, "`expected_urls_24h` of at least 1");
    }
    const double rate = t.dedup.false_positive_rate;
    if (!(rate > 0.0 && rate < 1.0)) {
        return refuse(o.false_positive_rate,
                      "`false_positive_rate` greater than 0 and less than 1");
    }
    if (t.dedup.generation_rotation_secs == 0) {
        return refuse(o.generation_rotation_secs, "`generation_rotation_secs` of at least 1");
    }
    return std::nullopt;
}

// ---- files and the environment ---------------------------------------------------------

// The whole file, or the text of why not. Only a regular file of at most
// MAX_FILE_BYTES is read: a device or a FIFO could block or never end.
std::optional<std::string> read_whole(const std::filesystem::path& path, std::string& out) {
    auto os = [](int err) { return os_error_text(std::error_code(err, std::system_category())); };
    // Non-blocking, so that opening a FIFO does not wait for a writer; checked on the
    // open descriptor, so that the file cannot change kind in between.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return os(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os(errno);
    if (S_ISDIR(st.st_mode)) return os(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
    static const std::string too_large =
        "larger than " + std::to_string(MAX_FILE_BYTES >> 20) + " MiB";
    if (static_cast<std::uint64_t>(st.st_size) > MAX_FILE_BYTES) return too_large;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            // The file may have grown since the fstat.
            if (out.size() + static_cast<std::size_t>(n) > MAX_FILE_BYTES) return too_large;
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return std::nullopt;
        } else if (errno != EINTR) {
            return os(errno);
        }
    }
}

// A name that no environment entry can carry (empty, with '=' or NUL) is unset.
const char* lookup_env(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos ||
        name.find('=') != std::string::npos) {
        return nullptr;
    }
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || !valid_utf8(value)) return nullptr;
    return value;
}

}  // namespace

namespace {

// Also records where each inserted value lies in the output, when asked.
std::string expand(std::string_view text, std::vector<Range>* inserted) {
    std::string out;
    out.reserve(text.size());
    bool closing_left = true;  // false once no '}' remains after the current position
    std::size_t i = 0;
    while (i < text.size()) {
        if (closing_left && text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            const auto close = text.find('}', i + 2);
            if (close == std::string_view::npos) {
                closing_left = false;
            } else {
                const std::string name(text.substr(i + 2, close - i - 2));
                if (const char* value = lookup_env(name)) {
                    const std::size_t start = out.size();
                    out += value;
                    if (inserted && out.size() > start) inserted->emplace_back(start, out.size());
                } else {
                    VELDRUNE_LOG(Warn, TARGET, "config: env var not set; expanding to empty",
                                 {"var", name});
                }
                i = close + 1;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

// Real configurations nest a handful of levels (an instance's keys sit at four). The
// TOML reader recurses per level and refuses arrays and inline tables beyond 256 levels
// itself, but not dotted keys and headers, whose nesting a hostile file (a key of 50,000
// dots) takes beyond the stack. The same bound for all keeps its refusals where they were.
constexpr std::size_t MAX_NESTING = 256;

// The first byte at which tables, arrays and inline tables together nest beyond
// MAX_NESTING, found in one pass without parsing: a table header's segments hold for its
// section, each open bracket or brace adds one level and the dots of the key it is the
// value of. An upper bound, as a dot in a number counts too; strings and comments are
// skipped.
std::optional<std::size_t> too_deep(std::string_view text) {
    std::vector<std::size_t> open;  // the level each open bracket or brace left
    std::size_t section = 0, level = 0, dots = 0;
    bool line_start = true, header = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
            continue;
        }
        if (c == '"' || c == '\'') {
            const bool multi = text.substr(i).starts_with(std::string(3, c));
            std::size_t j = i + (multi ? 3 : 1);
            for (; j < text.size(); ++j) {
                if (c == '"' && text[j] == '\\') {
                    ++j;
                } else if (!multi && text[j] == '\n') {
                    --j;  // the line ends the string
                    break;
                } else if (text[j] == c &&
                           (!multi || text.substr(j).starts_with(std::string(3, c)))) {
                    if (multi) {
                        j += 2;
                        // Up to two more quotes still belong to the text.
                        for (int extra = 0; extra < 2 && j + 1 < text.size() && text[j + 1] == c;
                             ++extra) {
                            ++j;
                        }
                    }
                    break;
                }
            }
            i = std::min(j, text.size());
            line_start = false;
            continue;
        }
        if (c == '[' && open.empty() && (line_start || header)) {
            // A header: its levels replace the previous section's.
            if (!header) level = 0;
            header = true;
            ++level;
        } else if (c == '[' || c == '{') {
            open.push_back(level);
            level += 1 + dots;
            dots = 0;
        } else if (c == ']' && header) {
            if (i + 1 >= text.size() || text[i + 1] != ']') {
                header = false;
                level += dots;
                section = level;
                dots = 0;
            }
        } else if (c == ']' || c == '}') {
            level = open.empty() ? section : open.back();
            if (!open.empty()) open.pop_back();
            dots = 0;
        } else if (c == '.') {
            ++dots;
        } else if (c == ',' || c == '\n') {
            dots = 0;  // kept past '=': a key's dots nest its value
        }
        if (c == '\n') {
            line_start = true;
        } else if (c != ' ' && c != '\t' && c != '\r') {
            line_start = false;
        }
        if (level + dots > MAX_NESTING) return i;
    }
    return std::nullopt;
}

// `hidden`: where values from the environment lie in `text`. Access tokens are found
// only when a diagnostic is made, by a walk over the text that does not need it to parse.
Expected<Config, std::string> parse_hiding(std::string_view text, std::vector<Range> hidden) {
    auto add_tokens = [&] {
        auto tokens = KeyWalk(text, KeyWalk::Mode::Tokens).tokens();
        hidden.insert(hidden.end(), tokens.begin(), tokens.end());
        add_keyed_token_ranges(text, hidden);
    };
    if (auto at = too_deep(text)) {
        add_keyed_token_ranges(text, hidden);  // the structural walk is kept from this text too
        Failure f{place_of_offset(text, *at, 1),
                  "nesting deeper than " + std::to_string(MAX_NESTING) + " levels"};
        return unexpected(render(text, std::move(f), hidden));
    }
    // The system's library build reports syntax errors by exception; none leaves here.
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        add_tokens();
        const std::string_view description = e.description();
        if (description.find("cannot redefine") != std::string_view::npos ||
            description.find("cannot insert") != std::string_view::npos) {
            if (auto dup = duplicate_failure(text, e.source().begin.line)) {
                return unexpected(render(text, *dup, hidden));
            }
        }
        const auto& at = e.source().begin;
        Place place{at.line, at.column, 1};
        std::string message = mask_reader_message(std::string(description), text,
                                                  offset_of(text, at.line, at.column), hidden);
        return unexpected(render(text, Failure{place, std::move(message)}, hidden));
    }
    Config cfg;
    Origins origins;
    auto f = read_record(root, cfg, CONFIG_FIELDS, "Config", origins, false);
    if (!f) f = check_limits(cfg, origins);
    if (!f) return cfg;
    add_token_ranges(text, root, hidden);
    add_tokens();
    return unexpected(render(text, std::move(*f), hidden));
}

}  // namespace

std::string expand_env(std::string_view text) {
    return expand(text, nullptr);
}

Expected<Config, std::string> parse(std::string_view text) {
    return parse_hiding(text, {});
}

Expected<Config, StartupError> load(const std::filesystem::path& path) {
    const std::string shown = lossy_utf8(path.native());
    auto fail = [&shown](StartupError e) {
        return unexpected(std::move(e).context("loading config from " + shown));
    };

    std::string bytes;
    if (auto why = read_whole(path, bytes)) {
        return fail(StartupError::message(std::move(*why)).context("reading " + shown));
    }
    if (!valid_utf8(bytes)) {
        return fail(StartupError::message("stream did not contain valid UTF-8")
                        .context("reading " + shown));
    }
    std::vector<Range> inserted;
    const std::string text = expand(bytes, &inserted);
    auto cfg = parse_hiding(text, std::move(inserted));
    if (!cfg) return fail(StartupError::message(std::move(cfg).error()).context("parsing TOML"));
    return std::move(cfg).value();
}

}  // namespace config
}  // namespace veldrune
