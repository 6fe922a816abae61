#include "orvantix/logging/setup.hpp"

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

namespace ox::log {

namespace {

std::shared_ptr<MemoryLogHandler>& memory_instance() {
  // Created on first use and never destroyed: threads may log during exit.
  static auto* p = new std::shared_ptr<MemoryLogHandler>(std::make_shared<MemoryLogHandler>(5000));
  return *p;
}

}  // namespace

MemoryLogHandler& MEMORY = *memory_instance();

void to_json(nlohmann::ordered_json& j, const RingEntry& e) {
  j = nlohmann::ordered_json::object();
  j["seq"] = e.seq;
  j["time"] = e.time;
  j["level"] = e.level;
  j["logger"] = e.logger;
  j["message"] = e.message;
}

MemoryLogHandler::MemoryLogHandler(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void MemoryLogHandler::emit(const Record& record) {
  // The number is taken first: a record that fails below leaves a gap, and no
  // number is ever given twice.
  std::int64_t seq = ++seq_;
  RingEntry e;
  e.seq = seq;
  e.time = record.created;
  e.level = level_name(record.level);
  // Served as JSON: text that is not UTF-8 would make every read of the ring fail.
  e.logger = utf8_repaired(record.logger);
  e.message = utf8_repaired(record.message);
  if (records_.size() >= capacity_) records_.pop_front();
  records_.push_back(std::move(e));
}

std::vector<RingEntry> MemoryLogHandler::records() {
  std::lock_guard g(lock());
  return {records_.begin(), records_.end()};
}

void setup_logging(std::string_view level, const std::filesystem::path& root_dir) {
  std::filesystem::path folder = root_dir / "logs";
  std::filesystem::create_directories(folder);
  Logger& r = root();
  r.set_level(check_level(level));
  r.clear_handlers();
  r.add_handler(std::make_shared<ConsoleHandler>());
  r.add_handler(std::make_shared<RotatingFileHandler>(folder / "orvantix.log", LOG_FILE_MAX_BYTES,
                                                      LOG_FILE_BACKUPS));
  r.add_handler(memory_instance());
}

void attach_memory_handler() {
  Logger& r = root();
  r.add_handler(memory_instance());
  int level = r.level();
  if (level == NOTSET || level > INFO) r.set_level(INFO);
}

void set_level(std::string_view level) { root().set_level(check_level(level)); }

}  // namespace ox::log
