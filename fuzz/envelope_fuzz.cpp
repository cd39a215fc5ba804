// One streaming message, from parse to broadcast, as `handle_envelope` gets it from the
// connection.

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
    upstream::handle_envelope(road.ctx, fuzz::as_text(data, size));
    road.drain();
    return 0;
}
