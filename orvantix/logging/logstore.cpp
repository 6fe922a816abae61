#include "orvantix/logging/logstore.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <thread>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/base/text.hpp"

namespace ox::log::logstore {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t LOGGER_CUT = 200;
constexpr std::size_t MESSAGE_CUT = 20000;
constexpr std::int64_t MS_PER_DAY = 86400000;
constexpr double JOIN_TIMEOUT_S = 5.0;
constexpr int MAX_SIZE_ITERATIONS = 50;
constexpr double FILL_TARGET = 0.98;
constexpr int DEFAULT_LIMIT = 500;
constexpr int MAX_LIMIT = 5000;

const std::string_view TABLE_MESSAGE =
    "nome da tabela inválido: letras sem acento, números e _ (começando por letra ou _), até 60";

ox::log::Logger& log() { return ox::log::get("orvantix.logs"); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The writer path reports its own failures on standard output: logging them
// would queue records for the very store that cannot write.
void print_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// --- settings cleaning --------------------------------------------------------

// The integer value of a settings member, as the reference runtime's int():
// booleans are 0/1, reals are cut toward zero, a text holding a whole decimal
// number (sign and surrounding blanks allowed) is that number. Values beyond
// 64 bits saturate; the callers clamp anyway.
std::optional<std::int64_t> to_int(const Json& v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    if (d >= 9223372036854775807.0) return kMax;
    if (d <= -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    std::string s = ox::text::strip(v.get_ref<const std::string&>());
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    std::int64_t value = 0;
    bool saturated = false;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      int digit = s[i] - '0';
      if (!saturated && value > (kMax - digit) / 10) saturated = true;
      if (!saturated) value = value * 10 + digit;
    }
    if (saturated) return negative ? kMin : kMax;
    return negative ? -value : value;
  }
  return std::nullopt;
}

int clamp_int(std::int64_t v, int lo, int hi) {
  return static_cast<int>(std::clamp<std::int64_t>(v, lo, hi));
}

// A member as text: texts as they are, empty values as "", anything else in
// its JSON form (clients send texts).
std::string to_text(const Json* v) {
  if (v == nullptr || !ox::text::truthy(*v)) return "";
  if (v->is_string()) return v->get<std::string>();
  return v->dump(-1, ' ', false, Json::error_handler_t::replace);
}

const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The table name rule of the external copy: 1 to 60 ASCII letters, digits and
// "_", not beginning with a digit, blanks around it removed.
std::string check_table(std::string_view name) {
  std::string t = ox::text::strip(name);
  bool ok = !t.empty() && t.size() <= 60 && !(t[0] >= '0' && t[0] <= '9');
  for (char c : t) {
    bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) ok = false;
  }
  if (!ok) throw LogValueError(std::string(TABLE_MESSAGE));
  return t;
}

// One problem found while cleaning: thrown at once by a strict cleaning,
// collected by the lenient cleaning of a stored file.
struct Problems {
  bool strict = true;
  std::vector<std::string> found;
  void add(const std::string& message) {
    if (strict) throw LogValueError(message);
    found.push_back(message);
  }
};

// Cleans the document member by member. A lenient cleaning keeps every member
// that is sound and gives a failing member its default; when the external copy
// is enabled but its destination is invalid, the copy is disabled.
LogSettings clean(const Json& data, Problems& problems) {
  LogSettings out = DEFAULTS;
  const Json empty = Json::object();
  const Json* src = &data;
  if (!ox::text::truthy(data)) src = &empty;
  if (!src->is_object()) {
    problems.add("as configurações precisam ser um objeto JSON");
    return out;
  }
  const char* number_message = "dias e tamanho máximo precisam ser números inteiros";
  if (const Json* v = member(*src, "days")) {
    if (auto n = to_int(*v)) out.days = clamp_int(*n, 1, MAX_DAYS);
    else problems.add(number_message);
  }
  if (const Json* v = member(*src, "max_mb")) {
    if (auto n = to_int(*v)) out.max_mb = clamp_int(*n, 10, MAX_MB);
    else problems.add(number_message);
  }

  const Json* ext = member(*src, "external");
  if (ext == nullptr || !ox::text::truthy(*ext)) ext = &empty;
  if (!ext->is_object()) {
    problems.add("as configurações da cópia externa precisam ser um objeto JSON");
    return out;
  }
  ExternalSettings& e = out.external;
  // Settings words, not truthiness: "false" or "não" must not switch the copy on.
  if (const Json* v = member(*ext, "enabled")) e.enabled = ox::text::setting_bool(*v, false);
  e.connection = ox::text::strip(to_text(member(*ext, "connection")));
  if (const Json* v = member(*ext, "days")) {
    if (auto n = to_int(*v)) e.days = clamp_int(*n, 0, 10 * MAX_DAYS);
    else problems.add("dias da cópia externa precisam ser um número inteiro (0 = nunca apagar)");
  }
  const Json* table = member(*ext, "table");
  std::string name = (table == nullptr || !ox::text::truthy(*table))
                         ? std::string("ox_logs")
                         : ox::text::strip(to_text(table));
  if (e.enabled) {
    try {
      e.table = check_table(name);
      if (e.connection.empty()) throw LogValueError("escolha a conexão do banco externo");
      return out;
    } catch (const LogValueError& err) {
      problems.add(err.message());
      e.enabled = false;
    }
  }
  e.table = name.empty() ? std::string("ox_logs") : name;
  return out;
}

