// One public-timeline page, as the gap fill gets it from the instance.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "upstream.hpp"

using namespace veldrune;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::Road road;
    road.start(size);
    static_cast<void>(upstream::handle_page(road.ctx, fuzz::as_text(data, size)));
    road.drain();
    return 0;
}
