#pragma once
// The typical status that the benchmarks feed the service with.

#include <fstream>
#include <sstream>
#include <string>

// tests/fixtures/mastodon_status.json without its trailing white space.
inline std::string read_status_fixture() {
    std::ifstream in(VELDRUNE_SOURCE_DIR "/tests/fixtures/mastodon_status.json");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}