std::string settings_log_line(const LogSettings& s) {
  std::string suffix;
  if (s.external.enabled) {
    suffix = "; cópia no banco externo " + s.external.connection + " por " +
             (s.external.days != 0 ? fmt::format("{} dia(s)", s.external.days)
                                   : std::string("tempo indeterminado"));
  }
  return fmt::format("logs: guardar por {} dia(s) ou {} MB{}", s.days, s.max_mb, suffix);
}

// --- SQL helpers ----------------------------------------------------------------

void bind_values(SQLite::Statement& st, const WhereClause& w, int first = 1) {
  int i = first;
  for (const auto& v : w.values) {
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      st.bind(i++, static_cast<std::int64_t>(*n));
    } else {
      st.bind(i++, std::get<std::string>(v));
    }
  }
}

std::int64_t count_of(SQLite::Database& c, const WhereClause& w) {
  SQLite::Statement st(c, "SELECT COUNT(*) FROM logs" + w.sql);
  bind_values(st, w);
  st.executeStep();
  return st.getColumn(0).getInt64();
}

bool is_busy(const SQLite::Exception& e) {
  int code = e.getErrorCode() & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

}  // namespace

// --- constants and settings ----------------------------------------------------------

std::optional<int> level_number(std::string_view name) {
  for (const auto& l : LEVELS) {
    if (l.name == name) return l.number;
  }
  return std::nullopt;
}

std::string level_text(int number) {
  for (const auto& l : LEVELS) {
    if (l.number == number) return std::string(l.name);
  }
  return std::to_string(number);
}

LogValueError::LogValueError(std::string message) : Error("bad_value", std::move(message)) {}

Json to_json(const LogSettings& s) {
  Json ext = Json::object();
  ext["enabled"] = s.external.enabled;
  ext["connection"] = s.external.connection;
  ext["table"] = s.external.table;
  ext["days"] = s.external.days;
  Json out = Json::object();
  out["days"] = s.days;
  out["max_mb"] = s.max_mb;
  out["external"] = std::move(ext);
  return out;
}

LogSettings clean_settings(const Json& data) {
  Problems strict;
  return clean(data, strict);
}

// --- the store handler -----------------------------------------------------------

LogDbHandler::LogDbHandler(std::size_t maxsize) : maxsize_(maxsize) {}

QueuedRow LogDbHandler::row_of(const ox::log::Record& record) {
  QueuedRow row;
  row.t = static_cast<std::int64_t>(record.created * 1000.0);
  row.lv = record.level;
  // Stored and served as UTF-8 text: bytes that are not UTF-8 would make every
  // query that returns the record fail.
  row.logger = std::string(ox::log::utf8_prefix(ox::log::utf8_repaired(record.logger), LOGGER_CUT));
  std::string msg = record.message;
  if (!record.exc_text.empty()) {
    msg.push_back('\n');
    msg += record.exc_text;
  }
  msg = ox::log::utf8_repaired(msg);
  msg.resize(ox::log::utf8_prefix(msg, MESSAGE_CUT).size());
  row.msg = std::move(msg);
  if (!record.ox_group.empty() && is_group_key(record.ox_group)) row.grp = record.ox_group;
  return row;
}

void LogDbHandler::emit(const ox::log::Record& record) {
  if (!put_nowait(row_of(record))) dropped_.fetch_add(1, std::memory_order_relaxed);
}

