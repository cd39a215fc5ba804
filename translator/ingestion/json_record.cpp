#include "json_record.hpp"

namespace veldrune::json_record {

std::string_view type_name(Value& v) {
    simdjson::ondemand::json_type type;
    if (v.type().get(type)) return "an invalid value";
    switch (type) {
        case simdjson::ondemand::json_type::array:
            return "sequence";
        case simdjson::ondemand::json_type::object:
            return "map";
        case simdjson::ondemand::json_type::number:
            return "number";
        case simdjson::ondemand::json_type::string:
            return "string";
        case simdjson::ondemand::json_type::boolean:
            return "boolean";
        case simdjson::ondemand::json_type::null:
            return "null";
    }
    return "an unknown value";
}

Expected<std::optional<std::string>, Error> read_string(Value& v, bool nullable) {
    bool is_null = false;
    if (v.is_null().get(is_null)) return unexpected(Error("invalid JSON"));
    if (is_null) {
        if (nullable) return std::optional<std::string>();
        return unexpected(invalid_type(v, "a string"));
    }
    std::string_view s;
    if (v.get_string().get(s)) return unexpected(invalid_type(v, "a string"));
    return std::optional<std::string>(std::string(s));
}

}  // namespace veldrune::json_record
