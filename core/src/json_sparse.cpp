#include "veldrune/json.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_ondemand.hpp"

namespace veldrune::json {
namespace detail {

// `from_ondemand` for `parse_sparse`: every value is read and checked as there, but only
// what the shape names is kept. A frame without a shape is read and dropped. Frames are
// kept for reuse, so that a document of many small containers allocates nothing per
// container that it does not keep.
Expected<JsonValue, JsonError> sparse_from_ondemand(simdjson::ondemand::value root,
                                                    const JsonShape& root_shape) {
    using T = simdjson::ondemand::json_type;
    using Take = JsonShape::Take;
    struct Frame : OnDemandContainer {
        bool keep_member = false;  // the current member is one the shape names
        T type = T::null;
        const JsonShape* shape = nullptr;  // null: drop; else how this container is kept
        JsonValue placeholder;             // what a container kept by a Scalar shape is
        std::uint64_t count = 0;
        JsonArray items;
        JsonObject members;
    };
    std::vector<Frame> open;
    std::size_t depth = 0;  // open[0, depth) are the open containers
    auto fail = [](simdjson::error_code e) {
        return unexpected(JsonError{simdjson::error_message(e)});
    };
    // What a value of `type` is kept as when its shape does not take it whole.
    auto placeholder = [](const JsonShape* shape, T type) {
        if (shape != nullptr && shape->take == Take::Count) return JsonValue();
        if (type == T::array) return JsonValue(JsonArray{});
        if (type == T::object) return JsonValue::object({});
        return JsonValue();
    };
    // Whether `shape` walks into a container of `type`, rather than dropping its content.
    auto walks_into = [](const JsonShape* shape, T type) {
        if (shape == nullptr) return false;
        if (type == T::object) return shape->take == Take::Object;
        return type == T::array && (shape->take == Take::Items || shape->take == Take::Each ||
                                    shape->take == Take::Count);
    };
    auto enter = [&open, &depth](simdjson::ondemand::value v, T type, const JsonShape* shape,
                                 JsonValue kept_as) -> simdjson::error_code {
        if (depth == open.size()) open.emplace_back();
        Frame& f = open[depth];
        f.keep_member = false;
        f.type = type;
        f.shape = shape;
        f.placeholder = std::move(kept_as);
        f.count = 0;
        f.items.clear();
        f.members.clear();
        if (auto e = f.open(v, type)) return e;
        ++depth;
        return simdjson::SUCCESS;
    };
    // Hands a finished child to its frame, which keeps it or not.
    auto adopt = [](Frame& f, JsonValue child) {
        if (f.is_object) {
            if (f.keep_member) f.members.back().second = std::move(child);
            ++f.member;
            return;
        }
        ++f.item;
        ++f.count;
        if (f.shape == nullptr) return;
        if (f.shape->take == Take::Each) {
            f.items.push_back(std::move(child));
            return;
        }
        if (f.shape->take != Take::Items) return;
        const JsonObject* obj = child.as_object();
        if (obj != nullptr && !obj->empty()) f.items.push_back(std::move(child));
    };
    // The shape of the next child of `f` (null: dropped).
    auto child_shape = [](const Frame& f, std::string_view key) -> const JsonShape* {
        if (f.shape == nullptr) return nullptr;
        if (f.is_object) {
            for (const auto& [name, shape] : f.shape->members) {
                if (name == key) return shape;
            }
            return nullptr;
        }
        const bool items = f.shape->take == Take::Items || f.shape->take == Take::Each;
        return items ? f.shape->items : nullptr;
    };
    // The value of a finished frame; `parent` is the frame it goes to, if any.
    auto finish = [](Frame& f, const Frame* parent) {
        if (f.shape == nullptr) return std::move(f.placeholder);
        switch (f.shape->take) {
            case Take::Object:
                // An item without members that its list leaves out is not built.
                if (f.members.empty() && parent != nullptr && !parent->is_object &&
                    parent->shape != nullptr && parent->shape->take == Take::Items) {
                    return JsonValue();
                }
                return JsonValue::object(std::move(f.members));
            case Take::Items:
            case Take::Each:
                return JsonValue(std::move(f.items));
            case Take::Count:
                return JsonValue(f.count);
            default:
                return f.type == T::array ? JsonValue(JsonArray{}) : JsonValue::object({});
        }
    };

    T type;
    if (auto e = root.type().get(type)) return fail(e);
    if (type != T::array && type != T::object) {
        JsonValue out;
        if (auto e = scalar_from_ondemand(root, type, out)) return fail(e);
        if (root_shape.take == Take::Count) return JsonValue();
        return out;
    }
    open.reserve(16);
    const bool walk_root = walks_into(&root_shape, type);
    if (auto e = enter(root, type, walk_root ? &root_shape : nullptr,
                       walk_root ? JsonValue() : placeholder(&root_shape, type))) {
        return fail(e);
    }
    JsonValue done;
    while (depth > 0) {
        Frame& f = open[depth - 1];
        if (!f.at_end()) {
            std::string_view key;
            simdjson::ondemand::value child;
            if (auto e = f.child(key, child)) return fail(e);
            const JsonShape* shape = child_shape(f, key);
            if (f.is_object) {
                f.keep_member = shape != nullptr;
                if (f.keep_member) f.members.emplace_back(std::string(key), JsonValue());
            }
            if (auto e = child.type().get(type)) return fail(e);
            if (type == T::array || type == T::object) {
                if (depth == MAX_DEPTH) return unexpected(depth_error());
                const bool walk = walks_into(shape, type);
                // A dropped child needs no placeholder: nothing keeps it.
                JsonValue kept_as =
                    walk || shape == nullptr ? JsonValue() : placeholder(shape, type);
                if (auto e = enter(child, type, walk ? shape : nullptr, std::move(kept_as))) {
                    return fail(e);
                }
                continue;
            }
            JsonValue scalar;
            if (auto e = scalar_from_ondemand(child, type, scalar)) return fail(e);
            if (shape != nullptr && shape->take == Take::Count) scalar = JsonValue();
            adopt(f, std::move(scalar));
            continue;
        }
        --depth;
        done = finish(f, depth > 0 ? &open[depth - 1] : nullptr);
        if (depth == 0) break;
        adopt(open[depth - 1], std::move(done));
    }
    return done;
}

}  // namespace detail

Expected<JsonValue, JsonError> parse_sparse(std::string_view text, const JsonShape& shape) {
    return detail::parse_ondemand(text, 0, &shape);
}

Expected<JsonValue, JsonError> parse_sparse(std::string_view text, std::size_t readable,
                                            const JsonShape& shape) {
    return detail::parse_ondemand(text, readable, &shape);
}

Expected<JsonValue, JsonError> parse_sparse(const std::string& text, const JsonShape& shape) {
    return parse_sparse(text, text.capacity(), shape);
}

}  // namespace veldrune::json
