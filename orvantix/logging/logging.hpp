#pragma once
// The process's logging facility: named loggers in a dotted hierarchy
// ("orvantix.store" under "orvantix" under the root) that pass records to the
// handlers of every logger up to the root. Levels are numbers (DEBUG 10 ...
// CRITICAL 50, 0 unset).
// Thread-safe: any thread may log; each handler is called under its own lock,
// so a handler's state needs no lock of its own against emit().
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace ox::log {

enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

// "DEBUG", "INFO", ... "NOTSET" for 0, "Level N" for a number without a name.
std::string level_name(int level);
// Upper-cases the name first; also knows "WARN", "FATAL" and "NOTSET".
// -1 for an unknown name.
int level_from_name(std::string_view name);
// The same, throwing ox::Error("bad_value", "Unknown level: 'X'") for a name
// the facility does not define.
int check_level(std::string_view name);

// Fields a logging call may add to its record.
struct Extra {
  // Log group mark: files the record under this group in the log store when
  // it is one of the store's group keys.
  std::string ox_group;
};

struct Record {
  std::string logger;     // full logger name ("root" for the root)
  int level = INFO;
  std::string message;    // the merged message
  double created = 0;     // seconds since the Unix epoch, with fraction
  std::string exc_text;   // exception text, empty when none
  std::string thread_name;
  std::string ox_group;   // Extra::ox_group, empty when none
};

// "2024-05-31 14:03:07,042 [INFO] orvantix.tags: message" in local time,
// followed by the exception text on the next line(s) when the record has one.
// Control characters of the logger name and the message are escaped (see
// escape_controls), so a value from outside (a login name, a device answer)
// can neither begin a line of its own nor drive the terminal; the exception
// text keeps its line breaks and tabs.
std::string format_line(const Record& record);

// The text with C0 control characters and DEL written as escapes: a line
// break becomes the two characters \n, a carriage return \r, a tab \t,
// any other one \xNN (lower-case hex). With keep_layout, line breaks and
// tabs stay as they are. A backslash of the text stays single. Text without
// controls comes back as it is.
std::string escape_controls(std::string_view text, bool keep_layout = false);

class Handler {
 public:
  virtual ~Handler() = default;
  // Called by the facility under this handler's lock.
  virtual void emit(const Record& record) = 0;
  // The facility's lock for this handler; readers of a handler's state
  // (the ring) take it too.
  std::mutex& lock() { return lock_; }
  int level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(int level) { level_.store(level, std::memory_order_relaxed); }

  // Takes the lock, calls emit() and reports a failure on standard error
  // ("--- Logging error ---"); never throws to the code that logged.
  void handle(const Record& record);

 private:
  std::mutex lock_;
  std::atomic<int> level_{NOTSET};
};

// The facility's report of a handler that failed: a diagnostic on standard
// error. Handlers that catch their own failures call it too.
void report_handler_error(const Record& record, std::string_view what);

// Writes formatted lines to standard error.
class ConsoleHandler : public Handler {
 public:
  void emit(const Record& record) override;
};

// Appends formatted lines (UTF-8) to a file and rotates it by size: before a
// line that would bring the file to max_bytes or more, the file becomes
// "<name>.1", older backups move up one number, "<name>.<backup_count>" is
// deleted, and a new file is begun. Opens the file at construction (throws
// std::system_error when it cannot).
class RotatingFileHandler : public Handler {
 public:
  RotatingFileHandler(std::filesystem::path path, std::uint64_t max_bytes, int backup_count);
  ~RotatingFileHandler() override;
  RotatingFileHandler(const RotatingFileHandler&) = delete;
  RotatingFileHandler& operator=(const RotatingFileHandler&) = delete;

  void emit(const Record& record) override;
  const std::filesystem::path& path() const { return path_; }

 private:
  void open();
  void rollover();

  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  int backup_count_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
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
  // Attaching a handler that is already attached does nothing.
  void add_handler(std::shared_ptr<Handler> handler);
  void remove_handler(const Handler* handler);
  void clear_handlers();
  std::vector<std::shared_ptr<Handler>> handlers() const;
  bool has_handler(const Handler* handler) const;

  // A filter sees the records logged on this logger itself (not those of its
  // children) before any handler; a record it refuses goes nowhere.
  using Filter = std::function<bool(const Record&)>;
  void add_filter(Filter filter);

  void log(int level, std::string message, std::string exc_text = {});
  void log(int level, std::string message, std::string exc_text, const Extra& extra);

  template <class... A>
  void debug(fmt::format_string<A...> f, A&&... a) { emit_fmt(DEBUG, nullptr, f, std::forward<A>(a)...); }
  template <class... A>
  void info(fmt::format_string<A...> f, A&&... a) { emit_fmt(INFO, nullptr, f, std::forward<A>(a)...); }
  template <class... A>
  void warning(fmt::format_string<A...> f, A&&... a) { emit_fmt(WARNING, nullptr, f, std::forward<A>(a)...); }
  template <class... A>
  void error(fmt::format_string<A...> f, A&&... a) { emit_fmt(ERROR, nullptr, f, std::forward<A>(a)...); }
  template <class... A>
  void critical(fmt::format_string<A...> f, A&&... a) { emit_fmt(CRITICAL, nullptr, f, std::forward<A>(a)...); }

  // The same with extra record fields (the log group mark of a device).
  template <class... A>
  void debug(const Extra& x, fmt::format_string<A...> f, A&&... a) { emit_fmt(DEBUG, &x, f, std::forward<A>(a)...); }
  template <class... A>
  void info(const Extra& x, fmt::format_string<A...> f, A&&... a) { emit_fmt(INFO, &x, f, std::forward<A>(a)...); }
  template <class... A>
  void warning(const Extra& x, fmt::format_string<A...> f, A&&... a) { emit_fmt(WARNING, &x, f, std::forward<A>(a)...); }
  template <class... A>
  void error(const Extra& x, fmt::format_string<A...> f, A&&... a) { emit_fmt(ERROR, &x, f, std::forward<A>(a)...); }

  // ERROR with the exception's text attached (the traceback of the record).
  template <class... A>
  void exception(const std::exception& e, fmt::format_string<A...> f, A&&... a) {
    if (enabled_for(ERROR)) log(ERROR, fmt::format(f, std::forward<A>(a)...), describe(e));
  }
  static std::string describe(const std::exception& e);

 private:
  template <class... A>
  void emit_fmt(int level, const Extra* x, fmt::format_string<A...> f, A&&... a) {
    if (!enabled_for(level)) return;
    if (x) {
      log(level, fmt::format(f, std::forward<A>(a)...), {}, *x);
    } else {
      log(level, fmt::format(f, std::forward<A>(a)...));
    }
  }
  void dispatch(Record& record);
  void call_handlers(const Record& record) const;

  using HandlerList = std::vector<std::shared_ptr<Handler>>;

  std::string name_;
  Logger* parent_;
  std::atomic<int> level_{NOTSET};
  // Copy on write: emitters take the current list with one reference count
  // and never hold the lock while handlers run.
  mutable std::mutex handlers_lock_;
  std::shared_ptr<const HandlerList> handlers_;
  std::atomic<bool> has_handlers_{false};
  std::shared_ptr<const std::vector<Filter>> filters_;
  std::atomic<bool> has_filters_{false};
};

// The named logger, created on first use and kept for the process's life.
// "" or "root" gives the root logger.
Logger& get(std::string_view name);
Logger& root();

// Names the calling thread in records (and for the OS, cut to 15 bytes).
void set_thread_name(std::string_view name);

// Text helpers for handlers that store or serve records as UTF-8.
// Invalid byte sequences become U+FFFD.
std::string utf8_repaired(std::string_view bytes);
// The first `max_chars` code points of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

}  // namespace ox::log
