/*
 * Builds a document tree in the body's insertion mode, with nodes held by index in nodes_ and
 * linked to parent, siblings and first and last child. open_ is the stack of open elements, with
 * html and body at its bottom; the loops that close elements by name or flag stop above them.
 * active_ lists formatting elements and MARKERs by index. Character tokens reconstruct formatting
 * elements before insertion, and adoption_agency's inner loop is where the two rules build
 * different trees, which rules_differ_ records.
 */
#include "html_in_body_builder.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veldrune::html_strip::detail::in_body {
namespace {

// Equal as sets: the same count, and each attribute of a is found somewhere in b, in any order.
bool same_attributes(const std::vector<Attribute>& a, const std::vector<Attribute>& b) {
    if (a.size() != b.size()) return false;
    return std::all_of(a.begin(), a.end(), [&](const Attribute& x) {
        return std::find(b.begin(), b.end(), x) != b.end();
    });
}

}  // namespace

TreeBuilder::TreeBuilder(AdoptionRule rule) : rule_(rule) {
    nodes_.reserve(64);
    const int html = new_element("html", Tag::Html, Flag::SCOPE | Flag::SPECIAL, {});
    const int body = new_element("body", Tag::Body, Flag::SPECIAL, {});
    append(html, body);
    root_ = html;
    open_ = {html, body};
}

void TreeBuilder::close_raw_text() {
    skip_line_feed_ = false;
    pop();
}

int TreeBuilder::new_element(std::string_view name, Tag tag, std::uint8_t flags,
                             std::vector<Attribute> attributes) {
    Node n;
    n.tag = tag;
    n.flags = flags;
    n.name = name;
    if ((flags & Flag::FORMATTING) != 0) n.attributes = std::move(attributes);
    nodes_.push_back(std::move(n));
    return static_cast<int>(nodes_.size() - 1);
}

int TreeBuilder::clone(int element) {
    const Node& e = node(element);
    // e refers into nodes_, which new_element grows, so the name is copied out first; the
    // attributes are copied into the by-value parameter.
    const std::string name = e.name;
    return new_element(name, e.tag, e.flags, e.attributes);
}

void TreeBuilder::detach(int child) {
    Node& c = node(child);
    if (c.parent == NONE) return;
    Node& p = node(c.parent);
    if (c.prev != NONE) {
        node(c.prev).next = c.next;
    } else {
        p.first = c.next;
    }
    if (c.next != NONE) {
        node(c.next).prev = c.prev;
    } else {
        p.last = c.prev;
    }
    c.parent = c.prev = c.next = NONE;
}

void TreeBuilder::append(int parent, int child) {
    // Detaching first lets append move a node already in the tree, as the adoption agency does,
    // without linking it twice.
    detach(child);
    Node& p = node(parent);
    Node& c = node(child);
    c.parent = parent;
    c.prev = p.last;
    if (p.last != NONE) {
        node(p.last).next = child;
    } else {
        p.first = child;
    }
    p.last = child;
}

// Each append detaches the first child from from, so the loop ends when from is empty, with the
// children's order kept.
void TreeBuilder::move_children(int from, int to) {
    while (node(from).first != NONE) append(to, node(from).first);
}

void TreeBuilder::insert_text(std::string_view text) {
    const int parent = current();
    const int last = node(parent).last;
    // A text node right after another merges into it, so adjacent character tokens give one text
    // node.
    if (last != NONE && node(last).is_text) {
        node(last).text.append(text);
        return;
    }
    Node t;
    t.is_text = true;
    t.text = text;
    nodes_.push_back(std::move(t));
    append(parent, static_cast<int>(nodes_.size() - 1));
}

// Character tokens in the body's rules.
void TreeBuilder::characters(std::string_view text) {
    // Only the first line feed after the flag was set is dropped and the flag is cleared either
    // way: "\nab" gives "ab", a lone "\n" adds nothing.
    if (skip_line_feed_) {
        skip_line_feed_ = false;
        if (text.starts_with('\n')) text.remove_prefix(1);
        if (text.empty()) return;
    }
    // Active formatting elements no longer on the stack are reopened around the text first.
    reconstruct();
    insert_text(text);
}

// Character tokens of a raw-text or RCDATA element; script and style text is dropped.
void TreeBuilder::raw_characters(std::string_view text) {
    if (skip_line_feed_) {
        skip_line_feed_ = false;
        if (text.starts_with('\n')) text.remove_prefix(1);
        if (text.empty()) return;
    }
    // No reconstruction here: the text goes straight into the raw-text element on top of the
    // stack.
    const Tag tag = node(current()).tag;
    if (tag == Tag::Script || tag == Tag::Style) return;
    insert_text(text);
}