bool LogDbHandler::put_nowait(QueuedRow row) {
  std::lock_guard g(q_lock_);
  if (q_.size() >= maxsize_) return false;
  q_.push_back(std::move(row));
  return true;
}

std::vector<QueuedRow> LogDbHandler::take(std::size_t max_rows) {
  std::deque<QueuedRow> taken;
  {
    std::lock_guard g(q_lock_);
    if (q_.size() <= max_rows) {
      taken.swap(q_);
    } else {
      auto end = q_.begin() + static_cast<std::ptrdiff_t>(max_rows);
      taken.assign(std::make_move_iterator(q_.begin()), std::make_move_iterator(end));
      q_.erase(q_.begin(), end);
    }
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::size_t LogDbHandler::put_back(std::vector<QueuedRow>&& rows) {
  std::lock_guard g(q_lock_);
  std::size_t room = maxsize_ > q_.size() ? maxsize_ - q_.size() : 0;
  std::size_t keep = std::min(room, rows.size());
  std::size_t skip = rows.size() - keep;
  q_.insert(q_.begin(), std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(skip)),
            std::make_move_iterator(rows.end()));
  return skip;
}

std::size_t LogDbHandler::qsize() const {
  std::lock_guard g(q_lock_);
  return q_.size();
}

namespace {

std::shared_ptr<LogDbHandler>& handler_instance() {
  // Created on first use and never destroyed: threads may log during exit.
  static auto* p = new std::shared_ptr<LogDbHandler>(std::make_shared<LogDbHandler>(50000));
  return *p;
}

}  // namespace

LogDbHandler& HANDLER = *handler_instance();

void attach_db_handler() { ox::log::root().add_handler(handler_instance()); }

// --- the store ---------------------------------------------------------------------

struct LogStore::Impl {
  fs::path folder;
  fs::path db_path;
  fs::path settings_file;
  fs::path buffer_dir;
  std::function<bool(std::string_view)> connection_exists;
  LogDbHandler* handler;
  std::function<double()> monotonic;
  int busy_timeout_ms;

  // Readers take the settings without a lock; a save publishes a new object.
  std::atomic<std::shared_ptr<const LogSettings>> settings;

  // Guards the connection, the prepared insert and the row count. Re-entrant:
  // flush() holds it while write() takes it again.
  std::recursive_mutex lock;
  std::unique_ptr<SQLite::Database> conn;
  std::unique_ptr<SQLite::Statement> insert;
  // Cached number of rows of `logs`, -1 while not counted. Written under
  // `lock`; read without it by the performance monitor.
  std::atomic<std::int64_t> count{-1};

  std::atomic<double> last_purge{0.0};
  std::atomic<double> last_ext_purge{-1e9};
  std::atomic<std::uint64_t> lost{0};

  // Saves are serialised so that two never write the temporary file at once.
  std::mutex save_lock;

  // The writer thread. `life_lock` orders start and stop; `stop_lock` guards
  // the two flags the thread and stop() wait on.
  std::mutex life_lock;
  std::thread thread;
  std::mutex stop_lock;
  std::condition_variable stop_cv;
  bool stop_flag = false;
  bool thread_done = true;

  SQLite::Database& db();
  void close_db();
  std::int64_t total(SQLite::Database& c);
  static std::int64_t used_bytes(SQLite::Database& c);
};

SQLite::Database& LogStore::Impl::db() {
  if (conn) return *conn;
  fs::create_directories(folder);
  std::error_code ec;
  bool existed = fs::exists(db_path, ec);
  auto c = std::make_unique<SQLite::Database>(
      db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX,
      busy_timeout_ms);
  // Incremental auto-vacuum can only be chosen before the first table exists.
  if (!existed) c->exec("PRAGMA auto_vacuum=INCREMENTAL");
  c->exec("PRAGMA journal_mode=WAL");
  c->exec("PRAGMA synchronous=NORMAL");
  c->exec(
      "CREATE TABLE IF NOT EXISTS logs (id INTEGER PRIMARY KEY AUTOINCREMENT, t INTEGER NOT NULL, "
      "lv INTEGER NOT NULL, logger TEXT NOT NULL, grp TEXT NOT NULL, msg TEXT NOT NULL)");
  c->exec("CREATE INDEX IF NOT EXISTS logs_t_lv_grp ON logs (t, lv, grp)");
  c->exec("DROP INDEX IF EXISTS logs_t");
  c->exec("CREATE INDEX IF NOT EXISTS logs_grp_t ON logs (grp, t)");
  auto st = std::make_unique<SQLite::Statement>(
      *c, "INSERT INTO logs (t, lv, logger, grp, msg) VALUES (?, ?, ?, ?, ?)");
  conn = std::move(c);
  insert = std::move(st);
  return *conn;
}

void LogStore::Impl::close_db() {
  insert.reset();  // a statement must be finalised before its connection closes
  conn.reset();
}

std::int64_t LogStore::Impl::total(SQLite::Database& c) {
  std::int64_t n = count.load();
  if (n < 0) {
    n = c.execAndGet("SELECT COUNT(*) FROM logs").getInt64();
    count.store(n);
  }
  return n;
}

std::int64_t LogStore::Impl::used_bytes(SQLite::Database& c) {
  std::int64_t pages = c.execAndGet("PRAGMA page_count").getInt64();
  std::int64_t page_size = c.execAndGet("PRAGMA page_size").getInt64();
  std::int64_t free_pages = c.execAndGet("PRAGMA freelist_count").getInt64();
  return (pages - free_pages) * page_size;
}

LogStore::LogStore(fs::path folder, fs::path settings_file, LogStoreOptions options)
    : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.folder = std::move(folder);
  m.db_path = m.folder / "logs.db";
  m.settings_file = std::move(settings_file);
  m.buffer_dir = options.buffer_dir.empty() ? m.folder / "vantbuffer" : options.buffer_dir;
  m.connection_exists = std::move(options.connection_exists);
  m.handler = options.handler ? options.handler : &HANDLER;
  m.monotonic = options.monotonic ? std::move(options.monotonic) : std::function<double()>(steady_seconds);
  m.busy_timeout_ms = options.busy_timeout_ms;
  m.settings.store(std::make_shared<const LogSettings>(DEFAULTS));

  // Reading the settings file. One bad member never costs the others: an
  // invalid external destination disables the copy but keeps the local
  // limits, which otherwise would fall back to 30 days and purge the logs the
  // user asked to keep.
  std::error_code ec;
  if (!fs::exists(m.settings_file, ec) && !ec) return;
  auto warn = [&](const std::string& why) {
    log().warning("logs: configuração inválida em {} ({}) – usando o padrão", m.settings_file.string(), why);
  };
  try {
    Json doc = ox::json::parse(ox::files::read_bytes(m.settings_file));
    Problems lenient{false, {}};
    LogSettings s = clean(doc, lenient);
    for (const auto& p : lenient.found) warn(p);
    m.settings.store(std::make_shared<const LogSettings>(std::move(s)));
  } catch (const std::exception& e) {
    warn(e.what());
  }
}

