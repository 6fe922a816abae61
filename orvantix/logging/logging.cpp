#include "orvantix/logging/logging.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cxxabi.h>
#include <map>
#include <system_error>
#include <typeinfo>

#include "orvantix/base/error.hpp"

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

// The local time stamp of one second, kept per thread: most records of a
// thread fall in the same second as the one before.
struct StampCache {
  std::time_t secs = -1;
  char text[32] = {};
};

const char* local_stamp(std::time_t secs) {
  thread_local StampCache cache;
  if (cache.secs != secs) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    std::strftime(cache.text, sizeof cache.text, "%Y-%m-%d %H:%M:%S", &tm);
    cache.secs = secs;
  }
  return cache.text;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n;
  char32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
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

int check_level(std::string_view name) {
  int level = level_from_name(name);
  if (level < 0) throw Error("bad_value", fmt::format("Unknown level: '{}'", name));
  return level;
}

namespace {

bool is_log_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string escape_controls(std::string_view text, bool keep_layout) {
  auto escaped = [keep_layout](unsigned char c) {
    return is_log_control(c) && !(keep_layout && (c == '\n' || c == '\t'));
  };
  std::size_t first = 0;
  while (first < text.size() && !escaped(static_cast<unsigned char>(text[first]))) ++first;
  if (first == text.size()) return std::string(text);
  std::string out(text.substr(0, first));
  out.reserve(text.size() + 8);
  static constexpr char HEX[] = "0123456789abcdef";
  for (std::size_t i = first; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!escaped(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
  }
  return out;
}

std::string format_line(const Record& r) {
  auto secs = static_cast<std::time_t>(r.created);
  int millis = static_cast<int>((r.created - static_cast<double>(secs)) * 1000.0);
  if (millis < 0) millis = 0;
  if (millis > 999) millis = 999;
  std::string line = fmt::format("{},{:03d} [{}] {}: {}", local_stamp(secs), millis,
                                 level_name(r.level), escape_controls(r.logger), escape_controls(r.message));
  if (!r.exc_text.empty()) {
    line.push_back('\n');
    line += escape_controls(r.exc_text, true);
    if (line.back() == '\n') line.pop_back();
  }
  return line;
}

void report_handler_error(const Record& record, std::string_view what) {
  std::string text = fmt::format("--- Logging error ---\n{}\nLogger: {}, Message: {}\n", what,
                                 escape_controls(record.logger), escape_controls(record.message));
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void Handler::handle(const Record& record) {
  std::lock_guard g(lock_);
  try {
    emit(record);
  } catch (const std::exception& e) {
    report_handler_error(record, Logger::describe(e));
  } catch (...) {
    report_handler_error(record, "unknown exception");
  }
}

void ConsoleHandler::emit(const Record& record) {
  std::string line = format_line(record);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// --- rotating file --------------------------------------------------------------

RotatingFileHandler::RotatingFileHandler(std::filesystem::path path, std::uint64_t max_bytes,
                                         int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  open();
}

RotatingFileHandler::~RotatingFileHandler() {
  if (file_) std::fclose(file_);
}

void RotatingFileHandler::open() {
  std::FILE* f = std::fopen(path_.c_str(), "ab");
  if (!f) {
    throw std::system_error(errno, std::generic_category(), "cannot open " + path_.string());
  }
  struct stat st{};
  size_ = (::fstat(fileno(f), &st) == 0) ? static_cast<std::uint64_t>(st.st_size) : 0;
  file_ = f;
}

void RotatingFileHandler::rollover() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  namespace fs = std::filesystem;
  auto numbered = [&](int i) { return fs::path(path_.string() + "." + std::to_string(i)); };
  std::error_code ec;
  for (int i = backup_count_ - 1; i >= 1; --i) {
    fs::path src = numbered(i);
    if (fs::exists(src, ec)) {
      fs::path dst = numbered(i + 1);
      fs::remove(dst, ec);
      fs::rename(src, dst);
    }
  }
  if (backup_count_ > 0) {
    fs::path first = numbered(1);
    fs::remove(first, ec);
    if (fs::exists(path_, ec)) fs::rename(path_, first);
  } else {
    fs::remove(path_, ec);
  }
  open();
}

void RotatingFileHandler::emit(const Record& record) {
  std::string line = format_line(record);
  line.push_back('\n');
  if (!file_) open();  // a failed reopen after a rollover is tried again
  // An empty file is never rotated: a single line longer than the limit would
  // only push a good backup out for an empty one.
  if (max_bytes_ > 0 && size_ > 0 && size_ + line.size() >= max_bytes_) rollover();
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + path_.string());
  }
  size_ += line.size();
}

// --- loggers -------------------------------------------------------------------

Logger::Logger(std::string name, Logger* parent)
    : name_(std::move(name)),
      parent_(parent),
      handlers_(std::make_shared<const HandlerList>()),
      filters_(std::make_shared<const std::vector<Filter>>()) {}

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
  for (const auto& h : *handlers_) {
    if (h == handler) return;
  }
  auto next = std::make_shared<HandlerList>(*handlers_);
  next->push_back(std::move(handler));
  handlers_ = std::move(next);
  has_handlers_.store(true);
}

