#pragma once
// An error with a chain of contexts, outermost first: what start-up failures and cursor
// flushes return. Its display text is the outermost context alone.

#include <string>
#include <utility>
#include <vector>

namespace veldrune {

struct StartupError {
    std::vector<std::string> chain;  // chain[0] is the outermost context

    static StartupError message(std::string text) { return StartupError{{std::move(text)}}; }

    // Wraps this error in a new outermost context.
    StartupError context(std::string text) && {
        chain.insert(chain.begin(), std::move(text));
        return std::move(*this);
    }

    const std::string& display() const { return chain.front(); }
};

}  // namespace veldrune
