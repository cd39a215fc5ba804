// What each start and end tag does in the body's insertion mode; the tags that leave it
// end the build.

#include <string>

#include "html_in_body_builder.hpp"

namespace veldrune::html_strip::detail::in_body {

// Names that Gumbo does not treat as the current rules do, apart from the adoption
// agency: under its rule such content is not compared.
bool TreeBuilder::newer_than_gumbo(Tag tag) const {
    // Only under AdoptionRule::Gumbo do main, search and dialog count as newer. The start and end
    // tags of these three then end the build as an OUTSIDE tag does, even though the switches
    // below have cases for them.
    return rule_ == AdoptionRule::Gumbo &&
           (tag == Tag::Main || tag == Tag::Search || tag == Tag::Dialog);
}

// Every tag token clears skip_line_feed_ first. So the flag set below for pre, listing and
// textarea lasts only until the next token, which is also cleared by ignored_token.
TokenizerState TreeBuilder::start_tag(const Token& t) {
    skip_line_feed_ = false;
    // An OUTSIDE tag (table, form, body, svg and the like) or a newer tag under Gumbo sets
    // outside_. The tokenizer's loop checks builder.outside() before each step, so nothing after
    // this tag is read.
    if ((t.flags & Flag::OUTSIDE) != 0 || newer_than_gumbo(t.tag)) {
        outside_ = true;
        return TokenizerState::Data;
    }
    switch (t.tag) {
        // These void elements go in without reconstructing the active formatting elements and
        // without closing a p, unlike the area, br and img group below.
        case Tag::Base:
        case Tag::Basefont:
        case Tag::Bgsound:
        case Tag::Link:
        case Tag::Meta:
        case Tag::Param:
        case Tag::Source:
        case Tag::Track:
            insert_void(t);
            return TokenizerState::Data;
        // The returned state tells the tokenizer how to read the element's content. For any state
        // but Data, it records this tag's name and reads text up to the matching end tag.
        case Tag::Noframes:
        case Tag::Style:
        case Tag::Iframe:
        case Tag::Noembed:
            insert_element(t);
            return TokenizerState::RawText;
        case Tag::Script:
            insert_element(t);
            return TokenizerState::ScriptData;
        case Tag::Title:
            insert_element(t);
            return TokenizerState::RcData;
        // A p open in button scope is closed first, so "<p>a<div>b" makes the div a sibling of the
        // p rather than its child.
        case Tag::Address:
        case Tag::Article:
        case Tag::Aside:
        case Tag::Blockquote:
        case Tag::Center:
        case Tag::Details:
        case Tag::Dialog:
        case Tag::Dir:
        case Tag::Div:
        case Tag::Dl:
        case Tag::Fieldset:
        case Tag::Figcaption:
        case Tag::Figure:
        case Tag::Footer:
        case Tag::Header:
        case Tag::Hgroup:
        case Tag::Main:
        case Tag::Menu:
        case Tag::Nav:
        case Tag::Ol:
        case Tag::P:
        case Tag::Search:
        case Tag::Section:
        case Tag::Summary:
        case Tag::Ul:
            close_p_in_button_scope();
            insert_element(t);
            return TokenizerState::Data;
        // Only the current node is checked for a heading. "<h1>a<h2>" gives two sibling headings,
        // but "<h1><b><h2>" nests the h2.
        case Tag::H1:
        case Tag::H2:
        case Tag::H3:
        case Tag::H4:
        case Tag::H5:
        case Tag::H6:
            close_p_in_button_scope();
            if ((node(current()).flags & Flag::HEADING) != 0) pop();
            insert_element(t);
            return TokenizerState::Data;
        // The flag is set after the insert so that only the characters token straight after this
        // start tag sees it. Any other token clears it first.
        case Tag::Pre:
        case Tag::Listing:
            close_p_in_button_scope();
            insert_element(t);
            skip_line_feed_ = true;
            return TokenizerState::Data;
        case Tag::Li:
        case Tag::Dd:
        case Tag::Dt:
            list_item(t);
            return TokenizerState::Data;
        // PLAINTEXT has no end tag: the tokenizer passes the rest of the input as text under the
        // body's rules.
        case Tag::Plaintext:
            close_p_in_button_scope();
            insert_element(t);
            return TokenizerState::PlainText;
        // A nested button start closes the open button first. "<button>a<button>b" gives two
        // sibling buttons.
        case Tag::Button:
            if (in_scope("button")) {
                generate_implied_end_tags();
                pop_until("button");
            }
            reconstruct();
            insert_element(t);
            return TokenizerState::Data;
        // The active list is searched back to the last marker for an open a. If one is found, the
        // adoption agency closes it. That a is then removed from the list and the stack if it is
        // still in either. "<a>1<a>2" gives two sibling links.
        case Tag::A:
            // The "i-- > 0" form walks the indices from the end down to 0 without wrapping the
            // unsigned index.
            for (std::size_t i = active_.size(); i-- > 0;) {
                if (active_[i] == MARKER) break;
                const int a = active_[i];
                if (node(a).tag != Tag::A) continue;
                adoption_agency("a");
                // Each erase goes through its own lookup and runs only when the element is found,
                // since the adoption agency may already have removed it.
                if (const int e = list_index(a); e != NONE) active_.erase(active_.begin() + e);
                if (const int s = stack_index(a); s != NONE) open_.erase(open_.begin() + s);
                break;
            }
            reconstruct();
            push_formatting(insert_element(t));
            return TokenizerState::Data;
        // The reconstruct comes before the scope check. An open nobr in scope is closed by the
        // adoption agency, and the list is rebuilt again before the new nobr is inserted.
        case Tag::Nobr:
            reconstruct();
            if (in_scope("nobr")) {
                adoption_agency("nobr");
                reconstruct();
            }
            push_formatting(insert_element(t));
            return TokenizerState::Data;
        case Tag::B:
        case Tag::Big:
        case Tag::Code:
        case Tag::Em:
        case Tag::Font:
        case Tag::I:
        case Tag::S:
        case Tag::Small:
        case Tag::Strike:
        case Tag::Strong:
        case Tag::Tt:
        case Tag::U:
            reconstruct();
            push_formatting(insert_element(t));
            return TokenizerState::Data;
        // The marker in the active list keeps formatting elements opened inside from being
        // reconstructed outside. The matching end tag clears back to it.
        case Tag::Applet:
        case Tag::Marquee:
        case Tag::Object:
            reconstruct();
            insert_element(t);
            active_.push_back(MARKER);
            return TokenizerState::Data;
        case Tag::Area:
        case Tag::Br:
        case Tag::Embed:
        case Tag::Img:
        case Tag::Keygen:
        case Tag::Wbr:
        case Tag::Input:
            reconstruct();
            insert_void(t);
            return TokenizerState::Data;
        case Tag::Hr:
            close_p_in_button_scope();
            insert_void(t);
            return TokenizerState::Data;
        case Tag::Textarea:
            insert_element(t);
            skip_line_feed_ = true;
            return TokenizerState::RcData;
        case Tag::Xmp:
            close_p_in_button_scope();
            reconstruct();
            insert_element(t);
            return TokenizerState::RawText;
        // Both option and optgroup pop only a current option, so "<option>a<option>b" makes
        // siblings.
        case Tag::Optgroup:
        case Tag::Option:
            if (node(current()).tag == Tag::Option) pop();
            reconstruct();
            insert_element(t);
            return TokenizerState::Data;
        // An open ruby in scope triggers the implied end tags. rb and rtc close every implied
        // element, while rp and rt keep an open rtc by passing it as the exception.
        case Tag::Rb:
        case Tag::Rtc:
            if (in_scope("ruby")) generate_implied_end_tags();
            insert_element(t);
            return TokenizerState::Data;
        case Tag::Rp:
        case Tag::Rt:
            if (in_scope("ruby")) generate_implied_end_tags("rtc");
            insert_element(t);
            return TokenizerState::Data;
        // Names without a case here, including ruby, noscript and every Tag::Other, are ordinary
        // elements placed after a reconstruct.
        default:
            reconstruct();
            insert_element(t);
            return TokenizerState::Data;
    }
}

// The stack is walked from the top down to index 2, so the two bottom entries, which pop() never
// removes, are skipped. An li looks for an open li, while dd and dt each match either dd or dt.
// With "<li>a<div><li>", the div is passed over and the first li is closed.
void TreeBuilder::list_item(const Token& t) {
    for (std::size_t i = open_.size(); i-- > 2;) {
        const Node& n = node(open_[i]);
        const bool match =
            t.tag == Tag::Li ? n.tag == Tag::Li : (n.tag == Tag::Dd || n.tag == Tag::Dt);
        if (match) {
            // The name is copied because n refers into nodes_ and the two calls below take it as a
            // string_view.
            const std::string name = n.name;
            generate_implied_end_tags(name);
            pop_until(name);
            break;
        }
        // A special element other than address, div or p stops the walk. "<li><ul><li>" stops at
        // the ul, so the second li nests inside it.
        if ((n.flags & Flag::SPECIAL) != 0 && n.tag != Tag::Address && n.tag != Tag::Div &&
            n.tag != Tag::P) {
            break;
        }
    }
    // The p is closed and the item inserted whether or not an earlier item was closed.
    close_p_in_button_scope();
    insert_element(t);
}

void TreeBuilder::end_tag(const Token& t) {
    skip_line_feed_ = false;
    if ((t.flags & Flag::OUTSIDE) != 0 || newer_than_gumbo(t.tag)) {
        outside_ = true;
        return;
    }
    switch (t.tag) {
        case Tag::Address:
        case Tag::Article:
        case Tag::Aside:
        case Tag::Blockquote:
        case Tag::Button:
        case Tag::Center:
        case Tag::Details:
        case Tag::Dialog:
        case Tag::Dir:
        case Tag::Div:
        case Tag::Dl:
        case Tag::Fieldset:
        case Tag::Figcaption:
        case Tag::Figure:
        case Tag::Footer:
        case Tag::Header:
        case Tag::Hgroup:
        case Tag::Listing:
        case Tag::Main:
        case Tag::Menu:
        case Tag::Nav:
        case Tag::Ol:
        case Tag::Pre:
        case Tag::Search:
        case Tag::Section:
        case Tag::Summary:
        case Tag::Ul:
            // An end tag whose element is not in default scope is ignored. Otherwise implied end
            // tags are generated and the stack is popped through the element. Button ends are
            // handled the same way.
            if (!in_scope(t.name)) return;
            generate_implied_end_tags();
            pop_until(t.name);
            return;
        // A "</p>" with no p in button scope first inserts an empty implied p for close_p to
        // close. So a lone "</p>" yields an empty p element.
        case Tag::P:
            if (!in_scope("p", Scope::Button)) {
                Token p;
                p.name = "p";
                p.tag = Tag::P;
                p.flags = Flag::SPECIAL | Flag::IMPLIED;
                insert_element(p);
            }
            close_p();
            return;
        case Tag::Li:
            if (!in_scope("li", Scope::ListItem)) return;
            generate_implied_end_tags("li");
            pop_until("li");
            return;
        case Tag::Dd:
        case Tag::Dt:
            if (!in_scope(t.name)) return;
            generate_implied_end_tags(t.name);
            pop_until(t.name);
            return;
        // Any heading end tag closes the nearest open heading of any level, so "<h1>a</h2>" closes
        // the h1. Popping stops right after the first heading, or at the two bottom entries.
        case Tag::H1:
        case Tag::H2:
        case Tag::H3:
        case Tag::H4:
        case Tag::H5:
        case Tag::H6:
            if (!heading_in_scope()) return;
            generate_implied_end_tags();
            while (open_.size() > 2) {
                const bool heading = (node(current()).flags & Flag::HEADING) != 0;
                pop();
                if (heading) return;
            }
            return;
        case Tag::A:
        case Tag::B:
        case Tag::Big:
        case Tag::Code:
        case Tag::Em:
        case Tag::Font:
        case Tag::I:
        case Tag::Nobr:
        case Tag::S:
        case Tag::Small:
        case Tag::Strike:
        case Tag::Strong:
        case Tag::Tt:
        case Tag::U: {
            const std::string name = t.name;
            adoption_agency(name);
            return;
        }
        // After popping to the element, clear_to_last_marker drops the formatting entries back to
        // the marker pushed by the start tag.
        case Tag::Applet:
        case Tag::Marquee:
        case Tag::Object:
            if (!in_scope(t.name)) return;
            generate_implied_end_tags();
            pop_until(t.name);
            clear_to_last_marker();
            return;
        // An end br is treated as a br start tag with no attributes: the list is reconstructed and
        // a void br is inserted.
        case Tag::Br: {
            Token br;
            br.name = "br";
            br.tag = Tag::Br;
            br.flags = Flag::SPECIAL;
            reconstruct();
            insert_void(br);
            return;
        }
        // Every remaining end tag, including unknown names, goes to any_other_end_tag.
        default: {
            const std::string name = t.name;
            any_other_end_tag(name);
            return;
        }
    }
}

}  // namespace veldrune::html_strip::detail::in_body
