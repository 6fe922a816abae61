#pragma once
// Collects the records that reach the root logger while it lives.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvantix/logging/logging.hpp"

namespace ox::test {

// Puts the root logger's handlers and level back as they were when it was
// made, for tests that re-configure logging.
class RootGuard {
 public:
  RootGuard() : handlers_(ox::log::root().handlers()), level_(ox::log::root().level()) {}
  ~RootGuard() {
    ox::log::root().clear_handlers();
    for (auto& h : handlers_) ox::log::root().add_handler(h);
    ox::log::root().set_level(level_);
  }
  RootGuard(const RootGuard&) = delete;
  RootGuard& operator=(const RootGuard&) = delete;

 private:
  std::vector<std::shared_ptr<ox::log::Handler>> handlers_;
  int level_;
};

class LogCapture {
 public:
  // Attaches a handler to the root logger and lowers the root level to
  // `level` for the capture's life (both restored afterwards).
  explicit LogCapture(int level = ox::log::DEBUG);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<ox::log::Record> records() const;
  // Messages of records at `level` (any level when 0) on loggers whose name
  // starts with `logger` (all when empty).
  std::vector<std::string> messages(int level = 0, const std::string& logger = {}) const;
  bool contains(const std::string& message) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  int old_level_;
};

}  // namespace ox::test
