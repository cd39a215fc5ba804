#include "veldrune/html_strip.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../core/src/html_stages.hpp"
#include "paths.hpp"
#include "veldrune/json.hpp"

// glibc's, declared by <assert.h> only without NDEBUG.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file,
                                           unsigned int line, const char* function) noexcept;

namespace veldrune::html_strip {
namespace {

struct Case {
    std::string in;
    std::string out;
};

TEST(StripHtml, TurnsStatusContentIntoText) {
    const Case cases[] = {
        {"", ""},
        {"<p></p><!-- note --><br> \n\t<span></span> ", ""},
        {"<p>Hello</p><p>World</p>", "Hello\nWorld"},
        {"<p>Hello</p>\n\n<p>World</p>", "Hello\nWorld"},
        {"<p>a<br>b</p>", "a\nb"},
        {"<p>a<br/>b</p>", "a\nb"},
        {"<p>a<br />b</p>", "a\nb"},
        {"<p>a<BR>   b</p>", "a\nb"},
        {"<p>a <bR/>\n  b</p>", "a\nb"},
        {"<ul><li>one</li><li>two</li></ul>", "one\ntwo"},
        {"<h1>T</h1>x<h2>U</h2>y<h3>V</h3>z", "T\nxU\nyV\nz"},
        {"<h4>T</h4>x", "Tx"},
        {"<blockquote>q</blockquote>x<div>d</div>y", "qxd\ny"},
        {"<pre>code</pre>", "code"},
        {"<pre>\nline one\n  line two</pre>", "line one\nline two"},
        // The closing p is skipped when the 8th byte after its "<" is inside a character.
        {"<p>x</p><p>\u00e9a</p>", "x\u00e9a"},
        {"<p>x</p><p>ea</p>", "x\nea"},
        {"Caf\u00e9 \u65e5\u672c\u8a9e \U0001F389", "Caf\u00e9 \u65e5\u672c\u8a9e \U0001F389"},
        {"x &lt; y", "x < y"},
        {"&amp;amp;", "&amp;"},
        {"&lt;script&gt;alert(1)&lt;/script&gt;", "<script>alert(1)</script>"},
        {"&#65;&#x42; caf&eacute; &notit;", "AB caf\u00e9 \u00acit;"},
        {"a&nbsp;&nbsp;b", "a b"},
        {"a\u00a0\u00a0b", "a b"},
        {"<script>alert('</p>')</script><style>p { x: 1 }</style><!-- <br> -->ok", "ok"},
        {"<a href=\"https://example.org/\" rel=\"nofollow\">link</a>", "link"},
        {"<a title=\"</p> inside\">t</a>", "t"},
        {"<img src=\"x.png\" alt=\"a picture\">", ""},
        {"a\t  b", "a b"},
        {"a  <br>b", "a\nb"},
        {"a\rb", "a\nb"},
        {"a\r\nb", "a\nb"},
        {std::string("a\0b", 3), "ab"},
        {"a\xff b\xc3", "a\ufffd b\ufffd"},  // invalid UTF-8 is replaced, never refused
        // Numeric references beyond U+10FFFF are U+FFFD, however many digits they have.
        {"a&#x110000;b", "a\ufffdb"},
        {"a&#xFFFFFFFF;b", "a\ufffdb"},
        {"a&#x100000041;b &#4294967361; &#99999999999999999999", "a\ufffdb \ufffd \ufffd"},
        {"x&#x18446744073709551616AAAAAAAAAAAflaky", "x\ufffdlaky"},
        {"&#x0000000000041;&#0000000000065", "AA"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_html(c.in), c.out) << c.in;
}

// Elements whose content the HTML parser reads by rules of their own: text survives,
// markup inside raw-text elements stays literal, script, style and template go.
TEST(StripHtml, FollowsTheContentRulesOfEachElement) {
    const Case cases[] = {
        {"<textarea><b>x</b> &amp;</textarea>", "<b>x</b> &"},
        {"<title>a<b>b</b></title>", "a<b>b</b>"},
        {"<xmp><i>x</i></xmp>", "<i>x</i>"},
        {"<iframe><i>x</i></iframe>", "<i>x</i>"},
        {"<noembed><i>x</i></noembed>", "<i>x</i>"},
        {"<noframes><i>x</i></noframes>", "<i>x</i>"},
        {"<plaintext><i>x</i></plaintext>", "<i>x</i>\n</plaintext>"},
        {"<noscript><i>x</i></noscript>", "x"},
        {"<template><i>x</i></template>y", "y"},
        {"<select><option>a</option><b>b</b><script>s</script></select>", "ab"},
        {"<table>t1<tr><td>c</td></tr>t2</table>", "t1t2c"},
        {"<svg><title>t</title><script>s</script><style>c</style><desc>d</desc></svg>", "td"},
        {"<math><mi>x</mi><mo>+</mo><mn>1</mn></math>", "x+1"},
        {"<svg><![CDATA[a<b]]></svg>", "a<b"},
        {"<![CDATA[a]]>b", "b"},
        // An HTML start tag ends svg content, so b is no longer inside the svg style.
        {"<svg><style><b>q</b></style></svg>", "q"},
        {"<svg><p>x</p><textarea><i>y</i></textarea></svg>", "x\n<i>y</i>"},
        {"<isindex prompt=\"Search\">z", "z"},
        {"<isindex>z", "z"},
        {"<frameset>x", "x"},
        {"<p>a</p></body></html>b", "a\nb"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_html(c.in), c.out) << c.in;
}

// Character references as the HTML standard's tokenizer reads them, on whichever path
// takes the content: longest names, legacy names without ";", the windows-1252 numbers,
// numbers that become U+FFFD, references in RCDATA but not in raw text.
TEST(StripHtml, CharacterReferencesFollowTheStandard) {
    const Case cases[] = {
        {"&notin; &notit; &not", "\u2209 \u00acit; \u00ac"},
        {"&amp &ampx &AMP; &AMP", "& &x & &"},
        {"&Aacute;&Aacute&aacutex&sup12", "\u00c1\u00c1\u00e1x\u00b92"},
        {"&nGt; &NotEqualTilde; &fjlig;", "\u226b\u20d2 \u2242\u0338 fj"},
        {"&zwnj &eacute &Cou &x;", "&zwnj \u00e9 &Cou &x;"},
        {"&#x80;&#x81;&#x9F;&#150;", "\u20ac\u0081\u0178\u2013"},
        {"&#0;&#xD800;&#xDFFF;&#x110000;&#1114112;", "\ufffd\ufffd\ufffd\ufffd\ufffd"},
        {"&#xFFFE;&#x10FFFF;&#x1F;", "\ufffe\U0010ffff\x1f"},
        {"&#65&#x41x&#00000000000065;&#X6a;", "AAxAj"},
        {"&# &#x &#; &#xg", "&# &#x &#; &#xg"},
        {"a&#13;b a&#12;b", "a b a b"},
        {"<textarea>&amp;&lt;</textarea><title>&eacute;</title>", "&<\u00e9"},
        {"<xmp>&amp;</xmp><iframe>&lt;</iframe>", "&amp;&lt;"},
        {"a<pre>&#10;b</pre>", "ab"},
        {"a<pre>&NewLine;&NewLine;b</pre>", "a\nb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_html(c.in), c.out) << c.in;
        EXPECT_EQ(detail::strip_html_full(c.in), c.out) << c.in;
    }
}

// Controls and noncharacters are parse errors that the input stream keeps as they are;
// U+000B and U+0085 are then white space like any other. Each road gives the same, in
// every kind of text the tree can hold.
TEST(StripHtml, KeepsControlsAndNoncharacters) {
    const std::string kept =
        "\x01\x08\x0e\x1f\x7f\u0080\u009f\ufdd0\ufdef\ufffe\uffff\U0001fffe\U000ffffe\U0010ffff";
    const Case cases[] = {
        {"a" + kept + "b", "a" + kept + "b"},
        {"a\x0b"
         "b a\u0085b",
         "a b a b"},
        {"<p>a\x01</p>", "a\x01"},
        {"<textarea>\x01</textarea><title>\x02</title><xmp>\x03</xmp>", "\x01\x02\x03"},
        {"<iframe>\x04</iframe><noembed>\u0081</noembed>", "\x04\u0081"},
        {"<pre>\x05</pre><plaintext>\ufdd0", "\x05\n\ufdd0"},
        {"<svg><g>\x06</g></svg>", "\x06"},
        {"<table><tr><td>\x07</td></tr></table>", "\x07"},
        {"<table>\x0e<tr><td>x</td></tr></table>", "\x0ex"},  // fostered before the table
        {"<select><option>\x1f</option></select>", "\x1f"},
        {"<b><p>\x7f</b>", "\x7f"},
        // The input's own private-use characters, next to the characters above.
        {"\U000f0000\x01\U000f0001&#xF0002;<table><td>\x02\U0010fffd",
         "\U000f0000\x01\U000f0001"
         "\U000f0002\x02\U0010fffd"},
        {"&#983040;\x01<b><p>\U000f0001", "\U000f0000\x01\U000f0001"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_html(c.in), c.out) << c.in;
        EXPECT_EQ(detail::strip_html_full(c.in), c.out) << c.in;
        EXPECT_EQ(detail::strip_html_tokens(c.in), c.out) << c.in;
    }
}

TEST(StripHtml, TypicalMastodonStatus) {
    std::ifstream file(test::fixture("mastodon_status.json"));
    std::stringstream text;
    text << file.rdbuf();
    auto status = json::parse(text.str());
    ASSERT_TRUE(status);
    ASSERT_NE(status->find("content"), nullptr);
    EXPECT_EQ(strip_html(*status->find("content")->as_string()),
              "New post on the blog: how we cut our CI time in half by caching the toolchain "
              "and splitting the test suite. https://blog.example.org/2024/12/faster-ci-with-"
              "caching\nThanks to @sam for the review & the \"flaky test\" hunt!\n#DevOps #CI");
}

// The adoption agency's inner loop goes past its third pass, taking the elements between
// out of the list of active formatting elements and off the stack, so the text that
// follows stays in source order (a form of the rule that leaves them on the stack puts
// the ">" after the "e").
TEST(StripHtml, AdoptionAgencyPastItsThirdInnerPass) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"<a><code><l><u><b><h4><a></h4>><ol>e</u>", ">e"},
        // More elements between the formatting element and the furthest block, ordinary
        // or formatting ones.
        {"<a><code><l><l><u><b><h4><a></h4>><ol>e</u>", ">e"},
        {"<a><em><strong><l><u><b><h4><a></h4>><ol>e</u>", ">e"},
        // An end tag that starts the algorithm, with text in the furthest block.
        {"<b><i><code><l><u><s><h4></b>x</h4>y<ol>e</u>", "xye"},
        // Three passes: both forms of the rule agree.
        {"<a><code><u><b><h4><a></h4>><ol>e</u>", ">e"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_html(c.in), c.out) << c.in;
}

// Content on which one of Gumbo's own assertions failed, which aborted the process. A
// CDATA section read at an HTML integration point in a table, table body, row, column
// group or template gives its characters to the insertion mode, as everywhere else. What
// Gumbo still cannot parse gets the token road's text, as content beyond its bound does.
TEST(StripHtml, ContentThatBrokeTheFullParser) {
    struct Broke {
        std::string in;
        std::string out;
        bool token_road;
    };
    const Broke cases[] = {
        {"<table><math><mi><![CDATA[x]]>y", "xy", false},
        {"<table><svg><foreignObject><![CDATA[x]]>y", "xy", false},
        {"<table><tbody><svg><desc><![CDATA[a<b]]> c", "a<b c", false},
        {"<table><tr><math><mo><![CDATA[x]]>&amp;", "x&", false},
        {"<table><colgroup><math><annotation-xml encoding=\"text/html\"><![CDATA[x]]>y", "xy",
         false},
        {"<template><tr><math><mtext><![CDATA[x]]>y</template>z", "z", false},
        {"a<table><math><mi><![CDATA[ ]]> b", "a b", false},
        {"<table><svg><title><![CDATA[x]]>y</title>z", "xyz", false},
        {"<table><math><mi><![CDATA[x]]>y</mi></math>z<math><mi><![CDATA[u]]>v", "xyzuv", false},
        // Null characters are dropped there, as in any HTML text; in svg they are U+FFFD.
        {std::string("<table><math><mi><![CDATA[a\0b]]>c", 33), "abc", false},
        {std::string("<svg><![CDATA[a\0b]]>c", 21), "a\ufffdbc", false},
        // An unclosed section runs to the end; its "&" and "<" are text.
        {"<table><math><mi><![CDATA[x&amp;<p>", "x&amp;<p>", false},
        {"<table><math><mi><![CDATA[x]]", "x]]", false},
        // Where the current node is an HTML element a section is a bogus comment up to the
        // first ">", and in a textarea it is text.
        {"<table><math><mi><b><![CDATA[a>b]]>", "b]]>", false},
        {"<table><math><mi><textarea><![CDATA[x]]></textarea>y", "<![CDATA[x]]>y", false},
        // Sections whose reading decides how the next one is read.
        {"<table><math><mi><![CDATA[a><b>c]]><![CDATA[d]]>e", "a><b>cde", false},
        {"<table><svg><![CDATA[><i>]]><title><![CDATA[z]]>w", "><i>zw", false},
        {"<t><svg><![CDATA[></t]]><![CDATA[></t]]><![CDATA[></t]]><![CDATA[", "></t></t></t",
         false},
        // An HTML select in svg or math content named select: a table tag that closes the
        // HTML one finds the other (the standard gives "xzy" here, moving z before the
        // table).
        {"<table><svg><select><title><select>x</select><tr><td>y</td></tr>z", "xyz", true},
        {"<table><math><select><mi><select>a<td>b", "ab", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(strip_html(c.in), c.out) << c.in;
        EXPECT_EQ(detail::strip_html_full(c.in), c.out) << c.in;
        if (c.token_road) {
            EXPECT_EQ(detail::strip_html_tokens(c.in), c.out) << c.in;
        }
    }

    // A chain of sections longer than the parses it may take.
    std::string chain = "<t><svg>";
    for (int i = 0; i < 400; ++i) chain += "<![CDATA[></t]]>";
    chain += "<table><math><mi><![CDATA[x]]>y";
    EXPECT_EQ(detail::strip_html_full(chain), detail::strip_html_tokens(chain));
}

// Outside a Gumbo parse a failed assertion aborts the process with the usual message.
TEST(StripHtmlDeathTest, AssertionsOutsideTheParserStillAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(__assert_fail("x == y", "file.cpp", 7, "void f()"),
                 "file.cpp:7: void f\\(\\): Assertion `x == y' failed");
}

// Nesting depth must not cost stack: a worker thread may have little of it.
TEST(StripHtml, DeepNestingOnASmallStack) {
    std::string html;
    for (int i = 0; i < 50000; ++i) html += "<span>";
    html += "deep";

    struct Job {
        const std::string* html;
        std::string result;
    } job{&html, {}};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        auto* j = static_cast<Job*>(arg);
        j->result = strip_html(*j->html);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &job), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(job.result, "deep");
}

// Also while other threads leave a Gumbo parse on a failed assertion: where to go is
// each thread's own.
TEST(StripHtml, ConcurrentCallsShareNothing) {
    const Case inputs[] = {
        {"<p>one <b>two</b><br>three&nbsp;&amp;</p><script>x</script><ul><li>four</li></ul>",
         "one two\nthree &\nfour"},
        {"<table><math><mi><![CDATA[x]]>y", "xy"},
        {"<table><math><select><mi><select>a<td>b", "ab"},
    };
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < 300; ++i) {
                const Case& c = inputs[(i + t) % std::size(inputs)];
                mismatches[t] += strip_html(c.in) != c.out;
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int m : mismatches) EXPECT_EQ(m, 0);
}

TEST(MarkBlockEnds, TestsEightBytesFromEachLessThanSign) {
    const Case cases[] = {
        {"<br><BR/><Br /><bra>", "\n<br>\n<BR/>\n<Br />\n<bra>"},
        {"</p></P></pre></param></div></LI></h1></h2></H3>",
         "\n</p>\n</P>\n</pre>\n</param>\n</div>\n</LI>\n</h1>\n</h2>\n</H3>"},
        {"<p><div><li></ul></ol></blockquote></h4></h5></h6></span>",
         "<p><div><li></ul></ol></blockquote></h4></h5></h6></span>"},
        {"<!-- </p> --><a title=\"<br>\">", "<!-- \n</p> --><a title=\"\n<br>\">"},
        // Byte 8 after the "<" continues a character: no test.
        {"</p>123\u00e9", "</p>123\u00e9"},
        {"</p>12\u65e5", "</p>12\u65e5"},
        // Byte 8 starts a character, or the text ends within the window: tested.
        {"</p>1234\u00e9", "\n</p>1234\u00e9"},
        {"</p>1234", "\n</p>1234"},
        {"x</p>\u00e9", "x\n</p>\u00e9"},
        {"</", "</"},
        {"a < b", "a < b"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::mark_block_ends(c.in), c.out) << c.in;
}

TEST(SanitizeToText, EscapesExactlyFourCharacters) {
    EXPECT_EQ(detail::sanitize_to_text("<b>&amp; &lt; &gt; &nbsp; \u00a0 &quot; ' \u00e9</b>")
                  .value_or("?"),
              "&amp; &lt; &gt; &nbsp; &nbsp; \" ' \u00e9");
    EXPECT_EQ(detail::sanitize_to_text("<p title=\"t\">a</p>\n<!--c-->b").value_or("?"), "a\nb");
}

TEST(ResolveEntities, NamedAndNumericReferences) {
    const Case cases[] = {
        {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
        {"a&nbsp;b", "a b"},
        {"&#x41;&#X41;&#65;", "AAA"},
        {"&#0;", std::string(1, '\0')},
        {"&#x10FFFF;", "\U0010FFFF"},
        {"&#00000065;&#x0000041;", "AA"},  // nine characters between "&" and ";"
        {"&#000000065;", "&#000000065;"},  // ten
        {"&abcdefghij;", "&abcdefghij;"},
        {"&eacute;", "&eacute;"},
        {"&LT;", "&LT;"},
        {"&#xD800;", "&#xD800;"},
        {"&#x110000;", "&#x110000;"},
        {"&#;&#x;&#12a;&#x1g;&;", "&#;&#x;&#12a;&#x1g;&;"},
        {"& lt;", "& lt;"},
        {"&lt", "&lt"},
        {"&", "&"},
        {"&&lt;", "&<"},
        {"&amp;lt;", "&lt;"},
        {"&\u00e9;&lt;", "&\u00e9;<"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::resolve_entities(c.in), c.out) << c.in;
}

TEST(CollapseWhiteSpace, OneBlankOrOneLineFeedPerRun) {
    const Case cases[] = {
        {"a \t b", "a b"},
        {"a\rb", "a b"},
        {"a \n \n\t b", "a\nb"},
        {"\n\na", "\na"},
        {"a\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000b", "a b"},
        {"a\u0085\u000b\u000cb", "a b"},
        // Not white space: zero-width space, hyphen, BOM.
        {"a\u200bb\u2010c\ufeffd", "a\u200bb\u2010c\ufeffd"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::collapse_white_space(c.in), c.out) << c.in;
}

TEST(TrimWhiteSpace, BothEndsOnly) {
    EXPECT_EQ(detail::trim_white_space("\u3000\n a \u00a0 b\u2028 \t"), "a \u00a0 b");
    EXPECT_EQ(detail::trim_white_space(" \u00a0\n"), "");
    EXPECT_EQ(detail::trim_white_space("\u00e9"), "\u00e9");
}

}  // namespace
}  // namespace veldrune::html_strip
