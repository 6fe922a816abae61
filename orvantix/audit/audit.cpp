#include "orvantix/audit/audit.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/base/text.hpp"

namespace ox::audit {

namespace fs = std::filesystem;

namespace {

ox::log::Logger& log() { return ox::log::get("orvantix.audit"); }

constexpr std::size_t CUT_USER = 64;
constexpr std::size_t CUT_NAME = 120;
constexpr std::size_t CUT_STATION = 64;
constexpr std::size_t CUT_CLIENT = 16;
constexpr std::size_t CUT_TARGET = 500;
constexpr std::size_t CUT_DETAIL = 2000;
constexpr std::size_t CUT_BY = 64;
constexpr std::size_t CUT_JSON = 2000;

constexpr double PURGE_EVERY_S = 3600.0;
constexpr int BUSY_TIMEOUT_MS = 10000;
// Rows deleted per transaction of the age purge, so that one purge after a
// cut of the retention never builds one huge transaction.
constexpr int PURGE_BATCH = 10000;
constexpr auto LOOP = std::chrono::seconds(1);

const char* const SCHEMA_TABLE =
    "CREATE TABLE IF NOT EXISTS events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "t INTEGER NOT NULL, "
    "kind TEXT NOT NULL, "
    "user TEXT NOT NULL DEFAULT '', "
    "name TEXT NOT NULL DEFAULT '', "
    "station TEXT NOT NULL DEFAULT '', "
    "client TEXT NOT NULL DEFAULT '', "
    "target TEXT NOT NULL DEFAULT '', "
    "before TEXT, "
    "after TEXT, "
    "detail TEXT NOT NULL DEFAULT '', "
    "by TEXT NOT NULL DEFAULT '')";
const char* const SCHEMA_INDEX_T = "CREATE INDEX IF NOT EXISTS ix_events_t ON events (t)";
const char* const SCHEMA_INDEX_USER = "CREATE INDEX IF NOT EXISTS ix_events_user ON events (user, t)";
const char* const INSERT_SQL =
    "INSERT INTO events (t, kind, user, name, station, client, target, before, after, detail, by) "
    "VALUES (?,?,?,?,?,?,?,?,?,?,?)";

// Valid UTF-8 (bad bytes become U+FFFD, so every stored text can be served
// as JSON), cut to its first `limit` characters.
std::string clean_cut(std::string_view s, std::size_t limit) {
  std::string out;
  out.reserve(std::min(s.size(), limit * 4));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size() && chars < limit;) {
    char32_t cp = 0;
    std::size_t n = ox::text::decode_utf8(s, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
    ++chars;
  }
  return out;
}

// Only the character cut (the text is valid UTF-8 already).
std::string cut_chars(std::string s, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == limit) {
        s.resize(i);
        return s;
      }
      ++chars;
    }
  }
  return s;
}

// A JSON value that may hold texts with bad UTF-8, made writable.
Json clean_json(const Json& v) {
  if (v.is_string()) return Json(clean_cut(v.get_ref<const std::string&>(), std::string::npos));
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& x : v) out.push_back(clean_json(x));
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, x] : v.items()) out[clean_cut(k, std::string::npos)] = clean_json(x);
    return out;
  }
  return v;
}

// One row as stored, in column order after the id.
struct Row {
  std::int64_t t = 0;
  std::string kind;
  std::string user, name, station, client, target;
  std::optional<std::string> before, after;
  std::string detail, by;
};

Row build_row(Event&& e, std::int64_t now) {
  if (e.kind.empty()) throw Error("bad_value", "evento sem tipo");
  Row r;
  r.t = e.t != 0 ? e.t : now;
  r.kind = std::move(e.kind);
  r.user = clean_cut(e.user, CUT_USER);
  r.name = clean_cut(e.name, CUT_NAME);
  r.station = clean_cut(e.station, CUT_STATION);
  r.client = clean_cut(e.client, CUT_CLIENT);
  r.target = clean_cut(e.target, CUT_TARGET);
  r.before = to_stored_json(e.before);
  r.after = to_stored_json(e.after);
  r.detail = clean_cut(e.detail, CUT_DETAIL);
  r.by = clean_cut(e.by, CUT_BY);
  return r;
}

void bind_text_or_null(SQLite::Statement& st, int i, const std::optional<std::string>& v) {
  if (v) {
    st.bind(i, *v);
  } else {
    st.bind(i);
  }
}