LogStore::~LogStore() {
  stop();
  std::lock_guard life(impl_->life_lock);
  if (impl_->thread.joinable()) impl_->thread.join();
}

const fs::path& LogStore::folder() const { return impl_->folder; }
const fs::path& LogStore::db_path() const { return impl_->db_path; }
const fs::path& LogStore::settings_file() const { return impl_->settings_file; }
const fs::path& LogStore::buffer_dir() const { return impl_->buffer_dir; }

std::shared_ptr<const LogSettings> LogStore::settings() const { return impl_->settings.load(); }

std::optional<std::int64_t> LogStore::cached_count() const {
  std::int64_t n = impl_->count.load();
  if (n < 0) return std::nullopt;
  return n;
}

std::uint64_t LogStore::lost() const { return impl_->lost.load(); }

LogSettings LogStore::save_settings(const Json& data) {
  Impl& m = *impl_;
  LogSettings s = clean_settings(data);
  if (s.external.enabled && m.connection_exists && !m.connection_exists(s.external.connection)) {
    throw LogValueError("conexão de banco não encontrada: " + s.external.connection);
  }
  {
    std::lock_guard save(m.save_lock);
    fs::path tmp = m.settings_file;
    tmp.replace_extension(".tmp");
    ox::json::DumpOptions layout;
    layout.final_newline = false;
    ox::files::WriteOptions where;
    where.tmp = tmp;
    ox::files::atomic_write_json(m.settings_file, to_json(s), layout, where);
    std::lock_guard g(m.lock);
    m.settings.store(std::make_shared<const LogSettings>(s));
  }
  m.last_purge.store(0.0);
  m.last_ext_purge.store(-1e9);
  log().info("{}", settings_log_line(s));
  return s;
}

