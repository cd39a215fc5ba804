// The JSON value's own operations. A value read from upstream may be 127 levels deep and
// a value built in code deeper still, so copying, comparing, writing and destroying walk
// the tree with a heap stack instead of recursing.

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "veldrune/json.hpp"

namespace veldrune {

static_assert(sizeof(JsonValue) == 16);

namespace {

// Freeing a tree above this size returns the free heap pages to the system.
constexpr std::size_t TRIM_AFTER_BYTES = 16 << 20;

// The walks' stack: the first levels live in place, so that the common shallow value
// costs no allocation.
template <typename T, std::size_t N = 32>
class SmallStack {
  public:
    bool empty() const noexcept { return size_ == 0; }
    void push(T v) {
        if (size_ < N) {
            inline_[size_] = std::move(v);
        } else {
            more_.push_back(std::move(v));
        }
        ++size_;
    }
    T pop() {
        --size_;
        if (size_ < N) return std::move(inline_[size_]);
        T v = std::move(more_.back());
        more_.pop_back();
        return v;
    }
    T& back() { return size_ <= N ? inline_[size_ - 1] : more_.back(); }

  private:
    std::array<T, N> inline_{};
    std::vector<T> more_;
    std::size_t size_ = 0;
};

bool is_container(const JsonValue& v) noexcept {
    return v.kind() == JsonKind::Array || v.kind() == JsonKind::Object;
}

template <typename T>
void append_integer(std::string& out, T v) {
    std::array<char, 24> buf;
    auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out.append(buf.data(), r.ptr);
}

}  // namespace

JsonValue::JsonValue(std::string s) : kind_(JsonKind::String), s_(new std::string(std::move(s))) {}

JsonValue::JsonValue(JsonArray a) : kind_(JsonKind::Array), a_(new JsonArray(std::move(a))) {}

JsonValue JsonValue::object(JsonObject members) {
    auto by_key = [](const JsonMember& a, const JsonMember& b) { return a.first < b.first; };
    if (!std::is_sorted(members.begin(), members.end(), by_key)) {
        std::stable_sort(members.begin(), members.end(), by_key);
    }
    // Keep the last of each run of equal keys.
    auto out = members.begin();
    for (auto it = members.begin(); it != members.end();) {
        auto next = it + 1;
        while (next != members.end() && next->first == it->first) ++next;
        if (out != next - 1) *out = std::move(*(next - 1));
        ++out;
        it = next;
    }
    members.erase(out, members.end());
    JsonValue v;
    v.o_ = new JsonObject(std::move(members));
    v.kind_ = JsonKind::Object;
    return v;
}

JsonValue::JsonValue(const JsonValue& other) : kind_(JsonKind::Null), u_(0) {
    copy_from(other);
}

JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) *this = JsonValue(other);
    return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    // Taken first, so that assigning a value's own child to it is safe.
    JsonValue taken(std::move(other));
    std::swap(kind_, taken.kind_);
    std::swap(u_, taken.u_);
    return *this;
}

void JsonValue::copy_from(const JsonValue& root) {
    if (root.kind_ == JsonKind::String) {
        s_ = new std::string(*root.s_);
        kind_ = JsonKind::String;
        return;
    }
    if (!is_container(root)) {
        u_ = root.u_;
        kind_ = root.kind_;
        return;
    }
    // Each step copies one value; a container gets its children as nulls, and those that
    // are containers themselves are queued. Every value is valid at every step, so a
    // failed allocation leaves a tree that destroys cleanly.
    SmallStack<std::pair<const JsonValue*, JsonValue*>> todo;
    todo.push({&root, this});
    while (!todo.empty()) {
        auto [src, dst] = todo.pop();
        switch (src->kind_) {
            case JsonKind::String:
                dst->s_ = new std::string(*src->s_);
                dst->kind_ = JsonKind::String;
                break;
            case JsonKind::Array: {
                dst->a_ = new JsonArray(src->a_->size());
                dst->kind_ = JsonKind::Array;
                for (std::size_t i = 0; i < src->a_->size(); ++i) {
                    const JsonValue& from = (*src->a_)[i];
                    JsonValue& to = (*dst->a_)[i];
                    if (is_container(from)) {
                        todo.push({&from, &to});
                    } else {
                        to.copy_from(from);
                    }
                }
                break;
            }
            case JsonKind::Object: {
                dst->o_ = new JsonObject();
                dst->kind_ = JsonKind::Object;
                dst->o_->reserve(src->o_->size());
                for (const auto& [key, from] : *src->o_) {
                    dst->o_->emplace_back(key, JsonValue());
                    JsonValue& to = dst->o_->back().second;
                    if (is_container(from)) {
                        todo.push({&from, &to});
                    } else {
                        to.copy_from(from);
                    }
                }
                break;
            }
            default:
                dst->u_ = src->u_;
                dst->kind_ = src->kind_;
        }
    }
}

