#include "toml_walk.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include "text.hpp"
#include "veldrune/utf8.hpp"

namespace veldrune::config::detail {
namespace {

// The reader says that a key was repeated and on which line, but names the key as raw
// text of the line and points past its value. This walk repeats the reader's
// redefinition rules over the document (which the reader accepted up to the repetition)
// to find that key and the dotted path of the table holding it. The same walk, ignoring
// repetitions, finds where access tokens are written even in a document that does not
// parse.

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
    std::vector<Range> tokens() {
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
                    utf8::append(out, cp);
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
                while (p_ < s_.size() && bare_key_char(s_[p_])) ++p_;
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

    // Skips a string starting at p_.
    void string_value() {
        const StringEnd e = string_end(s_, p_);
        p_ = e.end;
        if (!e.closed) failed_ = true;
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
            string_value();
            return std::make_unique<Node>(Node{Kind::Value});
        }
        if (c == '[') return array(path, role);
        if (c == '{') return inline_table(path);
        const std::size_t start = p_;
        while (p_ < s_.size() && std::strchr(",]}#\r\n", s_[p_]) == nullptr) ++p_;
        if (p_ == start) failed_ = true;
        return std::make_unique<Node>(Node{Kind::Value});
    }

    // After an element of an array or an inline table: a comma goes on, `close` ends the
    // list (true), anything else fails the walk.
    bool list_end(char close) {
        if (p_ < s_.size() && (s_[p_] == ',' || s_[p_] == close)) return s_[p_++] == close;
        failed_ = true;
        return false;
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
            if (list_end(']')) break;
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
            if (list_end('}')) break;
        }
        return node;
    }

    // A table that a dotted key or a header makes on its way to the last segment.
    static auto add_table(Node& parent, const std::string& name, Origin origin) {
        return parent.children.emplace(name, std::make_unique<Node>(Node{Kind::Table, origin}))
            .first;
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
                it = add_table(*t, segs[i].name, Origin::Dotted);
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
                it = add_table(*parent, segs[i].name, Origin::Implicit);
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
    std::vector<Range> tokens_;
    Node scratch_{Kind::Table, Origin::Explicit};  // where the token walk puts a redefinition
};

}  // namespace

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

std::vector<Range> walked_token_ranges(std::string_view text) {
    return KeyWalk(text, KeyWalk::Mode::Tokens).tokens();
}

}  // namespace veldrune::config::detail