std::vector<std::string> LogStore::connection_usage(std::string_view conn) const {
  auto s = settings();
  if (s->external.enabled && s->external.connection == conn) return {"Diagnóstico (cópia dos logs)"};
  return {};
}

void LogStore::connection_renamed(std::string_view old_name, std::string_view new_name) {
  auto s = settings();
  if (s->external.connection != old_name) return;
  LogSettings next = *s;
  next.external.connection = std::string(new_name);
  try {
    save_settings(to_json(next));
  } catch (const std::exception& e) {
    log().warning("logs: não atualizou a conexão renomeada ({})", e.what());
  }
}

// --- record path -----------------------------------------------------------------

std::int64_t LogStore::write(const std::vector<QueuedRow>& rows) {
  if (rows.empty()) return 0;
  Impl& m = *impl_;
  std::lock_guard g(m.lock);
  SQLite::Database& c = m.db();
  // A transaction left open by an earlier failure would refuse every BEGIN.
  if (sqlite3_get_autocommit(c.getHandle()) == 0) c.exec("ROLLBACK");
  c.exec("BEGIN");
  try {
    SQLite::Statement& ins = *m.insert;
    for (const auto& r : rows) {
      // Group keys are NUL-terminated: literals of the rule table or the
      // row's own string.
      const char* grp = r.grp.empty() ? group_of(r.logger).data() : r.grp.c_str();
      ins.reset();
      ins.bind(1, static_cast<std::int64_t>(r.t));
      ins.bind(2, r.lv);
      ins.bindNoCopy(3, r.logger);
      ins.bindNoCopy(4, grp);
      ins.bindNoCopy(5, r.msg);
      ins.exec();
    }
    ins.reset();
    c.exec("COMMIT");
  } catch (...) {
    m.insert->tryReset();
    try {
      c.exec("ROLLBACK");
    } catch (const SQLite::Exception&) {
      // The batch's own error is the one to report; a failed rollback means
      // the transaction had already ended.
    }
    throw;
  }
  auto n = static_cast<std::int64_t>(rows.size());
  if (m.count.load() >= 0) m.count.fetch_add(n);
  return n;
}

std::int64_t LogStore::flush() {
  Impl& m = *impl_;
  std::lock_guard g(m.lock);
  std::vector<QueuedRow> rows = m.handler->take(BATCH);
  if (rows.empty()) return 0;
  try {
    return write(rows);
  } catch (const std::exception& e) {
    std::size_t n = rows.size();
    print_line(fmt::format("logs: falha ao gravar {} mensagem(ns): {}", n, e.what()));
    const auto* sql = dynamic_cast<const SQLite::Exception*>(&e);
    if (sql != nullptr && is_busy(*sql)) {
      // Another connection holds the database: keep the batch for the next
      // tick, within the queue's bound.
      m.lost.fetch_add(m.handler->put_back(std::move(rows)));
    } else {
      m.lost.fetch_add(n);
    }
    return 0;
  }
}

void LogStore::start() {
  Impl& m = *impl_;
  std::lock_guard life(m.life_lock);
  {
    std::lock_guard s(m.stop_lock);
    if (m.thread.joinable() && !m.thread_done) return;
  }
  if (m.thread.joinable()) m.thread.join();  // a writer that ended after a late stop
  {
    std::lock_guard s(m.stop_lock);
    m.stop_flag = false;
    m.thread_done = false;
  }
  m.thread = std::thread([this] {
    Impl& w = *impl_;
    ox::log::set_thread_name("orvantix-logs");
    auto tick = std::chrono::duration<double>(FLUSH_S);
    while (true) {
      {
        std::unique_lock l(w.stop_lock);
        if (w.stop_cv.wait_for(l, tick, [&] { return w.stop_flag; })) break;
      }
      try {
        flush();
        double now = w.monotonic();
        if (now - w.last_purge.load() > PURGE_S) {
          w.last_purge.store(now);
          try {
            purge();
          } catch (const std::exception& e) {
            print_line(fmt::format("logs: falha na retenção: {}", e.what()));
          }
        }
      } catch (const std::exception& e) {
        print_line(fmt::format("logs: falha no gravador: {}", e.what()));
      }
    }
    {
      std::lock_guard l(w.stop_lock);
      w.thread_done = true;
    }
    w.stop_cv.notify_all();
  });
}

