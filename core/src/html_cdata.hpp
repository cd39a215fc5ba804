#pragma once
// CDATA sections, kept away from Gumbo's tree builder. The tokenizer reads "<![CDATA["
// as a section where the current node is svg or math content and as a bogus comment
// elsewhere; a section read at an HTML integration point inside a table breaks Gumbo's
// tree builder (an assertion fails). A section gives tree building nothing but its
// characters, so each one that is read as a section is handed to Gumbo as the same
// characters in plain text, and each one read as a bogus comment as the same comment
// ("<?" opens one wherever it stands): Gumbo then reads no section at all. Which way each
// one is read is learnt from where Gumbo puts the comments that stand for them, parse by
// parse (html_sanitize.cpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veldrune::html_strip::detail {

enum class CdataReading : std::uint8_t {
    Comment,    // "<?" in place of "<!": the same bogus comment, up to the first ">"
    Text,       // "<?>", an empty comment that shows where it went, then the characters
    AsWritten,  // unchanged: text of a raw-text element, or a comment that shows nothing
};

class CdataSections {
  public:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

    explicit CdataSections(std::string_view html);

    bool empty() const { return openers_.empty(); }
    std::size_t size() const { return openers_.size(); }

    // How each section is written next; all start as comments, which is how each is read
    // up to the first one that is read as a section.
    std::vector<CdataReading> readings;

    // Writes html after prefix with each section as its reading says; the sections inside
    // one written as text are part of that text.
    void write(std::string_view prefix, std::string& out);

    // The section whose "<" the last write put at offset, or NONE.
    std::size_t at(std::size_t offset) const;

    // The sections that the last write wrote, by index.
    template <typename F>
    void for_each_written(F f) const {
        for (const auto& w : written_) f(w.second);
    }

  private:
    std::string_view html_;
    std::vector<std::size_t> openers_;  // the offset of each "<![CDATA[" in html_
    // The offset in the output of each written section's "<", with its index, ascending.
    std::vector<std::pair<std::size_t, std::size_t>> written_;
};

}  // namespace veldrune::html_strip::detail
