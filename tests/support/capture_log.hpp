#pragma once
// A log sink for tests: records every event at or above a level, with its fields as text.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "veldrune/log.hpp"

namespace veldrune::test {

struct CapturedEvent {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // numbers in decimal text

    // The field's text, or "" when absent.
    std::string field(const std::string& name) const;
};

class CaptureLog : public log::Sink {
  public:
    explicit CaptureLog(log::Level max = log::Level::Trace) : max_(max) {}

    bool enabled(log::Level level, std::string_view) const override { return level <= max_; }
    log::Level max_level() const override { return max_; }
    void write(const log::Record& record) override;

    std::vector<CapturedEvent> events() const;
    std::vector<CapturedEvent> with_message(const std::string& message) const;

    // Installs a new capture as the process-wide sink; uninstalls when destroyed.
    static std::shared_ptr<CaptureLog> install(log::Level max = log::Level::Trace);

  private:
    log::Level max_;
    mutable std::mutex mutex_;
    std::vector<CapturedEvent> events_;
};

}  // namespace veldrune::test