bool LogStore::running() const {
  std::lock_guard s(impl_->stop_lock);
  return !impl_->thread_done;
}

void LogStore::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard life(m.life_lock);
    std::unique_lock s(m.stop_lock);
    m.stop_flag = true;
    m.stop_cv.notify_all();
    if (m.thread.joinable()) {
      bool ended = m.stop_cv.wait_for(s, std::chrono::duration<double>(JOIN_TIMEOUT_S),
                                      [&] { return m.thread_done; });
      s.unlock();
      // A writer that is still busy is joined by a later start() or by the
      // destructor; it ends at its next wait.
      if (ended) m.thread.join();
    }
  }
  flush();
  std::lock_guard g(m.lock);
  m.close_db();
}

// --- retention ---------------------------------------------------------------------

std::int64_t LogStore::purge(std::int64_t now) {
  Impl& m = *impl_;
  if (now == 0) now = now_ms();
  auto s = settings();
  const double limit = static_cast<double>(s->max_mb) * 1024.0 * 1024.0;
  std::int64_t deleted = 0;
  std::lock_guard g(m.lock);
  SQLite::Database& c = m.db();
  bool counted = m.count.load() >= 0;

  {
    SQLite::Statement st(c, "DELETE FROM logs WHERE t < ?");
    st.bind(1, static_cast<std::int64_t>(now - static_cast<std::int64_t>(s->days) * MS_PER_DAY));
    deleted += st.exec();
  }
  // Deleted rows that the cached count already reflects (a count taken after
  // the deletion sees it).
  std::int64_t reflected = counted ? 0 : deleted;

  for (int i = 0; i < MAX_SIZE_ITERATIONS; ++i) {
    if (static_cast<double>(Impl::used_bytes(c)) <= FILL_TARGET * limit) break;
    std::int64_t rows = m.total(c) - (deleted - reflected);
    m.count.store(rows);
    reflected = deleted;
    if (rows <= 0) break;
    std::int64_t offset = std::max<std::int64_t>(1, rows / 10);
    SQLite::Statement pick(c, "SELECT id FROM logs ORDER BY id LIMIT 1 OFFSET ?");
    pick.bind(1, static_cast<std::int64_t>(offset));
    if (!pick.executeStep()) break;
    std::int64_t id = pick.getColumn(0).getInt64();
    SQLite::Statement del(c, "DELETE FROM logs WHERE id < ?");
    del.bind(1, static_cast<std::int64_t>(id));
    deleted += del.exec();
  }
  if (m.count.load() >= 0) m.count.fetch_sub(deleted - reflected);

  if (deleted > 0) {
    c.exec("PRAGMA incremental_vacuum");
    try {
      c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const SQLite::Exception&) {
      // A reader may hold the log; the next pass truncates it.
    }
  }
  return deleted;
}

std::int64_t LogStore::size_bytes() const {
  std::int64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st{};
    std::string p = impl_->db_path.string() + suffix;
    if (::stat(p.c_str(), &st) == 0) total += static_cast<std::int64_t>(st.st_size);
  }
  return total;
}

// --- read side ---------------------------------------------------------------------