int TreeBuilder::insert_element(const Token& t) {
    const int e = new_element(t.name, t.tag, t.flags, t.attributes);
    append(current(), e);
    open_.push_back(e);
    return e;
}

void TreeBuilder::insert_void(const Token& t) {
    insert_element(t);
    pop();
}

int TreeBuilder::stack_index(int element) const {
    for (std::size_t i = open_.size(); i-- > 0;) {
        if (open_[i] == element) return static_cast<int>(i);
    }
    return NONE;
}

int TreeBuilder::list_index(int element) const {
    for (std::size_t i = active_.size(); i-- > 0;) {
        if (active_[i] == element) return static_cast<int>(i);
    }
    return NONE;
}

bool TreeBuilder::bounds(const Node& n, Scope scope) const {
    // SCOPE elements end every scope; list-item scope adds ol and ul, button scope adds button.
    if ((n.flags & Flag::SCOPE) != 0) return true;
    if (scope == Scope::ListItem) return n.tag == Tag::Ol || n.tag == Tag::Ul;
    if (scope == Scope::Button) return n.tag == Tag::Button;
    return false;
}

// Whether an element named so (or, for Tag::H1, any heading) is in scope.
bool TreeBuilder::in_scope(std::string_view name, Scope scope) const {
    for (std::size_t i = open_.size(); i-- > 0;) {
        const Node& n = node(open_[i]);
        if (n.name == name) return true;
        if (bounds(n, scope)) return false;
    }
    return false;
}

bool TreeBuilder::heading_in_scope() const {
    for (std::size_t i = open_.size(); i-- > 0;) {
        const Node& n = node(open_[i]);
        if ((n.flags & Flag::HEADING) != 0) return true;
        if (bounds(n, Scope::Default)) return false;
    }
    return false;
}

bool TreeBuilder::element_in_scope(int element) const {
    for (std::size_t i = open_.size(); i-- > 0;) {
        const Node& n = node(open_[i]);
        if (open_[i] == element) return true;
        if (bounds(n, Scope::Default)) return false;
    }
    return false;
}

void TreeBuilder::generate_implied_end_tags(std::string_view except) {
    // Stops at a non-implied element, at except, or when only html and body are left.
    while (open_.size() > 2) {
        const Node& n = node(current());
        if ((n.flags & Flag::IMPLIED) == 0 || n.name == except) return;
        pop();
    }
}

void TreeBuilder::pop_until(std::string_view name) {
    // Pops up to and including the nearest element of that name; without one it empties the stack
    // down to body.
    while (open_.size() > 2) {
        const bool found = node(current()).name == name;
        pop();
        if (found) return;
    }
}

void TreeBuilder::close_p() {
    generate_implied_end_tags("p");
    pop_until("p");
}

void TreeBuilder::close_p_in_button_scope() {
    if (in_scope("p", Scope::Button)) close_p();
}

void TreeBuilder::push_formatting(int element) {
    // Noah's Ark: at most three equal elements after the last marker.
    int equal = 0;
    int earliest = NONE;
    const Node& e = node(element);
    for (std::size_t i = active_.size(); i-- > 0;) {
        // Only entries after the last marker count; earliest ends as the lowest equal index, so a
        // fourth equal entry drops the first.
        if (active_[i] == MARKER) break;
        const Node& other = node(active_[i]);
        if (other.name == e.name && same_attributes(other.attributes, e.attributes)) {
            ++equal;
            earliest = static_cast<int>(i);
        }
    }
    if (equal >= 3) active_.erase(active_.begin() + earliest);
    active_.push_back(element);
}

void TreeBuilder::reconstruct() {
    if (active_.empty()) return;
    const auto open = [&](int entry) { return entry == MARKER || stack_index(entry) != NONE; };
    if (open(active_.back())) return;
    std::size_t i = active_.size() - 1;
    while (i > 0 && !open(active_[i - 1])) --i;
    for (; i < active_.size(); ++i) {
        const int e = clone(active_[i]);
        append(current(), e);
        open_.push_back(e);
        active_[i] = e;
    }
}

void TreeBuilder::clear_to_last_marker() {
    while (!active_.empty()) {
        const int entry = active_.back();
        active_.pop_back();
        if (entry == MARKER) return;
    }
}