void Logger::remove_handler(const Handler* handler) {
  std::lock_guard g(handlers_lock_);
  auto next = std::make_shared<HandlerList>(*handlers_);
  std::erase_if(*next, [&](const auto& h) { return h.get() == handler; });
  has_handlers_.store(!next->empty());
  handlers_ = std::move(next);
}

void Logger::clear_handlers() {
  std::lock_guard g(handlers_lock_);
  handlers_ = std::make_shared<const HandlerList>();
  has_handlers_.store(false);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
  std::lock_guard g(handlers_lock_);
  return *handlers_;
}

bool Logger::has_handler(const Handler* handler) const {
  std::lock_guard g(handlers_lock_);
  for (const auto& h : *handlers_) {
    if (h.get() == handler) return true;
  }
  return false;
}

void Logger::add_filter(Filter filter) {
  std::lock_guard g(handlers_lock_);
  auto next = std::make_shared<std::vector<Filter>>(*filters_);
  next->push_back(std::move(filter));
  filters_ = std::move(next);
  has_filters_.store(true);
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
  dispatch(r);
}

void Logger::log(int level, std::string message, std::string exc_text, const Extra& extra) {
  if (!enabled_for(level)) return;
  Record r;
  r.logger = name_;
  r.level = level;
  r.message = std::move(message);
  r.exc_text = std::move(exc_text);
  r.ox_group = extra.ox_group;
  dispatch(r);
}

void Logger::dispatch(Record& r) {
  r.created = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  r.thread_name = t_thread_name;
  if (has_filters_.load(std::memory_order_relaxed)) {
    std::shared_ptr<const std::vector<Filter>> filters;
    {
      std::lock_guard g(handlers_lock_);
      filters = filters_;
    }
    for (const auto& f : *filters) {
      if (!f(r)) return;
    }
  }
  for (const Logger* l = this; l != nullptr; l = l->parent_) l->call_handlers(r);
}

void Logger::call_handlers(const Record& record) const {
  if (!has_handlers_.load(std::memory_order_relaxed)) return;
  std::shared_ptr<const HandlerList> list;
  {
    std::lock_guard g(handlers_lock_);
    list = handlers_;
  }
  for (const auto& h : *list) {
    if (h->level() != NOTSET && record.level < h->level()) continue;
    h->handle(record);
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

// --- text helpers --------------------------------------------------------------

std::string utf8_repaired(std::string_view s) {
  std::size_t i = 0;
  // Fast path: most messages are valid; copy them as they are.
  while (i < s.size()) {
    std::size_t n = utf8_seq_len(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return std::string(s);
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    std::size_t n = utf8_seq_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  if (text.size() <= max_chars) return text;  // never more code points than bytes
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < max_chars) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i = std::min(text.size(), i + n);
    ++chars;
  }
  return text.substr(0, i);
}

}  // namespace ox::log