WhereClause LogStore::where(const std::optional<std::int64_t>& start,
                            const std::optional<std::int64_t>& end,
                            const std::optional<std::vector<std::string>>& levels,
                            const std::optional<std::vector<std::string>>& groups,
                            std::string_view search, const std::optional<std::int64_t>& before_id,
                            const std::optional<std::int64_t>& after_id) {
  WhereClause w;
  std::vector<std::string> conds;
  auto in_list = [&](std::string_view column, std::size_t n) {
    std::string s = std::string(column) + " IN (";
    for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
    return s + ")";
  };
  if (start) {
    conds.emplace_back("t >= ?");
    w.values.emplace_back(*start);
  }
  if (end) {
    conds.emplace_back("t <= ?");
    w.values.emplace_back(*end);
  }
  if (levels) {
    std::vector<int> nums;
    for (const auto& name : *levels) {
      if (auto n = level_number(name)) nums.push_back(*n);
    }
    if (nums.empty()) {
      conds.emplace_back("0");
    } else {
      conds.push_back(in_list("lv", nums.size()));
      for (int n : nums) w.values.emplace_back(static_cast<std::int64_t>(n));
    }
  }
  if (groups) {
    std::vector<std::string> keys = expand_groups(*groups);
    if (keys.empty()) {
      conds.emplace_back("0");
    } else {
      conds.push_back(in_list("grp", keys.size()));
      for (auto& k : keys) w.values.emplace_back(std::move(k));
    }
  }
  if (!search.empty()) {
    std::string pattern = "%";
    for (char ch : search) {
      if (ch == '!' || ch == '%' || ch == '_') pattern.push_back('!');
      pattern.push_back(ch);
    }
    pattern.push_back('%');
    conds.emplace_back("(msg LIKE ? ESCAPE '!' OR logger LIKE ? ESCAPE '!')");
    w.values.emplace_back(pattern);
    w.values.emplace_back(std::move(pattern));
  }
  if (before_id && *before_id != 0) {
    conds.emplace_back("id < ?");
    w.values.emplace_back(*before_id);
  }
  if (after_id && *after_id != 0) {
    conds.emplace_back("id > ?");
    w.values.emplace_back(*after_id);
  }
  for (std::size_t i = 0; i < conds.size(); ++i) {
    w.sql += i == 0 ? " WHERE " : " AND ";
    w.sql += conds[i];
  }
  return w;
}

Json LogStore::query(const LogQuery& q) {
  Impl& m = *impl_;
  std::string search = ox::text::strip(q.search);
  if (ox::text::cut_chars(search, MAX_SEARCH_CHARS).size() < search.size())
    throw LogValueError(fmt::format("texto de busca longo demais (no máximo {} caracteres)", MAX_SEARCH_CHARS));
  flush();
  std::int64_t limit = q.limit.value_or(0);
  if (limit == 0) limit = DEFAULT_LIMIT;
  limit = std::clamp<std::int64_t>(limit, 1, MAX_LIMIT);

  Json out = Json::object();
  std::lock_guard g(m.lock);
  SQLite::Database& c = m.db();

  WhereClause w = where(q.start, q.end, q.levels, q.groups, search, q.before_id, q.after_id);
  SQLite::Statement st(c, "SELECT id, t, lv, logger, grp, msg FROM logs" + w.sql +
                              " ORDER BY id DESC LIMIT ?");
  bind_values(st, w);
  st.bind(static_cast<int>(w.values.size()) + 1, static_cast<std::int64_t>(limit + 1));
  Json records = Json::array();
  bool more = false;
  while (st.executeStep()) {
    if (static_cast<std::int64_t>(records.size()) == limit) {
      more = true;
      break;
    }
    Json r = Json::object();
    r["id"] = st.getColumn(0).getInt64();
    r["time"] = static_cast<double>(st.getColumn(1).getInt64()) / 1000.0;
    r["level"] = level_text(st.getColumn(2).getInt());
    r["logger"] = st.getColumn(3).getString();
    r["group"] = st.getColumn(4).getString();
    r["message"] = st.getColumn(5).getString();
    records.push_back(std::move(r));
  }
  out["more"] = more;
  out["records"] = std::move(records);
  out["last_id"] = c.execAndGet("SELECT COALESCE(MAX(id), 0) FROM logs").getInt64();
  if (!q.counts) return out;

  Json levels = Json::object();
  Json groups = Json::object();
  auto add = [](Json& obj, const std::string& key, std::int64_t n) {
    auto it = obj.find(key);
    if (it == obj.end()) obj[key] = n;
    else *it = it->get<std::int64_t>() + n;
  };
  std::int64_t total = 0;
  std::int64_t in_period = 0;
  if (search.empty()) {
    // One grouped statement over the time range; the four counts come from
    // its few rows.
    std::optional<std::vector<int>> want_levels;
    if (q.levels) {
      want_levels.emplace();
      for (const auto& name : *q.levels) {
        if (auto n = level_number(name)) want_levels->push_back(*n);
      }
    }
    std::optional<std::vector<std::string>> want_groups;
    if (q.groups) want_groups = expand_groups(*q.groups);
    WhereClause range = where(q.start, q.end, std::nullopt, std::nullopt, "");
    SQLite::Statement gs(c, "SELECT lv, grp, COUNT(*) FROM logs" + range.sql + " GROUP BY lv, grp");
    bind_values(gs, range);
    while (gs.executeStep()) {
      int lv = gs.getColumn(0).getInt();
      std::string grp = gs.getColumn(1).getString();
      std::int64_t n = gs.getColumn(2).getInt64();
      bool level_ok = !want_levels ||
                      std::find(want_levels->begin(), want_levels->end(), lv) != want_levels->end();
      bool group_ok = !want_groups ||
                      std::find(want_groups->begin(), want_groups->end(), grp) != want_groups->end();
      in_period += n;
      if (level_ok && group_ok) total += n;
      if (group_ok) add(levels, level_text(lv), n);
      if (level_ok) add(groups, grp, n);
    }
  } else {
    total = count_of(c, where(q.start, q.end, q.levels, q.groups, search));
    in_period = count_of(c, where(q.start, q.end, std::nullopt, std::nullopt, ""));
    WhereClause wl = where(q.start, q.end, std::nullopt, q.groups, search);
    SQLite::Statement ls(c, "SELECT lv, COUNT(*) FROM logs" + wl.sql + " GROUP BY lv");
    bind_values(ls, wl);
    while (ls.executeStep()) add(levels, level_text(ls.getColumn(0).getInt()), ls.getColumn(1).getInt64());
    WhereClause wg = where(q.start, q.end, q.levels, std::nullopt, search);
    SQLite::Statement gs(c, "SELECT grp, COUNT(*) FROM logs" + wg.sql + " GROUP BY grp");
    bind_values(gs, wg);
    while (gs.executeStep()) add(groups, gs.getColumn(0).getString(), gs.getColumn(1).getInt64());
  }
  out["total"] = total;
  out["in_period"] = in_period;
  out["levels"] = std::move(levels);
  out["groups"] = std::move(groups);
  return out;
}

