// The sparse reader that large messages and pages take: it must accept and refuse exactly
// what the general reader does, and read a text in place as it reads a copy of it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "veldrune/json.hpp"
#include "veldrune/normalize.hpp"

using namespace veldrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    static const JsonShape page{JsonShape::Take::Each, {}, &normalize::payload_shape()};
    const bool whole = json::parse(text).has_value();
    for (const JsonShape* shape : {&normalize::payload_shape(), &page}) {
        auto copied = json::parse_sparse(text, *shape);
        if (copied.has_value() != whole) {
            fuzz::fail("the sparse reader decided otherwise than the general one", text);
        }
        std::string roomy;
        roomy.reserve(text.size() + 64);
        roomy.assign(text);
        auto in_place = json::parse_sparse(roomy, *shape);
        if (in_place.has_value() != copied.has_value() || (copied && !(*in_place == *copied))) {
            fuzz::fail("read in place, the text gave another value", text);
        }
    }
    return 0;
}