void insert_row(SQLite::Statement& ins, const Row& r) {
  // tryReset: a statement whose last run failed reports that failure again
  // on reset, which must not fail this row.
  ins.tryReset();
  ins.clearBindings();
  ins.bind(1, static_cast<std::int64_t>(r.t));
  ins.bind(2, r.kind);
  ins.bind(3, r.user);
  ins.bind(4, r.name);
  ins.bind(5, r.station);
  ins.bind(6, r.client);
  ins.bind(7, r.target);
  bind_text_or_null(ins, 8, r.before);
  bind_text_or_null(ins, 9, r.after);
  ins.bind(10, r.detail);
  ins.bind(11, r.by);
  ins.exec();
}

std::optional<std::string> column_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// Whole number of a settings value the way the reference runtime's int()
// reads it: integers, reals cut toward zero, booleans, texts spelling an
// integer (blanks around and underscores between digits allowed).
std::optional<std::int64_t> whole_number(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return INT64_MAX;
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    std::string s = ox::text::strip(v.get_ref<const std::string&>());
    std::size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= s.size()) return std::nullopt;
    std::int64_t n = 0;
    bool last_digit = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '_' && last_digit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
        last_digit = false;
        continue;
      }
      if (c < '0' || c > '9') return std::nullopt;
      if (n > (INT64_MAX - 9) / 10) {
        n = INT64_MAX;
      } else {
        n = n * 10 + (c - '0');
      }
      last_digit = true;
    }
    return neg ? -n : n;
  }
  return std::nullopt;
}

