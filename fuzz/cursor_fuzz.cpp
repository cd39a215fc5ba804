// The cursor file's text, as `Cursor::load` decodes it after reading it as UTF-8. What
// decodes must come back unchanged through the written form.

#include <cstddef>
#include <cstdint>

#include <simdjson.h>

#include "cursor.hpp"
#include "fuzz_support.hpp"

using namespace veldrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzz::as_text(data, size);
    // The loader refuses other bytes before decoding.
    if (!simdjson::validate_utf8(text.data(), text.size())) return -1;
    auto map = cursor::decode(text);
    if (!map) return 0;
    const std::string written = cursor::encode(*map);
    auto again = cursor::decode(written);
    if (!again) fuzz::fail("the written form does not read back: " + again.error(), written);
    if (*again != *map) fuzz::fail("the written form reads back as another map", written);
    return 0;
}
