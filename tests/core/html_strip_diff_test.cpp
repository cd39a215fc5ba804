// The linear reduction against the full HTML parser: on every content the linear one
// takes, both give the same bytes, and strip_html gives the full parser's bytes on all
// content within the parser's bound.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../../core/src/html_stages.hpp"
#include "random.hpp"
#include "veldrune/html_strip.hpp"

namespace veldrune::html_strip {
namespace {

using test::Random;

constexpr std::array<std::string_view, 28> TEXTS = {
    "hello",
    "a b",
    " ",
    "  ",
    "\n",
    "\n\n",
    "\r\n",
    "\r",
    "\t",
    "x",
    "\u00a0",
    "\u2028",
    "\u3000",
    "caf\u00e9",
    "\u65e5\u672c",
    "\U0001F389",
    "<",
    ">",
    "a < b",
    "1<2",
    "=",
    "\"",
    "'",
    "/",
    "-->",
    std::string_view("\0", 1),
    "\u0085",
    "\f",
};

constexpr std::array<std::string_view, 56> REFERENCES = {
    "&amp;",
    "&lt;",
    "&gt;",
    "&nbsp;",
    "&quot;",
    "&#39;",
    "&#x27;",
    "&eacute;",
    "&notit;",
    "&not",
    "&notin;",
    "&amp",
    "&ampx",
    "&#0;",
    "&#x80;",
    "&#x81;",
    "&#150;",
    "&#xD800;",
    "&#x110000;",
    "&#99999999999;",
    "&#x;",
    "&#;",
    "&#65 ;",
    "&#x41",
    "&AMP;",
    "&AMP",
    "&nGt;",
    "&NotEqualTilde;",
    "&zwnj;",
    "&#13;",
    "&#10;",
    "&#9;",
    "&#xFFFE;",
    "&#x1F;",
    "&#x7F;",
    "&#x9F;",
    "&",
    "& ",
    "&;",
    "&#",
    "&#x",
    "&x;",
    "&lt",
    "&LT;",
    "&amp;lt;",
    "&#0065;",
    "&#x0041;",
    "&CounterClockwiseContourIntegral;",
    "&ThickSpace;",
    "&#x2028;",
    "&#xA0;",
    "&#160;",
    "&nbsp",
    "&aacute",
    "&Aacute;x",
    "&#1114111;",
};

// Elements under which tree building only opens and closes elements, and those it reads
// by rules of their own; then those that need the full parser.
constexpr std::array<std::string_view, 68> LINEAR_TAGS = {
    "p",       "br",      "a",         "span",     "b",      "i",       "em",         "strong",
    "u",       "s",       "del",       "ins",      "code",   "pre",     "blockquote", "ul",
    "ol",      "li",      "h1",        "h2",       "h3",     "h4",      "h6",         "div",
    "small",   "sub",     "sup",       "img",      "hr",     "wbr",     "nobr",       "font",
    "big",     "tt",      "strike",    "q",        "cite",   "listing", "xmp",        "textarea",
    "title",   "script",  "style",     "noscript", "iframe", "noembed", "noframes",   "dd",
    "dt",      "dl",      "ruby",      "rt",       "object", "marquee", "address",    "section",
    "details", "summary", "custom-el", "foo",      "P",      "SCRIPT",  "center",     "menu",
    "figure",  "mark",    "h5",        "Em",
};

constexpr std::array<std::string_view, 24> FULL_PARSER_TAGS = {
    "table", "tr",       "td",     "th",     "tbody", "caption",  "col",       "svg",
    "math",  "template", "select", "option", "form",  "input",    "button",    "frameset",
    "image", "isindex",  "body",   "html",   "head",  "fieldset", "plaintext", "mi",
};

constexpr std::array<std::string_view, 22> MARKUP = {
    "<!-- x -->",    "<!-->", "<!--->", "<!---->",         "<!--a--!>",     "<!--a-- >",
    "<!-- <!-- -->", "<!",    "<!x>",   "<?php ?>",        "<![CDATA[x]]>", "<!DOCTYPE html>",
    "</>",           "</ x>", "<3",     "</br>",           "</p>",          "<br/>",
    "<!--",          "<a",    "</",     "<!-- a -- b -->",
};

constexpr std::array<std::string_view, 14> ATTRIBUTES = {
    " href=\"https://example.org/\"",
    " class='invisible'",
    " a=x",
    " a",
    " a=",
    " b=\"1\"=\"2>\"",
    " title=\"a>b\"",
    "/",
    " /",
    " ='>'",
    " a/=\">\"",
    " data-x=\"</p>\"",
    " x='",
    "\n\tid=\"y\"",
};

// Shapes that servers emit.
constexpr std::array<std::string_view, 8> SHAPES = {
    // Mastodon: a link with invisible and ellipsis spans, a mention, a hashtag.
    "<p>New post <a href=\"https://blog.example.org/2024/12/x\" target=\"_blank\" "
    "rel=\"nofollow noopener noreferrer\" translate=\"no\"><span class=\"invisible\">https://"
    "</span><span class=\"ellipsis\">blog.example.org/2024/12</span><span class=\"invisible\">"
    "/x</span></a></p>",
    "<p><span class=\"h-card\" translate=\"no\"><a href=\"https://h.example/@sam\" "
    "class=\"u-url mention\">@<span>sam</span></a></span> thanks &amp; &quot;ok&quot;</p>",
    "<p><a href=\"https://m.example/tags/CI\" class=\"mention hashtag\" rel=\"tag\">#<span>CI"
    "</span></a> <a href=\"https://m.example/tags/DevOps\" class=\"mention hashtag\" "
    "rel=\"tag\">#<span>DevOps</span></a></p>",
    // Pleroma and Akkoma.
    "<span class=\"h-card\"><a class=\"u-url mention\" data-user=\"9xyz\" "
    "href=\"https://p.example/users/bob\" rel=\"ugc\">@<span>bob</span></a></span> hi<br/>"
    "second line",
    // Misskey.
    "<p><span>Hello<br><br>world <a href=\"https://k.example/@a\" class=\"u-url mention\">"
    "@a@k.example</a></span></p>",
    // GoToSocial.
    "<p>text <a href=\"https://g.example/@c\" class=\"mention\" rel=\"nofollow noreferrer "
    "noopener\" target=\"_blank\">@<span>c</span></a></p><p>more</p>",
    "<p>one</p>\n\n<p>two<br />\nthree</p>",
    "<blockquote><p>quoted</p></blockquote><ul><li>a</li><li>b</li></ul><pre>\ncode\n</pre>",
};

std::string start_tag(Random& rng, std::string_view name) {
    std::string out = "<";
    out += name;
    for (std::size_t k = rng.below(4) == 0 ? rng.below(3) : 0; k > 0; --k) {
        out += rng.pick(ATTRIBUTES);
    }
    out += '>';
    return out;
}

std::string piece(Random& rng, bool full_parser_tags) {
    switch (rng.below(full_parser_tags ? 10 : 9)) {
        case 0:
        case 1:
            return std::string(rng.pick(TEXTS));
        case 2:
            return std::string(rng.pick(REFERENCES));
        case 3:
        case 4:
            return start_tag(rng, rng.pick(LINEAR_TAGS));
        case 5:
            return "</" + std::string(rng.pick(LINEAR_TAGS)) + ">";
        case 6:
            return std::string(rng.pick(MARKUP));
        case 7:
            return std::string(rng.pick(SHAPES));
        case 8:
            return std::string(rng.pick(TEXTS)) + std::string(rng.pick(REFERENCES));
        default:
            return rng.below(2) == 0 ? start_tag(rng, rng.pick(FULL_PARSER_TAGS))
                                     : "</" + std::string(rng.pick(FULL_PARSER_TAGS)) + ">";
    }
}

std::string document(Random& rng) {
    const bool full_parser_tags = rng.below(4) == 0;
    std::string out;
    for (std::size_t n = 1 + rng.below(24); n > 0; --n) out += piece(rng, full_parser_tags);
    // Cut short now and then, to end inside a construct.
    if (rng.below(6) == 0 && !out.empty()) out.resize(rng.below(out.size()));
    return out;
}

void expect_same(std::string_view html, std::size_t& accepted) {
    const std::string full = detail::strip_html_full(html);
    if (const auto linear = detail::strip_html_linear(html)) {
        ++accepted;
        EXPECT_EQ(*linear, full) << "linear path differs on: "
                                 << testing::PrintToString(std::string(html));
    }
    EXPECT_EQ(strip_html(html), full) << testing::PrintToString(std::string(html));
}

// Inputs on which the two paths once differed, and constructs at the edge of what the
// linear path takes: each must agree with the full parser, whichever path takes it.
TEST(StripHtmlDiff, KnownDivergencesAgree) {
    using namespace std::string_view_literals;
    const std::string_view cases[] = {
        // A furthest block that the adoption agency moves (the full parser then puts the
        // later paragraph first), and simpler misnesting that only pops elements.
        "<dt><a><tt>a b<ins><ruby><custom-el><p>text <a>@c</a></p><p>more</p>"sv,
        "<b>1<i>2<p>3</b>4</i>5</p>6"sv,
        "<p><b>x</p>y</b><p>z"sv,
        "<a>1<a>2</a>3"sv,
        // "</>" is no token, so the line feed after it is still the first after pre; in
        // a textarea it is text. A null character is a token of its own.
        "a<pre></>&#10;b"sv,
        "a<pre></>\nb"sv,
        "a<textarea></>\nb</textarea>"sv,
        "a<pre>&#10;b"sv,
        "a<pre>&lt;b"sv,
        "a<pre>\0\nb"sv,
        "a<textarea>\0\nb</textarea>"sv,
        "a<textarea>&#10;b</textarea>"sv,
        // The full parser wraps numbers past 32 bits around.
        "&#x1100010000;&#99999999999;&#x110000;"sv,
        // Characters that the parser's input decoding replaces, and the same by reference.
        "a\x01"
        "b\x0b"
        "c\x7f"
        "d\xc2\x85"
        "e\xc2\x9f"
        "f\xef\xb7\x90"
        "g\xef\xbf\xbe"
        "h\xf0\x9f\xbf\xbf"
        "i"sv,
        "<textarea>\x01\xc2\x85</textarea><xmp>\x7f</xmp>"sv,
        "&#x01;&#x0B;&#x7F;&#x85;&#x81;&#xFDD0;&#xFFFE;&#x1FFFF;"sv,
        // Attribute states: where a quote opens a value and where it does not.
        "<a ='>'>x</a>y"sv,
        "<a b=\"1\"=\"2>\">x</a>"sv,
        "<a/=\">\">x"sv,
        "<p title=a>b>c</p>"sv,
        // Comments that end early or not at all, and script escapes.
        "<!-->a<!--->b<!---->c<!--x--!>d<!--x-- >e-->f"sv,
        "<!---!>x-->y"sv,
        "<script><!--<script></script>x</script>y"sv,
        "<script></script x>y</script>z"sv,
        "<title></title x=\"</title>\">y"sv,
    };
    for (std::string_view html : cases) {
        std::size_t accepted = 0;
        expect_same(html, accepted);
    }
}

// The shapes that servers send take the linear path; tree building that moves text does
// not.
TEST(StripHtmlDiff, LinearPathTakesServerShapesOnly) {
    for (std::string_view shape : SHAPES) {
        EXPECT_TRUE(detail::strip_html_linear(shape).has_value()) << shape;
    }
    const std::string_view refused[] = {
        "<table>t1<tr><td>c</td></tr>t2</table>",
        "<svg><style><b>q</b></style></svg>",
        "<template>x</template>",
        "<select><b>a</b></select>",
        "<form><p>x</form>",
        "<b><p>x</p></b>",
        "a</br>b",
        "a</body>b",
        "<script><!--</script>x",
        "a\xff"
        "b",
    };
    for (std::string_view html : refused) {
        EXPECT_FALSE(detail::strip_html_linear(html).has_value()) << html;
    }
}

// Content that needs the full parser but exceeds its bound gets the tokenizer's text in
// source order; at the bound it still gets the parser's.
TEST(StripHtmlDiff, ContentBeyondTheFullParserBoundGetsTheTokenizersText) {
    const std::string table = "<table>t1<tr><td>c</td></tr>t2</table>";  // six "<"
    const std::string reordered = "t1t2c";
    const auto padded = [&](std::size_t tags) {
        std::string html = table;
        for (std::size_t k = 6; k < tags; ++k) html += "<i>";
        return html;
    };
    EXPECT_EQ(strip_html(table), reordered);
    EXPECT_EQ(strip_html(padded(detail::FULL_PARSER_MAX_TAGS)), reordered);
    EXPECT_EQ(strip_html(padded(detail::FULL_PARSER_MAX_TAGS + 1)), "t1ct2");

    std::string long_text = table + std::string(detail::FULL_PARSER_MAX_BYTES - table.size(), 'x');
    EXPECT_EQ(strip_html(long_text), "t1t2c" + std::string(long_text.size() - table.size(), 'x'));
    long_text += 'x';
    EXPECT_EQ(strip_html(long_text), "t1ct2" + std::string(long_text.size() - table.size(), 'x'));

    // Nesting that would take the full parser minutes ends at once, with the text kept.
    std::string deep = "<table><td>";
    for (int k = 0; k < 100000; ++k) deep += "<div>";
    deep += "x&amp;\xff";
    EXPECT_EQ(strip_html(deep), "x&\xef\xbf\xbd");
}

// The token reduction knows foreign content as the tokenizer does: raw-text names are
// ordinary elements there, CDATA is text and a null character is U+FFFD, until an HTML
// integration point or a tag that breaks out. Each case agrees with the full parser.
TEST(StripHtmlDiff, TokenReductionFollowsForeignContent) {
    using namespace std::string_view_literals;
    const std::string_view cases[] = {
        "<svg><textarea><b>x</b></textarea></svg>y"sv,
        "<math><title>&lt;i&gt;</title><xmp>&amp;</xmp><plaintext><i>p</i></math>q"sv,
        "<svg><![CDATA[x]]y<b>&amp;]]></svg>"sv,
        "<svg><![CDATA[unclosed"sv,
        "<![CDATA[x]]>y"sv,  // a bogus comment outside foreign content
        "<svg>a\0b<![CDATA[c\0d]]></svg>e\0f"sv,
        "<svg><desc><textarea><b>x</b></textarea></desc><style>s</style></svg>"sv,
        "<math><mi><xmp><i>x</i></xmp></mi><mo><svg><title>\0</title></svg></mo></math>"sv,
        "<math><annotation-xml encoding=\"text/html\"><xmp><i>x</i></xmp></annotation-xml>"sv,
        "<math><annotation-xml><xmp><i>x</i></xmp></annotation-xml></math>"sv,
        "<svg><g><p>x<textarea><i>y</i></textarea>"sv,
        "<svg><font color=red><title>a<b>b</b></title>"sv,
        "<svg><g/><svg/><title>t</title><xmp><i>i</i></xmp></svg><xmp><i>z</i></xmp>"sv,
        "<svg><desc></svg><xmp><i>x</i></xmp></desc><xmp><i>y</i></xmp>"sv,
    };
    for (std::string_view html : cases) {
        EXPECT_EQ(detail::strip_html_tokens(html), detail::strip_html_full(html)) << html;
    }
}

TEST(StripHtmlDiff, GeneratedCorpusAgreesWithTheFullParser) {
    Random rng(20261216);
    constexpr std::size_t DOCUMENTS = 20000;
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < DOCUMENTS && !HasFailure(); ++i) {
        expect_same(document(rng), accepted);
    }
    RecordProperty("linear_path_took", static_cast<int>(accepted));
    // The linear path must take most of this corpus, or the comparison proves little.
    EXPECT_GT(accepted, DOCUMENTS / 2);
}

}  // namespace
}  // namespace veldrune::html_strip