std::string check_table_name(std::string_view name) {
  std::string t = ox::text::strip(name);
  bool ok = !t.empty() && t.size() <= 60;
  for (std::size_t i = 0; ok && i < t.size(); ++i) {
    char c = t[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    ok = i == 0 ? letter : (letter || digit);
  }
  if (!ok) {
    throw AuditValueError(
        "nome da tabela inválido: letras sem acento, números e _ (começando por letra ou _), até 60");
  }
  return t;
}

std::string text_form(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return ox::json::dump_compact(v, true);
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// --- constants --------------------------------------------------------------------------

std::string_view kind_label(std::string_view kind) {
  for (const auto& k : KINDS) {
    if (k.id == kind) return k.label;
  }
  return kind;
}

bool is_kind(std::string_view kind) {
  for (const auto& k : KINDS) {
    if (k.id == kind) return true;
  }
  return false;
}

// --- MaybeJson ----------------------------------------------------------------------------

MaybeJson::MaybeJson() noexcept = default;
MaybeJson::MaybeJson(std::nullopt_t) noexcept {}
MaybeJson::MaybeJson(const Json& value) {
  if (!value.is_null()) value_ = std::make_unique<Json>(value);
}
MaybeJson::MaybeJson(Json&& value) {
  if (!value.is_null()) value_ = std::make_unique<Json>(std::move(value));
}
MaybeJson::MaybeJson(const MaybeJson& other) {
  if (other.value_) value_ = std::make_unique<Json>(*other.value_);
}
MaybeJson::MaybeJson(MaybeJson&& other) noexcept = default;
MaybeJson& MaybeJson::operator=(const MaybeJson& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
  return *this;
}
MaybeJson& MaybeJson::operator=(MaybeJson&& other) noexcept = default;
MaybeJson::~MaybeJson() = default;

// --- values -----------------------------------------------------------------------------

Event event_from_json(const Json& map) {
  if (!map.is_object()) throw Error("bad_value", "evento inválido");
  auto kind = map.find("kind");
  if (kind == map.end() || !kind->is_string()) throw Error("bad_value", "evento sem tipo");
  Event e;
  e.kind = kind->get<std::string>();
  auto text = [&](const char* key) -> std::string {
    auto it = map.find(key);
    return it == map.end() ? std::string() : text_form(*it);
  };
  e.user = text("user");
  e.name = text("name");
  e.station = text("station");
  e.client = text("client");
  e.target = text("target");
  e.detail = text("detail");
  e.by = text("by");
  if (auto it = map.find("before"); it != map.end()) e.before = *it;
  if (auto it = map.find("after"); it != map.end()) e.after = *it;
  if (auto it = map.find("t"); it != map.end() && !it->is_null()) {
    auto t = whole_number(*it);
    if (!t) throw Error("bad_value", "hora do evento inválida");
    e.t = *t;
  }
  return e;
}

std::optional<std::string> to_stored_json(const MaybeJson& value) {
  if (!value) return std::nullopt;
  std::string text;
  try {
    text = ox::json::dump_compact(*value, true);
  } catch (const std::exception&) {
    // Texts that are not valid UTF-8 cannot be written as they are.
    text = ox::json::dump_compact(clean_json(*value), true);
  }
  return cut_chars(std::move(text), CUT_JSON);
}

Json from_stored_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  try {
    return ox::json::parse(*text);
  } catch (const std::exception&) {
    return Json(*text);
  }
}

// --- settings -----------------------------------------------------------------------------

AuditValueError::AuditValueError(std::string message) : Error("bad_value", std::move(message)) {}

ExternalSettings clean_external(const Json& ext) {
  static const Json empty = Json::object();
  const Json& in = ext.is_null() ? empty : ext;
  if (!in.is_object()) throw AuditValueError("configuração da cópia externa inválida");
  ExternalSettings out;
  auto get = [&](const char* key) -> const Json* {
    auto it = in.find(key);
    return it == in.end() ? nullptr : &*it;
  };
  if (const Json* v = get("enabled")) out.enabled = ox::text::setting_bool(*v, false);
  if (const Json* v = get("connection")) out.connection = ox::text::strip(text_form(*v));
  if (const Json* v = get("days"); v != nullptr && ox::text::truthy(*v)) {
    auto d = whole_number(*v);
    if (!d) throw AuditValueError("dias da cópia externa precisam ser um número inteiro (0 = nunca apagar)");
    out.days = static_cast<int>(std::clamp<std::int64_t>(*d, 0, MAX_EXT_DAYS));
  }
  std::string table(EXT_DEFAULT_TABLE);
  if (const Json* v = get("table"); v != nullptr && ox::text::truthy(*v)) table = ox::text::strip(text_form(*v));
  if (out.enabled) {
    out.table = check_table_name(table);
    if (out.connection.empty()) throw AuditValueError("escolha a conexão do banco externo");
  } else {
    out.table = table.empty() ? std::string(EXT_DEFAULT_TABLE) : table;
  }
  return out;
}

Json to_json(const ExternalSettings& e) {
  Json j = Json::object();
  j["enabled"] = e.enabled;
  j["connection"] = e.connection;
  j["table"] = e.table;
  j["days"] = e.days;
  return j;
}

Json to_json(const AuditSettings& s) {
  Json j = Json::object();
  j["days"] = s.days;
  j["external"] = to_json(s.external);
  return j;
}

std::int64_t Clock::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --- the store ----------------------------------------------------------------------------

struct AuditStore::Impl {
  fs::path folder;
  fs::path db_path;
  std::optional<fs::path> settings_file;
  ConnectionLookup databases;
  fs::path buffer_dir;
  std::shared_ptr<const Clock> clock;

  mutable std::mutex settings_lock;
  AuditSettings settings;

  // Queue of batches waiting for the writer. One batch is one transaction.
  std::mutex q_lock;
  std::condition_variable q_cv;     // new work or stop, for the worker
  std::condition_variable done_cv;  // progress, for flush()
  std::deque<std::pair<std::uint64_t, std::vector<Row>>> queue;
  std::size_t queued_rows = 0;
  std::uint64_t next_seq = 0;  // sequence number of the last batch queued
  std::uint64_t done_seq = 0;  // every batch up to this one is stored or dropped
  bool stop_flag = false;
  bool worker_alive = false;
  bool drop_logged = false;
  std::thread thread;

  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> written{0};

  // The writing connection; used by whoever holds write_lock (the worker, or
  // a caller that stores the queue while no worker runs).
  std::mutex write_lock;
  std::unique_ptr<SQLite::Database> wdb;
  std::unique_ptr<SQLite::Statement> insert;
  std::atomic<double> last_purge{0.0};

  // The reading connection (WAL lets it read while the writer writes).
  std::mutex read_lock;
  std::unique_ptr<SQLite::Database> rdb;

  std::int64_t now_ms() const { return clock->now_ms(); }

  SQLite::Database& writer();
  SQLite::Database& reader();
  void close_writer();
  void enqueue(std::vector<Row>&& rows);
  bool drain();  // stores every queued batch; caller holds write_lock
  void write_batches(std::vector<std::pair<std::uint64_t, std::vector<Row>>>& batches);
  bool write_one(const std::vector<Row>& rows);
  void purge(bool force);
  void load_settings();
  void worker();
};

SQLite::Database& AuditStore::Impl::writer() {
  if (wdb) return *wdb;
  fs::create_directories(folder);
  auto c = std::make_unique<SQLite::Database>(
      db_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX, BUSY_TIMEOUT_MS);
  c->exec("PRAGMA journal_mode=WAL");
  // Each commit is durable once the write-ahead log is checkpointed; a power
  // cut can lose at most the last commits, never corrupt the file.
  c->exec("PRAGMA synchronous=NORMAL");
  c->exec(SCHEMA_TABLE);
  c->exec(SCHEMA_INDEX_T);
  c->exec(SCHEMA_INDEX_USER);
  auto st = std::make_unique<SQLite::Statement>(*c, INSERT_SQL);
  wdb = std::move(c);
  insert = std::move(st);
  return *wdb;
}

void AuditStore::Impl::close_writer() {
  insert.reset();  // finalised before its connection closes
  wdb.reset();
}

SQLite::Database& AuditStore::Impl::reader() {
  if (rdb) return *rdb;
  {
    // The writer creates the file and its schema.
    std::lock_guard w(write_lock);
    writer();
  }
  rdb = std::make_unique<SQLite::Database>(db_path.string(), SQLite::OPEN_READONLY | SQLite::OPEN_FULLMUTEX,
                                           BUSY_TIMEOUT_MS);
  return *rdb;
}

void AuditStore::Impl::enqueue(std::vector<Row>&& rows) {
  std::size_t n = rows.size();
  {
    std::lock_guard l(q_lock);
    if (queued_rows + n > MAX_QUEUE) {
      dropped += n;
      if (!drop_logged) {
        drop_logged = true;
        log().error("auditoria: fila cheia, {} evento(s) descartado(s)", n);
      }
      return;
    }
    drop_logged = false;
    queued_rows += n;
    queue.emplace_back(++next_seq, std::move(rows));
  }
  q_cv.notify_one();
}

bool AuditStore::Impl::write_one(const std::vector<Row>& rows) {
  SQLite::Database& c = writer();
  // A failed batch is rolled back, never left open to be committed by the
  // next write.
  SQLite::Transaction tx(c);
  for (const Row& r : rows) insert_row(*insert, r);
  tx.commit();
  return true;
}

void AuditStore::Impl::write_batches(std::vector<std::pair<std::uint64_t, std::vector<Row>>>& batches) {
  if (batches.empty()) return;
  bool any = false;
  // All batches in one transaction; when that fails, each batch alone, so a
  // bad batch loses only itself.
  if (batches.size() > 1) {
    try {
      SQLite::Database& c = writer();
      SQLite::Transaction tx(c);
      std::size_t n = 0;
      for (const auto& b : batches) {
        for (const Row& r : b.second) insert_row(*insert, r);
        n += b.second.size();
      }
      tx.commit();
      written += n;
      batches.clear();
      any = true;
    } catch (const std::exception&) {
      // Stored batch by batch below.
    }
  }
  for (const auto& b : batches) {
    try {
      write_one(b.second);
      written += b.second.size();
      any = true;
    } catch (const std::exception& e) {
      dropped += b.second.size();
      if (b.second.size() == 1) {
        log().exception(e, "auditoria: não foi possível gravar o evento {}", b.second.front().kind);
      } else {
        log().exception(e, "auditoria: não foi possível gravar {} evento(s)", b.second.size());
      }
      // A connection that failed to open or broke is opened again next time.
      try {
        if (wdb) wdb->exec("SELECT 1");
      } catch (const std::exception&) {
        close_writer();
      }
    }
  }
  batches.clear();
  if (any) purge(false);
}

bool AuditStore::Impl::drain() {
  bool any = false;
  while (true) {
    std::vector<std::pair<std::uint64_t, std::vector<Row>>> batches;
    std::uint64_t last = 0;
    {
      std::lock_guard l(q_lock);
      if (queue.empty()) break;
      // A bounded slice per transaction.
      std::size_t rows = 0;
      while (!queue.empty() && rows < 5000) {
        rows += queue.front().second.size();
        queued_rows -= queue.front().second.size();
        last = queue.front().first;
        batches.push_back(std::move(queue.front()));
        queue.pop_front();
      }
    }
    write_batches(batches);
    any = true;
    {
      std::lock_guard l(q_lock);
      done_seq = std::max(done_seq, last);
    }
    done_cv.notify_all();
  }
  return any;
}

void AuditStore::Impl::purge(bool force) {
  double now = wall_seconds();
  if (!force && now - last_purge.load() < PURGE_EVERY_S) return;
  last_purge.store(now);
  int days;
  {
    std::lock_guard l(settings_lock);
    days = settings.days;
  }
  std::int64_t limit = now_ms() - static_cast<std::int64_t>(days) * 86400000;
  try {
    SQLite::Database& c = writer();
    std::int64_t total = 0;
    while (true) {
      SQLite::Statement del(c, "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE t < ? LIMIT ?)");
      del.bind(1, static_cast<std::int64_t>(limit));
      del.bind(2, PURGE_BATCH);
      SQLite::Transaction tx(c);
      int n = del.exec();
      tx.commit();
      total += n;
      if (n < PURGE_BATCH) break;
    }
    if (total > 0) log().info("auditoria: {} evento(s) com mais de {} dias apagados", total, days);
  } catch (const std::exception& e) {
    log().exception(e, "auditoria: falha ao apagar os eventos antigos");
  }
}

void AuditStore::Impl::load_settings() {
  if (!settings_file) return;
  std::error_code ec;
  if (!fs::exists(*settings_file, ec)) return;
  AuditSettings s;
  Json data;
  try {
    data = ox::json::parse(ox::files::read_bytes(*settings_file));
    if (!data.is_object()) throw Error("bad_value", "not an object");
    std::optional<std::int64_t> days = DEFAULT_DAYS;
    if (auto it = data.find("days"); it != data.end() && ox::text::truthy(*it)) {
      days = whole_number(*it);
      if (!days) throw Error("bad_value", "days");
      if (*days == 0) days = DEFAULT_DAYS;
    }
    s.days = static_cast<int>(std::clamp<std::int64_t>(*days, 1, MAX_DAYS));
  } catch (const std::exception&) {
    log().warning("data/audit.json ilegível: usando o padrão");
    return;
  }
  try {
    auto it = data.find("external");
    s.external = clean_external(it == data.end() ? Json() : *it);
  } catch (const AuditValueError& e) {
    log().warning("data/audit.json: cópia externa inválida ({}) – desligada", e.message());
    s.external = ExternalSettings{};
  }
  settings = s;
}

void AuditStore::Impl::worker() {
  ox::log::set_thread_name("orvantix-audit");
  while (true) {
    {
      std::unique_lock l(q_lock);
      q_cv.wait_for(l, LOOP, [&] { return stop_flag || !queue.empty(); });
      if (stop_flag && queue.empty()) break;
    }
    try {
      std::lock_guard w(write_lock);
      drain();
    } catch (const std::exception& e) {
      log().exception(e, "auditoria: falha no gravador");
    }
  }
  {
    std::lock_guard l(q_lock);
    worker_alive = false;
  }
  done_cv.notify_all();
}

// --- public ---------------------------------------------------------------------------------

AuditStore::AuditStore(fs::path folder, std::optional<fs::path> settings_file, ConnectionLookup databases,
                       std::optional<fs::path> buffer_dir, std::shared_ptr<const Clock> clock)
    : impl_(std::make_shared<Impl>()) {
  Impl& m = *impl_;
  m.folder = std::move(folder);
  m.db_path = m.folder / "audit.db";
  if (settings_file && !settings_file->empty()) m.settings_file = std::move(settings_file);
  m.databases = std::move(databases);
  m.buffer_dir = buffer_dir && !buffer_dir->empty() ? *buffer_dir : m.folder / "vantbuffer";
  m.clock = clock ? std::move(clock) : std::make_shared<Clock>();
  m.load_settings();
}

AuditStore::~AuditStore() {
  try {
    stop();
    close();
  } catch (const std::exception& e) {
    log().exception(e, "auditoria: falha ao fechar");
  }
}

const fs::path& AuditStore::folder() const { return impl_->folder; }
fs::path AuditStore::path() const { return impl_->db_path; }
const fs::path& AuditStore::buffer_dir() const { return impl_->buffer_dir; }
const std::optional<fs::path>& AuditStore::settings_file() const { return impl_->settings_file; }

void AuditStore::record(Event event) {
  std::string kind = event.kind;
  try {
    std::vector<Row> rows;
    rows.push_back(build_row(std::move(event), impl_->now_ms()));
    impl_->enqueue(std::move(rows));
  } catch (const std::exception& e) {
    impl_->dropped += 1;
    log().exception(e, "auditoria: não foi possível gravar o evento {}", kind);
  }
}

void AuditStore::record_many(std::vector<Event> events) {
  if (events.empty()) return;
  std::size_t n = events.size();
  try {
    std::int64_t now = impl_->now_ms();
    std::vector<Row> rows;
    rows.reserve(n);
    for (Event& e : events) rows.push_back(build_row(std::move(e), now));
    impl_->enqueue(std::move(rows));
  } catch (const std::exception& e) {
    impl_->dropped += n;
    log().exception(e, "auditoria: não foi possível gravar {} evento(s)", n);
  }
}

void AuditStore::record_many(const Json& events) {
  if (!events.is_array()) {
    log().error("auditoria: não foi possível gravar {} evento(s)", 1);
    return;
  }
  if (events.empty()) return;
  std::vector<Event> list;
  list.reserve(events.size());
  try {
    for (const Json& m : events) list.push_back(event_from_json(m));
  } catch (const std::exception& e) {
    impl_->dropped += events.size();
    log().exception(e, "auditoria: não foi possível gravar {} evento(s)", events.size());
    return;
  }
  record_many(std::move(list));
}

bool AuditStore::flush(std::int64_t timeout_ms) {
  Impl& m = *impl_;
  std::unique_lock l(m.q_lock);
  std::uint64_t target = m.next_seq;
  if (m.done_seq >= target) return true;
  if (m.worker_alive && !m.stop_flag) {
    m.q_cv.notify_one();
    return m.done_cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return m.done_seq >= target; });
  }
  l.unlock();
  std::lock_guard w(m.write_lock);
  m.drain();
  std::lock_guard l2(m.q_lock);
  return m.done_seq >= target;
}

