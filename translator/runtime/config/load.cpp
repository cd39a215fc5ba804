#include <cstdlib>
#include <utility>

#include <toml++/toml.h>

#include "config.hpp"
#include "diagnostics.hpp"
#include "fields.hpp"
#include "file_text.hpp"
#include "nesting.hpp"
#include "text.hpp"
#include "tokens.hpp"
#include "toml_walk.hpp"
#include "veldrune/log.hpp"
#include "veldrune/utf8.hpp"

namespace veldrune::config {
namespace {

using namespace detail;

constexpr const char* TARGET = "veldrune_translator::config";

// A name that no environment entry can carry (empty, with '=' or NUL) is unset.
const char* lookup_env(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos ||
        name.find('=') != std::string::npos) {
        return nullptr;
    }
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || !utf8::valid(value)) return nullptr;
    return value;
}

// Also records where each inserted value lies in the output, when asked.
std::string expand(std::string_view text, std::vector<Range>* inserted) {
    std::string out;
    out.reserve(text.size());
    bool closing_left = true;  // false once no '}' remains after the current position
    std::size_t i = 0;
    while (i < text.size()) {
        if (closing_left && text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
            const auto close = text.find('}', i + 2);
            if (close == std::string_view::npos) {
                closing_left = false;
            } else {
                const std::string name(text.substr(i + 2, close - i - 2));
                if (const char* value = lookup_env(name)) {
                    const std::size_t start = out.size();
                    out += value;
                    if (inserted && out.size() > start) inserted->emplace_back(start, out.size());
                } else {
                    VELDRUNE_LOG(Warn, TARGET, "config: env var not set; expanding to empty",
                                 {"var", name});
                }
                i = close + 1;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}

// `hidden`: where values from the environment lie in `text`. Access tokens are found
// only when a diagnostic is made, and without needing the text to parse.
Expected<Config, std::string> parse_hiding(std::string_view text, std::vector<Range> hidden) {
    auto hide_tokens = [&] {
        const auto tokens = token_ranges(text);
        hidden.insert(hidden.end(), tokens.begin(), tokens.end());
    };
    auto fail = [&](Failure f) {
        hide_tokens();
        return unexpected(render(text, std::move(f), hidden));
    };
    if (auto at = too_deep(text)) {
        return fail(Failure{place_of_offset(text, *at, 1),
                            "nesting deeper than " + std::to_string(MAX_NESTING) + " levels"});
    }
    // The system's library build reports syntax errors by exception; none leaves here.
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        hide_tokens();
        const std::string_view description = e.description();
        const auto& at = e.source().begin;
        if (description.find("cannot redefine") != std::string_view::npos ||
            description.find("cannot insert") != std::string_view::npos) {
            if (auto dup = duplicate_failure(text, at.line)) {
                return unexpected(render(text, std::move(*dup), hidden));
            }
        }
        // The reader's message quotes bits of its line: masked like the line.
        std::string message = mask_reader_message(std::string(description), text,
                                                  offset_of(text, at.line, at.column), hidden);
        return unexpected(
            render(text, Failure{Place{at.line, at.column, 1}, std::move(message)}, hidden));
    }
    Config cfg;
    if (auto f = read_config(root, cfg)) return fail(std::move(*f));
    return cfg;
}

}  // namespace

std::string expand_env(std::string_view text) {
    return expand(text, nullptr);
}

Expected<Config, std::string> parse(std::string_view text) {
    return parse_hiding(text, {});
}

Expected<Config, StartupError> load(const std::filesystem::path& path) {
    const std::string shown = utf8::replace_ill_formed(path.native());
    auto fail = [&shown](StartupError e) {
        return unexpected(std::move(e).context("loading config from " + shown));
    };

    auto bytes = file_text::read(path);
    if (!bytes) {
        return fail(StartupError::message(std::move(bytes).error()).context("reading " + shown));
    }
    std::vector<Range> inserted;
    const std::string text = expand(*bytes, &inserted);
    auto cfg = parse_hiding(text, std::move(inserted));
    if (!cfg) return fail(StartupError::message(std::move(cfg).error()).context("parsing TOML"));
    return std::move(cfg).value();
}

}  // namespace veldrune::config
