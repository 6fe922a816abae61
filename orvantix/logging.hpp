#pragma once
// The process's logging facility: named loggers in a dotted hierarchy
// ("orvantix.store" under "orvantix" under the root) that pass records to the
// root's handlers. Levels are numbers (DEBUG 10 ... CRITICAL 50, 0 unset).
// Thread-safe: any thread may log; each handler is called under its own lock.
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ox::log {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", ... or "Level N" for a number without a name.
std::string level_name(int level);
// Upper-cases the name first; nullopt-like -1 for an unknown name.
int level_from_name(std::string_view name);

struct Record {
  std::string logger;     // full logger name ("root" for the root)
  int level = INFO;
  std::string message;    // the merged message
  double created = 0;     // seconds since the Unix epoch, with fraction
  std::string exc_text;   // exception text, empty when none
  std::string thread_name;
};

// "2024-05-31 14:03:07,042 [INFO] orvantix.tags: message" in local time,
// followed by the exception text on the next line(s) when the record has one.
std::string format_line(const Record& record);

class Handler {
 public:
  virtual ~Handler() = default;
  // Called by the facility under this handler's lock.
  virtual void emit(const Record& record) = 0;
  // The facility's lock for this handler; readers of a handler's state
  // (the ring) take it too.
  std::mutex& lock() { return lock_; }
  int level() const { return level_; }
  void set_level(int level) { level_ = level; }

 private:
  std::mutex lock_;
  int level_ = NOTSET;
};

// Writes formatted lines to standard error.
class ConsoleHandler : public Handler {
 public:
  void emit(const Record& record) override;
};

class Logger {
 public:
  explicit Logger(std::string name, Logger* parent);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  const std::string& name() const { return name_; }
  Logger* parent() const { return parent_; }

  void set_level(int level);
  int level() const;
  // Own level, or the first set level up the hierarchy.
  int effective_level() const;
  bool enabled_for(int level) const { return level >= effective_level(); }

  // Handlers are attached to the root in practice; any logger may have some.
  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const Handler* handler);
  void clear_handlers();
  std::vector<std::shared_ptr<Handler>> handlers() const;

  void log(int level, std::string message, std::string exc_text = {});

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) { emit_fmt(DEBUG, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) { emit_fmt(INFO, f, std::forward<A>(a)...); }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) { emit_fmt(WARNING, f, std::forward<A>(a)...); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) { emit_fmt(ERROR, f, std::forward<A>(a)...); }
  template <class... A>
  void critical(fmt::format_string<A...> f, A&&... a) { emit_fmt(CRITICAL, f, std::forward<A>(a)...); }
  // ERROR with the exception's text attached (the traceback of the record).
  template <class... A>
  void exception(const std::exception& e, fmt::format_string<A...> f, A&&... a) {
    if (enabled_for(ERROR)) log(ERROR, fmt::format(f, std::forward<A>(a)...), describe(e));
  }
  static std::string describe(const std::exception& e);

 private:
  template <class... A>
  void emit_fmt(int level, fmt::format_string<A...> f, A&&... a) {
    if (enabled_for(level)) log(level, fmt::format(f, std::forward<A>(a)...));
  }
  void call_handlers(const Record& record);

  std::string name_;
  Logger* parent_;
  std::atomic<int> level_{NOTSET};
  mutable std::mutex handlers_lock_;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// The named logger, created on first use and kept for the process's life.
// "" or "root" gives the root logger.
Logger& get(std::string_view name);
Logger& root();

// Names the calling thread in records (and for the OS where it fits).
void set_thread_name(std::string_view name);

}  // namespace ox::log
