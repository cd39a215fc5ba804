/*
 * Builds test paths from the build-time VELDRUNE_SOURCE_DIR and VELDRUNE_BINARY macros.
 */
#include "paths.hpp"

namespace veldrune::test {

std::filesystem::path source_dir() {
    return VELDRUNE_SOURCE_DIR;
}
std::filesystem::path fixture(const char* name) {
    return source_dir() / "tests" / "fixtures" / name;
}
std::filesystem::path service_binary() {
    return VELDRUNE_BINARY;
}

}  // namespace veldrune::test
