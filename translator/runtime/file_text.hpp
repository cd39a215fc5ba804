#pragma once
// The whole text of a small file that the service reads at start: the configuration
// and the cursor file.
//
//   auto text = file_text::read(path);
//   if (!text) return fail(text.error());  // "No such file or directory (os error 2)"

#include <cstdint>
#include <filesystem>
#include <string>

#include "veldrune/expected.hpp"

namespace veldrune::file_text {

// The largest file read, as for any other single input.
inline constexpr std::uint64_t MAX_BYTES = std::uint64_t{64} << 20;

// Only a regular file of at most MAX_BYTES that holds UTF-8 is read. The error is the
// text of why not: the system's message with its number, "not a regular file",
// "larger than 64 MiB" or "stream did not contain valid UTF-8".
Expected<std::string, std::string> read(const std::filesystem::path& path);

}  // namespace veldrune::file_text
