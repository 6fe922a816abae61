#include "tests/support/log_capture.hpp"

#include <algorithm>

namespace ox::test {

class LogCapture::Sink : public ox::log::Handler {
 public:
  void emit(const ox::log::Record& r) override {
    std::lock_guard g(mu_);
    records_.push_back(r);
  }
  std::vector<ox::log::Record> copy() const {
    std::lock_guard g(mu_);
    return records_;
  }
  void clear() {
    std::lock_guard g(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<ox::log::Record> records_;
};

LogCapture::LogCapture(int level) : sink_(std::make_shared<Sink>()) {
  old_level_ = ox::log::root().level();
  ox::log::root().set_level(level);
  ox::log::root().add_handler(sink_);
}

LogCapture::~LogCapture() {
  ox::log::root().remove_handler(sink_.get());
  ox::log::root().set_level(old_level_);
}

std::vector<ox::log::Record> LogCapture::records() const { return sink_->copy(); }

std::vector<std::string> LogCapture::messages(int level, const std::string& logger) const {
  std::vector<std::string> out;
  for (const auto& r : sink_->copy()) {
    if (level != 0 && r.level != level) continue;
    if (!logger.empty() && r.logger.rfind(logger, 0) != 0) continue;
    out.push_back(r.message);
  }
  return out;
}

bool LogCapture::contains(const std::string& message) const {
  auto all = messages();
  return std::find(all.begin(), all.end(), message) != all.end();
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace ox::test
