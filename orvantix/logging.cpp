#include "orvantix/logging.hpp"

#include <pthread.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cxxabi.h>
#include <map>
#include <typeinfo>

namespace ox::log {

namespace {

thread_local std::string t_thread_name;

struct Registry {
  std::mutex lock;
  Logger root{"root", nullptr};
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
};

Registry& registry() {
  // Never destroyed: records logged by threads during process exit still
  // find their logger.
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

std::string level_name(int level) {
  switch (level) {
    case NOTSET: return "NOTSET";
    case DEBUG: return "DEBUG";
    case INFO: return "INFO";
    case WARNING: return "WARNING";
    case ERROR: return "ERROR";
    case CRITICAL: return "CRITICAL";
    default: return fmt::format("Level {}", level);
  }
}

int level_from_name(std::string_view name) {
  std::string up;
  for (char c : name) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  if (up == "NOTSET") return NOTSET;
  if (up == "DEBUG") return DEBUG;
  if (up == "INFO") return INFO;
  if (up == "WARNING" || up == "WARN") return WARNING;
  if (up == "ERROR") return ERROR;
  if (up == "CRITICAL" || up == "FATAL") return CRITICAL;
  return -1;
}

std::string format_line(const Record& r) {
  auto secs = static_cast<std::time_t>(r.created);
  int millis = static_cast<int>((r.created - static_cast<double>(secs)) * 1000.0);
  if (millis < 0) millis = 0;
  if (millis > 999) millis = 999;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = fmt::format("{},{:03d} [{}] {}: {}", stamp, millis, level_name(r.level),
                                 r.logger, r.message);
  if (!r.exc_text.empty()) {
    line.push_back('\n');
    line += r.exc_text;
    if (line.back() == '\n') line.pop_back();
  }
  return line;
}

void ConsoleHandler::emit(const Record& record) {
  std::string line = format_line(record);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Logger::Logger(std::string name, Logger* parent) : name_(std::move(name)), parent_(parent) {}

void Logger::set_level(int level) { level_.store(level, std::memory_order_relaxed); }
int Logger::level() const { return level_.load(std::memory_order_relaxed); }

int Logger::effective_level() const {
  for (const Logger* l = this; l != nullptr; l = l->parent_) {
    int v = l->level();
    if (v != NOTSET) return v;
  }
  return NOTSET;
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
  std::lock_guard g(handlers_lock_);
  for (const auto& h : handlers_) {
    if (h == handler) return;
  }
  handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const Handler* handler) {
  std::lock_guard g(handlers_lock_);
  std::erase_if(handlers_, [&](const auto& h) { return h.get() == handler; });
}

void Logger::clear_handlers() {
  std::lock_guard g(handlers_lock_);
  handlers_.clear();
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard g(handlers_lock_);
  return handlers_;
}

std::string Logger::describe(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string type = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return fmt::format("{}: {}", type, e.what());
}

void Logger::log(int level, std::string message, std::string exc_text) {
  if (!enabled_for(level)) return;
  Record r;
  r.logger = name_;
  r.level = level;
  r.message = std::move(message);
  r.exc_text = std::move(exc_text);
  r.created = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  r.thread_name = t_thread_name;
  for (Logger* l = this; l != nullptr; l = l->parent_) l->call_handlers(r);
}

void Logger::call_handlers(const Record& record) {
  // A copy of the list: a handler may be attached or removed while we emit.
  for (const auto& h : handlers()) {
    if (h->level() != NOTSET && record.level < h->level()) continue;
    std::lock_guard g(h->lock());
    try {
      h->emit(record);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "--- Logging error ---\n%s\n", Logger::describe(e).c_str());
    }
  }
}

Logger& root() { return registry().root; }

Logger& get(std::string_view name) {
  if (name.empty() || name == "root") return root();
  Registry& reg = registry();
  std::lock_guard g(reg.lock);
  auto it = reg.loggers.find(name);
  if (it != reg.loggers.end()) return *it->second;
  // Create the chain of ancestors first, so a parent exists before its child.
  Logger* parent = &reg.root;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = name.find('.', pos);
    std::string_view prefix = name.substr(0, dot);
    auto found = reg.loggers.find(prefix);
    if (found == reg.loggers.end()) {
      auto logger = std::make_unique<Logger>(std::string(prefix), parent);
      parent = logger.get();
      reg.loggers.emplace(std::string(prefix), std::move(logger));
    } else {
      parent = found->second.get();
    }
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return *parent;
}

void set_thread_name(std::string_view name) {
  t_thread_name = std::string(name);
  std::string os_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

}  // namespace ox::log
