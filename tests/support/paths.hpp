#pragma once
// Where the tests find the source tree and the built service.

#include <filesystem>

namespace veldrune::test {

std::filesystem::path source_dir();
std::filesystem::path fixture(const char* name);  // tests/fixtures/<name>
std::filesystem::path service_binary();

}  // namespace veldrune::test