Json LogStore::stats() {
  Impl& m = *impl_;
  flush();
  std::int64_t count = 0;
  std::optional<std::int64_t> first;
  std::int64_t today = 0;
  std::int64_t errors_today = 0;
  {
    std::lock_guard g(m.lock);
    SQLite::Database& c = m.db();
    count = m.total(c);
    SQLite::Column minimum = c.execAndGet("SELECT MIN(t) FROM logs");
    if (!minimum.isNull()) first = minimum.getInt64();
    std::time_t now_s = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now_s, &tm);
    tm.tm_hour = 0;
    tm.tm_min = 0;
    tm.tm_sec = 0;
    tm.tm_isdst = -1;  // the system decides whether midnight was in summer time
    std::int64_t day_start = static_cast<std::int64_t>(std::mktime(&tm)) * 1000;
    SQLite::Statement st(c, "SELECT COUNT(*), SUM(CASE WHEN lv >= 40 THEN 1 ELSE 0 END) FROM logs WHERE t >= ?");
    st.bind(1, static_cast<std::int64_t>(day_start));
    st.executeStep();
    today = st.getColumn(0).getInt64();
    errors_today = st.getColumn(1).isNull() ? 0 : st.getColumn(1).getInt64();
  }
  auto s = settings();
  std::int64_t now = now_ms();
  Json out = Json::object();
  out["days"] = s->days;
  out["max_mb"] = s->max_mb;
  out["bytes"] = size_bytes();
  out["count"] = count;
  if (first) {
    out["first"] = static_cast<double>(*first) / 1000.0;
    out["days_stored"] =
        ox::text::round_half_even(static_cast<double>(now - *first) / static_cast<double>(MS_PER_DAY), 1);
  } else {
    out["first"] = nullptr;
    out["days_stored"] = 0;
  }
  out["today"] = today;
  out["errors_today"] = errors_today;
  out["file"] = m.db_path.string();
  out["dropped"] = m.handler->dropped();
  out["level"] = ox::log::level_name(ox::log::root().level());
  out["external"] = nullptr;
  out["lost"] = m.lost.load();
  return out;
}

std::int64_t LogStore::clear() {
  Impl& m = *impl_;
  std::int64_t removed = 0;
  {
    std::lock_guard g(m.lock);
    SQLite::Database& c = m.db();
    removed = c.exec("DELETE FROM logs");
    m.count.store(0);
    c.exec("PRAGMA incremental_vacuum");
    try {
      c.exec("VACUUM");
    } catch (const SQLite::Exception&) {
      // The rows are gone either way; a full vacuum only compacts the file.
    }
  }
  log().warning("logs: {} mensagem(ns) apagada(s) pelo usuário", removed);
  return removed;
}

}  // namespace ox::log::logstore
