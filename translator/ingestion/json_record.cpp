/*
 * Names a JSON value's type for error texts, and reads strings for the record readers. One
 * describe overload works on the project's JsonValue and the other on simdjson's on-demand value.
 * For numbers, and for booleans when their value is wanted, the on-demand overload reparses the
 * raw token and passes it to the JsonValue overload. read_string reads a string, or null when that
 * is allowed.
 */
#include "json_record.hpp"

namespace veldrune::json_record {

std::string describe(const JsonValue& v, Detail detail) {
    switch (v.kind()) {
        case JsonKind::Null:
            return std::string(type_text::NULL_VALUE);
        case JsonKind::Bool:
            // With Detail::Value a boolean is named with its value; as_bool is dereferenced
            // because the kind is already known to be Bool.
            return detail == Detail::Kind ? "boolean" : type_text::boolean(*v.as_bool());
        // Both integer kinds read alike, e.g. "integer `109`" with Detail::Value.
        case JsonKind::U64:
        case JsonKind::I64:
            return detail == Detail::Kind ? "number"
                                          : type_text::with_value("integer", v.number_text());
        case JsonKind::Double:
            return detail == Detail::Kind
                       ? "number"
                       : type_text::with_value("floating point", v.number_text());
        case JsonKind::String:
            return "string";
        case JsonKind::Array:
            return std::string(type_text::SEQUENCE);
        case JsonKind::Object:
            return std::string(type_text::MAP);
    }
    // Reached only for a kind outside the listed cases, which gets the generic name.
    return "value";
}

std::string describe(Value& v, Detail detail) {
    simdjson::ondemand::json_type type;
    // A failed type query still yields a name rather than an error.
    if (v.type().get(type)) return "an invalid value";
    switch (type) {
        case simdjson::ondemand::json_type::array:
            return std::string(type_text::SEQUENCE);
        case simdjson::ondemand::json_type::object:
            return std::string(type_text::MAP);
        case simdjson::ondemand::json_type::number:
            if (detail == Detail::Kind) return "number";
            // The break leads to the reparse below, which tells an integer from a floating point
            // number, e.g. 1.5 gives "floating point `1.5`".
            break;
        case simdjson::ondemand::json_type::string:
            return "string";
        case simdjson::ondemand::json_type::boolean:
            if (detail == Detail::Kind) return "boolean";
            break;
        case simdjson::ondemand::json_type::null:
            return std::string(type_text::NULL_VALUE);
        default:
            return "an unknown value";
    }
    // The on-demand reader gives a scalar's text, not its kind of number.
    auto scalar = json::parse(v.raw_json_token());
    // A token that does not reparse gets the generic "value".
    return scalar ? describe(*scalar, detail) : std::string("value");
}

Expected<std::optional<std::string>, Error> read_string(Value& v, bool nullable) {
    bool is_null = false;
    // Null is checked first, so a nullable null gives nullopt without calling get_string; an error
    // from the check itself is reported as invalid JSON.
    if (v.is_null().get(is_null)) return unexpected(Error("invalid JSON"));
    if (is_null) {
        if (nullable) return std::optional<std::string>();
        return unexpected(invalid_type(v, "a string"));
    }
    std::string_view s;
    // Any other non-string value is named by its kind in the error.
    if (v.get_string().get(s)) return unexpected(invalid_type(v, "a string"));
    return std::optional<std::string>(std::string(s));
}

}  // namespace veldrune::json_record
