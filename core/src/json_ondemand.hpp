#pragma once
// The on-demand road of the JSON reader, shared by the general reader (json.cpp) and the
// sparse one (json_sparse.cpp): both walk the document with a heap stack of containers,
// read scalars alike and refuse the same nesting.

#include <simdjson.h>

#include <cstddef>
#include <string_view>

#include "veldrune/json.hpp"

namespace veldrune::json::detail {

constexpr std::size_t MAX_DEPTH = 127;

JsonError depth_error();

// A container open on the on-demand road: where its members or items stand.
struct OnDemandContainer {
    bool is_object = false;
    simdjson::ondemand::array_iterator item, items_end;
    simdjson::ondemand::object_iterator member, members_end;

    // At the first child of `v`, an array or an object as `type` says.
    simdjson::error_code open(simdjson::ondemand::value v, simdjson::ondemand::json_type type) {
        is_object = type == simdjson::ondemand::json_type::object;
        if (is_object) {
            simdjson::ondemand::object obj;
            if (auto e = v.get_object().get(obj)) return e;
            if (auto e = obj.begin().get(member)) return e;
            return obj.end().get(members_end);
        }
        simdjson::ondemand::array arr;
        if (auto e = v.get_array().get(arr)) return e;
        if (auto e = arr.begin().get(item)) return e;
        return arr.end().get(items_end);
    }

    bool at_end() const { return is_object ? member == members_end : item == items_end; }

    // The child at the iterator, with its key in an object. The iterator may only step
    // past it once it has been read.
    simdjson::error_code child(std::string_view& key, simdjson::ondemand::value& value) {
        if (!is_object) return (*item).get(value);
        simdjson::ondemand::field field;
        if (auto e = (*member).get(field)) return e;
        if (auto e = field.unescaped_key().get(key)) return e;
        value = field.value();
        return simdjson::SUCCESS;
    }
};

// A scalar of `type` as the DOM reads it, numbers from their own text.
simdjson::error_code scalar_from_ondemand(simdjson::ondemand::value& v,
                                          simdjson::ondemand::json_type type, JsonValue& out);

// The sparse walk of the root container (json_sparse.cpp).
Expected<JsonValue, JsonError> sparse_from_ondemand(simdjson::ondemand::value root,
                                                    const JsonShape& root_shape);

// Reads the document through the on-demand parser, its root container by the full walk,
// or by the sparse one when `sparse` is given. `capacity`: the bytes readable from
// `text.data()`; with room for the reader's padding the text is read where it lies, else
// from a padded copy.
Expected<JsonValue, JsonError> parse_ondemand(std::string_view text, std::size_t capacity,
                                              const JsonShape* sparse);

}  // namespace veldrune::json::detail
