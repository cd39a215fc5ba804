#pragma once
// The tree builder of the body's insertion mode. html_in_body_builder.cpp holds the tree,
// the stack of open elements, the list of active formatting elements and the adoption
// agency; html_in_body_rules.cpp what each start and end tag does with them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "html_in_body.hpp"
#include "html_in_body_tags.hpp"
#include "html_in_body_tokenizer.hpp"

namespace veldrune::html_strip::detail::in_body {

constexpr int NONE = -1;
constexpr int MARKER = -1;  // an entry of the list of active formatting elements

struct Node {
    bool is_text = false;
    Tag tag = Tag::Other;
    std::uint8_t flags = 0;
    std::string name;                   // elements
    std::vector<Attribute> attributes;  // formatting elements, for clones and Noah's Ark
    std::string text;                   // text nodes
    int parent = NONE;
    int first = NONE;
    int last = NONE;
    int prev = NONE;
    int next = NONE;
};

class TreeBuilder {
  public:
    explicit TreeBuilder(AdoptionRule rule);

    // The tokens, as the tokenizer completes them.
    void characters(std::string_view text);
    void raw_characters(std::string_view text);
    void ignored_token() { skip_line_feed_ = false; }  // a comment, doctype or null
    TokenizerState start_tag(const Token& t);          // the state to go on in
    void end_tag(const Token& t);
    void close_raw_text();  // at the raw text's end tag, or the end of the input

    bool outside() const { return outside_; }  // the content left the body's rules
    bool rules_differ() const { return rules_differ_; }

    // The tree, from the html element at root().
    int root() const { return root_; }
    const Node& node(int n) const { return nodes_[static_cast<std::size_t>(n)]; }

  private:
    enum class Scope { Default, ListItem, Button };

    Node& node(int n) { return nodes_[static_cast<std::size_t>(n)]; }
    int current() const { return open_.back(); }
    void pop() {
        if (open_.size() > 2) open_.pop_back();
    }

    int new_element(std::string_view name, Tag tag, std::uint8_t flags,
                    std::vector<Attribute> attributes);
    int clone(int element);
    void detach(int child);
    void append(int parent, int child);
    void move_children(int from, int to);
    void insert_text(std::string_view text);
    int insert_element(const Token& t);
    void insert_void(const Token& t);

    int stack_index(int element) const;
    int list_index(int element) const;
    bool bounds(const Node& n, Scope scope) const;
    bool in_scope(std::string_view name, Scope scope = Scope::Default) const;
    bool heading_in_scope() const;
    bool element_in_scope(int element) const;
    void generate_implied_end_tags(std::string_view except = {});
    void pop_until(std::string_view name);
    void close_p();
    void close_p_in_button_scope();

    void push_formatting(int element);
    void reconstruct();
    void clear_to_last_marker();
    void any_other_end_tag(std::string_view name);
    void adoption_agency(std::string_view subject);

    bool newer_than_gumbo(Tag tag) const;
    void list_item(const Token& t);

    AdoptionRule rule_;
    bool skip_line_feed_ = false;
    bool outside_ = false;
    bool rules_differ_ = false;
    std::vector<Node> nodes_;
    int root_ = NONE;
    std::vector<int> open_;
    std::vector<int> active_;
};

}  // namespace veldrune::html_strip::detail::in_body
