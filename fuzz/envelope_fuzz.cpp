// One streaming message, from parse to broadcast, as `handle_envelope` gets it from the
// connection.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "upstream.hpp"
#include "veldrune/json.hpp"

using namespace veldrune;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog::install();
    return 0;
}

namespace {

// What the reader accepts, the writer must give back: the written form of a document
// reads as the same value.
void check_round_trip(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return;
    std::string written;
    value->write(written);
    auto again = json::parse(written);
    if (!again)
        fuzz::fail("the written form does not read back: " + again.error().message, written);
    if (*again != *value) fuzz::fail("the written form reads back as another value", written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Road road;
    const auto text = fuzz::as_text(data, size);
    check_round_trip(text);
    road.start(size);
    upstream::handle_envelope(road.ctx, text);
    road.drain();
    return 0;
}
