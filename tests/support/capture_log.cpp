/*
 * Turns each log record into a CapturedEvent with every field value as text and appends it under a
 * mutex. Tests read copies of the list, either whole or filtered by message, so later writes never
 * change a vector already returned.
 */
#include "capture_log.hpp"

#include "veldrune/json.hpp"

namespace veldrune::test {

std::string CapturedEvent::field(const std::string& name) const {
    // When a name repeats, the first field with that name wins.
    for (const auto& [k, v] : fields) {
        if (k == name) return v;
    }
    return "";
}

void CaptureLog::write(const log::Record& record) {
    CapturedEvent e{record.level, std::string(record.target), std::string(record.message), {}};
    for (const auto& f : record.fields) {
        std::string text;
        switch (f.kind) {
            case log::Field::Kind::U64:
                text = std::to_string(f.u64);
                break;
            case log::Field::Kind::I64:
                text = std::to_string(f.i64);
                break;
            case log::Field::Kind::F64:
                // Doubles go through the JSON writer rather than std::to_string, which would print
                // six fixed decimals.
                json::write_double(text, f.f64);
                break;
            case log::Field::Kind::Str:
                text = std::string(f.str);
                break;
        }
        e.fields.emplace_back(std::string(f.name), std::move(text));
    }
    // Each field is converted before the lock is taken, so the lock covers only the append.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
}

std::vector<CapturedEvent> CaptureLog::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<CapturedEvent> CaptureLog::with_message(const std::string& message) const {
    std::vector<CapturedEvent> out;
    for (auto& e : events()) {
        if (e.message == message) out.push_back(e);
    }
    return out;
}

std::shared_ptr<CaptureLog> CaptureLog::install(log::Level max) {
    auto sink = std::make_shared<CaptureLog>(max);
    log::install(sink);
    return sink;
}

}  // namespace veldrune::test
