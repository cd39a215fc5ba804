#pragma once
// How the readers of the configuration, the cursor file and the discovery documents
// name a value of the wrong type: "invalid type: integer `5`, expected a string".

#include <string>
#include <string_view>

namespace veldrune::type_text {

inline constexpr std::string_view MAP = "map";
inline constexpr std::string_view SEQUENCE = "sequence";
inline constexpr std::string_view NULL_VALUE = "null";

// A scalar named with its value: "integer `5`", "floating point `1.5`".
inline std::string with_value(std::string_view kind, std::string_view value) {
    return std::string(kind) + " `" + std::string(value) + "`";
}

inline std::string boolean(bool value) {
    return with_value("boolean", value ? "true" : "false");
}

// `what` is "invalid type" or "invalid value".
inline std::string found(std::string_view what, std::string_view found, std::string_view expected) {
    return std::string(what) + ": " + std::string(found) + ", expected " + std::string(expected);
}

inline std::string invalid_type(std::string_view found, std::string_view expected) {
    return type_text::found("invalid type", found, expected);
}

}  // namespace veldrune::type_text