void JsonValue::release() noexcept {
    if (kind_ == JsonKind::String) {
        bool large = s_->capacity() >= TRIM_AFTER_BYTES;
        delete s_;
#ifdef __GLIBC__
        if (large) malloc_trim(0);
#endif
        return;
    }
    // Containers held inside are moved out to a heap stack before their parent is
    // deleted, so no destructor below this one meets a container.
    SmallStack<JsonValue> pending;
    std::size_t bytes = 0;  // roughly what is given back
    auto detach = [&pending, &bytes](JsonValue& v) {
        auto take = [&](JsonValue& child) {
            if (is_container(child)) {
                pending.push(std::move(child));
            } else if (child.kind_ == JsonKind::String) {
                bytes += child.s_->capacity();
            }
        };
        if (v.kind_ == JsonKind::Array) {
            bytes += v.a_->capacity() * sizeof(JsonValue);
            for (auto& item : *v.a_) take(item);
        } else if (v.kind_ == JsonKind::Object) {
            bytes += v.o_->capacity() * sizeof(JsonMember);
            for (auto& member : *v.o_) {
                bytes += member.first.capacity();
                take(member.second);
            }
        }
    };
    detach(*this);
    while (!pending.empty()) {
        JsonValue v = pending.pop();
        detach(v);
        // Only scalars and strings are left in it.
        if (v.kind_ == JsonKind::Array) delete v.a_;
        if (v.kind_ == JsonKind::Object) delete v.o_;
        v.kind_ = JsonKind::Null;
    }
    if (kind_ == JsonKind::Array) delete a_;
    if (kind_ == JsonKind::Object) delete o_;
    kind_ = JsonKind::Null;
#ifdef __GLIBC__
    // A large tree is many small blocks that the allocator keeps for reuse instead of
    // giving them back; after one, hand the free pages to the system.
    if (bytes >= TRIM_AFTER_BYTES) malloc_trim(0);
#endif
}

bool operator==(const JsonValue& a, const JsonValue& b) noexcept {
    SmallStack<std::pair<const JsonValue*, const JsonValue*>> todo;
    todo.push({&a, &b});
    while (!todo.empty()) {
        auto [x, y] = todo.pop();
        if (x->kind_ != y->kind_) return false;
        switch (x->kind_) {
            case JsonKind::Null:
                break;
            case JsonKind::Bool:
                if (x->b_ != y->b_) return false;
                break;
            case JsonKind::U64:
                if (x->u_ != y->u_) return false;
                break;
            case JsonKind::I64:
                if (x->i_ != y->i_) return false;
                break;
            case JsonKind::Double:
                if (x->d_ != y->d_) return false;
                break;
            case JsonKind::String:
                if (*x->s_ != *y->s_) return false;
                break;
            case JsonKind::Array:
                if (x->a_->size() != y->a_->size()) return false;
                for (std::size_t i = 0; i < x->a_->size(); ++i) {
                    todo.push({&(*x->a_)[i], &(*y->a_)[i]});
                }
                break;
            case JsonKind::Object:
                if (x->o_->size() != y->o_->size()) return false;
                for (std::size_t i = 0; i < x->o_->size(); ++i) {
                    if ((*x->o_)[i].first != (*y->o_)[i].first) return false;
                    todo.push({&(*x->o_)[i].second, &(*y->o_)[i].second});
                }
                break;
        }
    }
    return true;
}

std::optional<bool> JsonValue::as_bool() const noexcept {
    if (kind_ == JsonKind::Bool) return b_;
    return std::nullopt;
}
std::optional<std::uint64_t> JsonValue::as_u64() const noexcept {
    if (kind_ == JsonKind::U64) return u_;
    return std::nullopt;
}
std::optional<std::int64_t> JsonValue::as_i64() const noexcept {
    if (kind_ == JsonKind::I64) return i_;
    return std::nullopt;
}
std::optional<double> JsonValue::as_double() const noexcept {
    if (kind_ == JsonKind::Double) return d_;
    return std::nullopt;
}

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
    if (kind_ != JsonKind::Object) return nullptr;
    auto it = std::lower_bound(o_->begin(), o_->end(), key,
                               [](const JsonMember& m, std::string_view k) { return m.first < k; });
    if (it == o_->end() || it->first != key) return nullptr;
    return &it->second;
}

std::string JsonValue::number_text() const {
    std::string out;
    if (is_number()) write(out);
    return out;
}

void JsonValue::write(std::string& out) const {
    // One frame per open container: the container and the index of its next child.
    struct Frame {
        const JsonValue* container;
        std::size_t next;
    };
    SmallStack<Frame> open;
    const JsonValue* v = this;
    for (;;) {
        switch (v->kind_) {
            case JsonKind::Null:
                out += "null";
                break;
            case JsonKind::Bool:
                out += v->b_ ? "true" : "false";
                break;
            case JsonKind::U64:
                append_integer(out, v->u_);
                break;
            case JsonKind::I64:
                append_integer(out, v->i_);
                break;
            case JsonKind::Double:
                json::write_double(out, v->d_);
                break;
            case JsonKind::String:
                json::write_string(out, *v->s_);
                break;
            case JsonKind::Array:
                out += '[';
                open.push({v, 0});
                break;
            case JsonKind::Object:
                out += '{';
                open.push({v, 0});
                break;
        }
        // Find the next value to write, closing every container that is done.
        v = nullptr;
        while (v == nullptr && !open.empty()) {
            Frame& f = open.back();
            if (f.container->kind_ == JsonKind::Array) {
                const JsonArray& items = *f.container->a_;
                if (f.next == items.size()) {
                    out += ']';
                    open.pop();
                    continue;
                }
                if (f.next > 0) out += ',';
                v = &items[f.next++];
            } else {
                const JsonObject& members = *f.container->o_;
                if (f.next == members.size()) {
                    out += '}';
                    open.pop();
                    continue;
                }
                if (f.next > 0) out += ',';
                json::write_string(out, members[f.next].first);
                out += ':';
                v = &members[f.next++].second;
            }
        }
        if (v == nullptr) return;
    }
}

}  // namespace veldrune