void TreeBuilder::any_other_end_tag(std::string_view name) {
    // Walks down to index 2, so html and body are never matched or popped.
    for (std::size_t i = open_.size(); i-- > 2;) {
        const Node& n = node(open_[i]);
        if (rule_ == AdoptionRule::Gumbo && n.tag == Tag::Other && n.name != name &&
            info_of(name).tag == Tag::Other) {
            // Gumbo may take the end tag of one name it does not know for that of
            // another; such content is not compared.
            outside_ = true;
            return;
        }
        if (n.name == name) {
            generate_implied_end_tags(name);
            while (open_.size() > i) open_.pop_back();
            return;
        }
        // A special element between the top and a match means the end tag is ignored.
        if ((n.flags & Flag::SPECIAL) != 0) return;
    }
}

void TreeBuilder::adoption_agency(std::string_view subject) {
    const int cur = current();
    // An end tag for the current element with no list entry just pops it.
    if (node(cur).name == subject && list_index(cur) == NONE) {
        pop();
        return;
    }
    for (int outer = 0; outer < 8; ++outer) {
        int formatting = NONE;
        for (std::size_t i = active_.size(); i-- > 0;) {
            if (active_[i] == MARKER) break;
            if (node(active_[i]).name == subject) {
                formatting = active_[i];
                break;
            }
        }
        if (formatting == NONE) {
            any_other_end_tag(subject);
            return;
        }
        const int f_stack = stack_index(formatting);
        // Listed but no longer open: the entry is dropped and the tag does nothing else.
        if (f_stack == NONE) {
            active_.erase(active_.begin() + list_index(formatting));
            return;
        }
        if (!element_in_scope(formatting)) return;
        int furthest = NONE;
        int furthest_index = NONE;
        // The furthest block is the first special element above the formatting element, scanning
        // upward on the stack.
        for (std::size_t i = static_cast<std::size_t>(f_stack) + 1; i < open_.size(); ++i) {
            if ((node(open_[i]).flags & Flag::SPECIAL) != 0) {
                furthest = open_[i];
                furthest_index = static_cast<int>(i);
                break;
            }
        }
        if (furthest == NONE) {
            while (open_.size() > static_cast<std::size_t>(f_stack)) open_.pop_back();
            active_.erase(active_.begin() + list_index(formatting));
            return;
        }
        // The common ancestor sits right below the formatting element on the stack; bookmark marks
        // where its replacement will be listed.
        const int common_ancestor = open_[static_cast<std::size_t>(f_stack) - 1];
        int bookmark = list_index(formatting);
        int node_index = furthest_index;
        int last = furthest;
        for (int inner = 1;; ++inner) {
            --node_index;  // the element above, also after a removal below
            const int n = open_[static_cast<std::size_t>(node_index)];
            if (n == formatting) break;
            int entry = list_index(n);
            // From the fourth inner pass on, a listed element loses its entry and sets
            // rules_differ_; Gumbo's rule then skips it on the stack, the current rule removes it.
            if (inner > 3 && entry != NONE) {
                rules_differ_ = true;
                active_.erase(active_.begin() + entry);
                if (entry < bookmark) --bookmark;
                // Gumbo leaves it on the stack.
                if (rule_ == AdoptionRule::Gumbo) continue;
                entry = NONE;
            }
            if (entry == NONE) {
                // Erasing at node_index leaves lower indices in place, so the next decrement
                // reaches the next element down.
                open_.erase(open_.begin() + node_index);
                continue;
            }
            const int copy = clone(n);
            active_[static_cast<std::size_t>(entry)] = copy;
            open_[static_cast<std::size_t>(node_index)] = copy;
            if (last == furthest) bookmark = entry + 1;
            append(copy, last);
            last = copy;
        }
        // The chain built from the furthest block goes under the common ancestor; a clone of the
        // formatting element takes the furthest block's children and becomes its only child.
        append(common_ancestor, last);
        const int copy = clone(formatting);
        move_children(furthest, copy);
        append(furthest, copy);
        const int f_entry = list_index(formatting);
        // The clone takes the bookmark's place in the list and sits just above the furthest block
        // on the stack; stack_index runs after the erase, so the index is current.
        active_.erase(active_.begin() + f_entry);
        if (f_entry < bookmark) --bookmark;
        active_.insert(active_.begin() + bookmark, copy);
        open_.erase(open_.begin() + stack_index(formatting));
        open_.insert(open_.begin() + stack_index(furthest) + 1, copy);
    }
}

std::string_view in_;

}  // namespace veldrune::html_strip::detail::in_body