Json AuditStore::query(const QueryOptions& o) {
  if (ox::text::cut_chars(o.text, MAX_SEARCH_CHARS).size() < o.text.size())
    throw AuditValueError(fmt::format("texto de busca longo demais (no máximo {} caracteres)", MAX_SEARCH_CHARS));
  flush(2000);
  // Events are stored in time order almost always, so a window that reaches
  // the newest event is read newest first by id and stops after one page;
  // an older window goes through the time index. "+t" keeps the planner off
  // the time index, which would sort the whole window for one page.
  bool recent = false;
  {
    std::lock_guard l(impl_->read_lock);
    SQLite::Statement newest(impl_->reader(), "SELECT t FROM events ORDER BY id DESC LIMIT 1");
    recent = newest.executeStep() && o.end >= newest.getColumn(0).getInt64();
  }
  std::string sql =
      "SELECT id, t, kind, user, name, station, client, target, before, after, detail, by FROM events "
      "WHERE ";
  sql += recent ? "+t >= ? AND +t <= ?" : "t >= ? AND t <= ?";
  std::vector<std::string> kinds;
  if (o.kinds) {
    for (const auto& k : *o.kinds) {
      // Repeats select nothing more; dropping them keeps the statement small.
      if (is_kind(k) && std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
    }
  }
  if (!kinds.empty()) {
    sql += " AND kind IN (";
    for (std::size_t i = 0; i < kinds.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
  }
  if (!o.user.empty()) sql += " AND (lower(user) = lower(?) OR lower(by) = lower(?))";
  std::string pattern;
  if (!o.text.empty()) {
    pattern = "%" + o.text + "%";
    sql +=
        " AND (target LIKE ? OR detail LIKE ? OR user LIKE ? OR name LIKE ? OR station LIKE ? OR by LIKE ?)";
  }
  bool before = o.before_id && *o.before_id != 0;
  if (before) sql += " AND id < ?";
  sql += " ORDER BY id DESC LIMIT ?";
  std::int64_t limit = std::clamp<std::int64_t>(o.limit, 1, 5000);

  struct Raw {
    std::int64_t id, t;
    std::string kind, user, name, station, client, target;
    std::optional<std::string> before, after;
    std::string detail, by;
  };
  std::vector<Raw> raws;
  {
    std::lock_guard l(impl_->read_lock);
    SQLite::Statement st(impl_->reader(), sql);
    int i = 1;
    st.bind(i++, static_cast<std::int64_t>(o.start));
    st.bind(i++, static_cast<std::int64_t>(o.end));
    for (const auto& k : kinds) st.bind(i++, k);
    if (!o.user.empty()) {
      st.bind(i++, o.user);
      st.bind(i++, o.user);
    }
    if (!pattern.empty()) {
      for (int k = 0; k < 6; ++k) st.bind(i++, pattern);
    }
    if (before) st.bind(i++, static_cast<std::int64_t>(*o.before_id));
    st.bind(i++, static_cast<std::int64_t>(limit));
    while (st.executeStep()) {
      raws.push_back(Raw{st.getColumn(0).getInt64(), st.getColumn(1).getInt64(), st.getColumn(2).getString(),
                         st.getColumn(3).getString(), st.getColumn(4).getString(), st.getColumn(5).getString(),
                         st.getColumn(6).getString(), st.getColumn(7).getString(), column_text(st.getColumn(8)),
                         column_text(st.getColumn(9)), st.getColumn(10).getString(),
                         st.getColumn(11).getString()});
    }
  }
  Json out = Json::array();
  for (auto& r : raws) {
    Json e = Json::object();
    e["id"] = r.id;
    e["t"] = r.t;
    e["kind"] = r.kind;
    e["kind_label"] = std::string(kind_label(r.kind));
    e["user"] = std::move(r.user);
    e["name"] = std::move(r.name);
    e["station"] = std::move(r.station);
    e["client"] = std::move(r.client);
    e["target"] = std::move(r.target);
    e["before"] = from_stored_json(r.before);
    e["after"] = from_stored_json(r.after);
    e["detail"] = std::move(r.detail);
    e["by"] = std::move(r.by);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<std::string> AuditStore::users() {
  flush(2000);
  std::vector<std::string> out;
  std::lock_guard l(impl_->read_lock);
  SQLite::Statement st(impl_->reader(), "SELECT DISTINCT user FROM events WHERE user <> '' ORDER BY lower(user), user");
  while (st.executeStep()) out.push_back(st.getColumn(0).getString());
  return out;
}

Json AuditStore::stats() {
  flush(2000);
  Impl& m = *impl_;
  std::int64_t now = m.now_ms();
  std::time_t secs = static_cast<std::time_t>(now / 1000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  std::int64_t midnight = static_cast<std::int64_t>(std::mktime(&tm)) * 1000;

  std::int64_t total = 0, today = 0, refused_today = 0;
  std::optional<std::int64_t> first;
  struct Window {
    const char* key;
    std::int64_t hours;
    std::int64_t events = 0, refused = 0;
  };
  std::array<Window, 3> windows{{{"h24", 24}, {"d7", 168}, {"d30", 720}}};
  {
    std::lock_guard l(m.read_lock);
    SQLite::Database& c = m.reader();
    SQLite::Statement a(c, "SELECT COUNT(*), MIN(t) FROM events");
    if (a.executeStep()) {
      total = a.getColumn(0).getInt64();
      if (!a.getColumn(1).isNull()) first = a.getColumn(1).getInt64();
    }
    SQLite::Statement since(c, "SELECT COUNT(*) FROM events WHERE t >= ?");
    std::string refused_sql = "SELECT COUNT(*) FROM events WHERE t >= ? AND kind IN (";
    for (std::size_t i = 0; i < REFUSED.size(); ++i) refused_sql += i ? ",?" : "?";
    refused_sql += ")";
    SQLite::Statement refused(c, refused_sql);
    auto count_since = [&](std::int64_t start) {
      since.reset();
      since.bind(1, static_cast<std::int64_t>(start));
      since.executeStep();
      return since.getColumn(0).getInt64();
    };
    auto count_refused = [&](std::int64_t start) {
      refused.reset();
      refused.bind(1, static_cast<std::int64_t>(start));
      int i = 2;
      for (auto k : REFUSED) refused.bind(i++, std::string(k));
      refused.executeStep();
      return refused.getColumn(0).getInt64();
    };
    today = count_since(midnight);
    refused_today = count_refused(midnight);
    for (auto& w : windows) {
      std::int64_t start = now - w.hours * 3600000;
      w.events = count_since(start);
      w.refused = count_refused(start);
    }
  }
  std::int64_t size = 0;
  std::error_code ec;
  if (fs::is_directory(m.folder, ec)) {
    for (const auto& entry : fs::directory_iterator(m.folder, ec)) {
      if (entry.path().filename().string().rfind("audit.db", 0) == 0) {
        auto n = entry.file_size(ec);
        if (!ec) size += static_cast<std::int64_t>(n);
      }
    }
  }
  Json out = Json::object();
  out["total"] = total;
  out["today"] = today;
  out["refused_today"] = refused_today;
  out["first"] = first ? Json(*first) : Json(nullptr);
  if (first && *first != 0) {
    double days = static_cast<double>(now - *first) / 86400000.0;
    out["days_kept"] = ox::text::round_half_even(days, 1);
  } else {
    out["days_kept"] = 0;
  }
  out["days"] = settings().days;
  out["size_bytes"] = size;
  Json kinds = Json::object();
  for (const auto& k : KINDS) kinds[std::string(k.id)] = std::string(k.label);
  out["kinds"] = std::move(kinds);
  // The external copy is not part of this store.
  out["external"] = nullptr;
  Json w = Json::object();
  for (const auto& x : windows) w[x.key] = Json{{"events", x.events}, {"refused", x.refused}};
  out["windows"] = std::move(w);
  return out;
}

AuditSettings AuditStore::settings() const {
  std::lock_guard l(impl_->settings_lock);
  return impl_->settings;
}

Json AuditStore::public_settings() const { return to_json(settings()); }

Json AuditStore::update_settings(std::optional<Json> days, std::optional<Json> external) {
  Impl& m = *impl_;
  AuditSettings next = settings();
  if (days && !days->is_null()) {
    auto d = whole_number(*days);
    if (!d) throw AuditValueError("dias inválido");
    if (*d < 1 || *d > MAX_DAYS) throw AuditValueError(fmt::format("guardar entre 1 e {} dias", MAX_DAYS));
    next.days = static_cast<int>(*d);
  }
  if (external && !external->is_null()) {
    ExternalSettings e = clean_external(*external);
    if (e.enabled && m.databases && !m.databases(e.connection)) {
      throw AuditValueError("conexão de banco não encontrada: " + e.connection);
    }
    next.external = e;
  }
  // The file first: a failed write leaves the settings in force unchanged.
  if (m.settings_file) {
    ox::json::DumpOptions layout;
    layout.final_newline = false;
    ox::files::WriteOptions wo;
    wo.tmp = fs::path(*m.settings_file).replace_extension(".tmp");
    ox::files::atomic_write_json(*m.settings_file, to_json(next), layout, wo);
  }
  {
    std::lock_guard l(m.settings_lock);
    m.settings = next;
  }
  {
    std::lock_guard w(m.write_lock);
    m.purge(true);
  }
  return to_json(next);
}

void AuditStore::start() {
  Impl& m = *impl_;
  std::unique_lock l(m.q_lock);
  if (m.worker_alive) return;
  if (m.thread.joinable()) {
    l.unlock();
    m.thread.join();  // a worker that ended after a late stop
    l.lock();
  }
  m.stop_flag = false;
  m.worker_alive = true;
  // The thread holds the state, so a worker left behind by a slow stop never
  // touches a destroyed store.
  m.thread = std::thread([impl = impl_] { impl->worker(); });
}

void AuditStore::stop() {
  Impl& m = *impl_;
  {
    std::lock_guard l(m.q_lock);
    m.stop_flag = true;
  }
  m.q_cv.notify_all();
  if (m.thread.joinable()) {
    std::unique_lock l(m.q_lock);
    bool ended = m.done_cv.wait_for(l, std::chrono::seconds(5), [&] { return !m.worker_alive; });
    l.unlock();
    if (ended) {
      m.thread.join();
    } else {
      log().warning("auditoria: o gravador não terminou em 5 s");
      m.thread.detach();
    }
  }
  // What the worker did not store yet.
  std::lock_guard w(m.write_lock);
  m.drain();
}

void AuditStore::close() {
  Impl& m = *impl_;
  {
    std::lock_guard w(m.write_lock);
    m.drain();
    m.close_writer();
  }
  std::lock_guard r(m.read_lock);
  m.rdb.reset();
}

bool AuditStore::running() const {
  std::lock_guard l(impl_->q_lock);
  return impl_->worker_alive && !impl_->stop_flag;
}

std::uint64_t AuditStore::dropped() const { return impl_->dropped.load(); }
std::uint64_t AuditStore::written() const { return impl_->written.load(); }

}  // namespace ox::audit
