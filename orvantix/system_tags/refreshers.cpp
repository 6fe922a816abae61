// The refreshers of the sources this server has, and the figures they write.
// A new source adds its refresher to install_refreshers and its table to the
// catalogue; nothing else changes.
#include <cmath>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "drivers/manager.hpp"
#include "orvantix/audit/audit.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/base/version.hpp"
#include "orvantix/config/safe_files.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/logging/logstore.hpp"
#include "orvantix/realtime/hub.hpp"
#include "orvantix/system_tags/metrics.hpp"
#include "orvantix/system_tags/system_tags.hpp"
#include "orvantix/tags/collections.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/versioned_map.hpp"

namespace ox::system_tags {

namespace {

namespace fs = std::filesystem;

std::string local_text(std::time_t secs, const char* format) {
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

const Json& need(const Json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) throw std::invalid_argument(std::string("falta '") + key + "'");
  return *it;
}

double number_of(const Json& v, const char* what) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  throw std::invalid_argument(std::string(what) + " não é um número: " + v.dump());
}

std::int64_t count_of(const Json& v, const char* what) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return static_cast<std::int64_t>(number_of(v, what));
}

// An optional member: absent or null reads as `fallback`.
Json member_or(const Json& record, const char* key, Json fallback) {
  if (!record.is_object()) return fallback;
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  return *it;
}

bool empty_value(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0.0;
  if (v.is_string() || v.is_array() || v.is_object()) return v.empty();
  return false;
}

double round1(double v) { return text::round_half_even(v, 1); }

// Largest transfer history read, a bound on a file anyone may edit.
constexpr std::size_t HISTORY_MAX_BYTES = 4 * 1024 * 1024;

}  // namespace

// ----------------------------------------------------------------- figures

std::string local_time_text(const Json& ms) {
  if (ms.is_null()) return "";
  const double v = number_of(ms, "instante");
  if (v == 0) return "";
  return local_text(static_cast<std::time_t>(std::floor(v / 1000.0)), "%d/%m/%Y %H:%M:%S");
}

double megabytes(double bytes) { return text::round_half_even(bytes / 1048576.0, 2); }

Values ext_copy(const Json& ext) {
  if (empty_value(ext) || !ext.is_object())
    return {{"CopiaExterna", false},
            {"CopiaNoAr", true},
            {"CopiaEsperando", 0},
            {"CopiaUltimoErro", ""}};
  const Json online = member_or(ext, "online", true);
  const Json buffer = member_or(ext, "vantbuffer", Json::object());
  const Json rows = member_or(buffer, "rows", 0);
  const Json error = member_or(ext, "error", "");
  return {{"CopiaExterna", true},
          {"CopiaNoAr", !empty_value(online)},
          {"CopiaEsperando", empty_value(rows) ? 0 : count_of(rows, "rows")},
          {"CopiaUltimoErro", empty_value(error) ? Json("") : error}};
}

Values audit_values(const Json& stats) {
  const Json& today = need(stats, "today");
  const Json& refused = need(stats, "refused_today");
  std::int64_t h24 = 0;
  const Json windows = member_or(stats, "windows", Json::object());
  const Json day = member_or(windows, "h24", Json::object());
  if (!empty_value(day)) h24 = count_of(member_or(day, "events", 0), "events");
  const double days = number_of(need(stats, "days_kept"), "days_kept");
  const double size = number_of(need(stats, "size_bytes"), "size_bytes");
  Values v{{"EventosHoje", count_of(today, "today")},
           {"RecusadosHoje", count_of(refused, "refused_today")},
           {"Eventos24h", h24},
           {"DiasGuardados", days},
           {"Tamanho_MB", megabytes(size)}};
  for (auto& e : ext_copy(member_or(stats, "external", nullptr))) v.push_back(std::move(e));
  return v;
}

Values diag_values(const Json& stats) {
  Values v{{"MensagensHoje", count_of(need(stats, "today"), "today")},
           {"ErrosHoje", count_of(need(stats, "errors_today"), "errors_today")},
           {"MensagensPerdidas", count_of(need(stats, "dropped"), "dropped")},
           {"Tamanho_MB", megabytes(number_of(need(stats, "bytes"), "bytes"))}};
  for (auto& e : ext_copy(member_or(stats, "external", nullptr))) v.push_back(std::move(e));
  return v;
}

Values transfer_values(const Json& history) {
  Json last_export, last_import;
  bool seen_export = false, seen_import = false;
  if (history.is_array()) {
    for (const Json& entry : history) {
      if (!entry.is_object())
        throw std::invalid_argument("entrada do histórico de transferências não é um objeto");
      auto op = entry.find("op");
      const bool import =
          op != entry.end() && op->is_string() && op->get<std::string>() == "import";
      bool& seen = import ? seen_import : seen_export;
      if (seen) continue;
      seen = true;
      (import ? last_import : last_export) = member_or(entry, "t", nullptr);
    }
  }
  return {{"UltimaExportacao", local_time_text(last_export)},
          {"UltimaImportacao", local_time_text(last_import)}};
}

std::optional<Values> perf_values(const Json& snapshot) {
  if (!snapshot.is_object() || !member_or(snapshot, "ready", false).get<bool>())
    return std::nullopt;
  const Json loop = member_or(snapshot, "loop", Json::object());
  const Json process = member_or(snapshot, "process", Json::object());
  const Json top = member_or(snapshot, "top", nullptr);
  std::map<std::string, double> pct;
  for (const Json& m : member_or(snapshot, "modules", Json::array()))
    if (m.is_object() && m.contains("key") && m["key"].is_string())
      pct[m["key"].get<std::string>()] = number_of(member_or(m, "pct", 0), "pct");
  const double rss = number_of(member_or(process, "rss", 0), "rss") +
                     number_of(member_or(process, "extra_rss", 0), "extra_rss");
  Values v{{"TempoDeResposta", number_of(member_or(loop, "avg_ms", 0), "avg_ms")},
           {"TempoDeRespostaMaximo", number_of(member_or(loop, "max_ms", 0), "max_ms")},
           {"Processamento", number_of(member_or(process, "cpu", 0), "cpu")},
           {"MemoriaMB", round1(rss / 1048576.0)},
           {"ModuloMaiorUso", top.is_object() ? member_or(top, "name", "") : Json("")}};
  for (const auto& [key, label] : PERF_KEYS) {
    auto it = pct.find(key);
    v.emplace_back("Modulos/" + label, it == pct.end() ? 0.0 : it->second);
  }
  return v;
}

Values device_values(const Json& diag, bool enabled, std::int64_t variables,
                     std::int64_t variables_bad) {
  const Json status = member_or(diag, "status", "");
  const Json last_error = member_or(diag, "last_error", "");
  return {{"Conectado", status.is_string() && status.get<std::string>() == "Conectado"},
          {"Habilitado", enabled},
          {"Status", status},
          {"Requisicoes", member_or(diag, "requests", 0)},
          {"Erros", member_or(diag, "errors", 0)},
          {"Timeouts", member_or(diag, "timeouts", 0)},
          {"TempoResposta_ms", member_or(diag, "avg_response_ms", 0)},
          {"UltimoErro", empty_value(last_error) ? Json("") : last_error},
          {"Variaveis", variables},
          {"VariaveisBad", variables_bad}};
}

// ----------------------------------------------------------------- the refreshers

void SystemTags::install_refreshers() {
  add_refresher({.name = SERVER, .folders = {SERVER}, .run = [this] { refresh_server(); }});
  if (src_.devices)
    add_refresher({.name = DEVICES, .items = DEVICES, .run = [this] { refresh_devices(); }});
  if (src_.perf_snapshot)
    add_refresher({.name = PERF_ROOT,
                   .folders = {PERF_ROOT},
                   .period_s = PERF_EVERY_S,
                   .log_level = log::DEBUG,
                   .log_text = "tags de sistema do desempenho não atualizadas",
                   .run = [this] { refresh_perf(); }});
  if (src_.audit)
    add_refresher({.name = AUDIT,
                   .folders = {AUDIT},
                   .period_s = MODULES_EVERY_S,
                   .log_level = log::DEBUG,
                   .log_text = "tags de sistema da Auditoria: {}",
                   .query = [this] { return query_audit(); }});
  if (src_.logstore)
    add_refresher({.name = DIAG,
                   .folders = {DIAG},
                   .period_s = MODULES_EVERY_S,
                   .log_level = log::DEBUG,
                   .log_text = "tags de sistema do Diagnóstico: {}",
                   .query = [this] { return query_diag(); }});
  if (src_.auth)
    add_refresher(
        {.name = SECURITY, .folders = {SECURITY}, .period_s = MODULES_EVERY_S, .run = [this] {
           refresh_security();
         }});
  if (folder_tags(TRANSFER) != nullptr) {
    // Read on a worker: the path is taken here, on the loop.
    fs::path file = src_.devices->path().parent_path() / "transfer" / "historico.json";
    add_refresher({.name = TRANSFER,
                   .folders = {TRANSFER},
                   .period_s = MODULES_EVERY_S,
                   .query = [this, file] {
                     Json history = Json::array();
                     try {
                       std::string text = files::read_bytes(file);
                       if (text.size() <= HISTORY_MAX_BYTES) history = json::parse(text);
                     } catch (const std::exception&) {
                       // Missing, unreadable or not JSON: no transfers to show.
                     }
                     return std::function<void()>([this, history = std::move(history)] {
                       set(TRANSFER, transfer_values(history));
                     });
                   }});
  }
}

void SystemTags::refresh_server() {
  std::int64_t n_tags = 0, n_bad = 0;
  for (const auto& [id, tag] : engine_.tags_by_id()) {
    if (tag->kind == tags::SYSTEM_KIND) continue;
    ++n_tags;
    if (tag->quality == tags::Quality::BAD) ++n_bad;
  }
  std::int64_t n_devices = 0, n_connected = 0;
  if (src_.devices) {
    for (const auto& d : src_.devices->drivers()) {
      ++n_devices;
      if (d.driver && d.driver->status() == drivers::DriverStatus::CONNECTED) ++n_connected;
    }
  }
  ProcessMetrics* metrics = src_.metrics.get();
  const double t = now();
  if (metrics && (!cpu_t_ || t - *cpu_t_ >= CPU_EVERY_S)) {
    cpu_t_ = t;
    const int cpus = std::max(1, metrics->logical_cpus());
    cpu_ = {round1(metrics->process_cpu() / cpus), round1(metrics->system_cpu())};
  }
  std::int64_t clients = 0, view = 0, studio = 0;
  if (src_.hub) {
    clients = static_cast<std::int64_t>(src_.hub->sessions.size());
    const Json counts = src_.hub->session_counts();
    view = counts.value("view", 0);
    studio = counts.value("studio", 0);
  }
  std::int64_t collections = 0;
  if (const auto* store = dynamic_cast<const tags::TagCollections*>(engine_.collections.get()))
    collections = static_cast<std::int64_t>(store->names().size());
  else if (const auto* mem =
               dynamic_cast<const tags::MemoryCollections*>(engine_.collections.get()))
    collections = static_cast<std::int64_t>(mem->entries.size()) + 1;  // and System
  const perf::disk_watch::Check disk = src_.disk();
  const auto disk_figure = [](const std::optional<double>& v) { return v && *v != 0 ? *v : 0.0; };

  Values v{{"Versao", std::string(VERSION)},
           {"TempoLigado", static_cast<std::int64_t>(engine_.uptime_s())},
           {"DataHora", local_text(std::time(nullptr), "%Y-%m-%d %H:%M:%S")},
           {"Clientes", clients},
           {"SessoesView", view},
           {"SessoesStudio", studio},
           {"Tags", n_tags},
           {"TagCollections", collections},
           {"TagsBad", n_bad},
           {"Variaveis", static_cast<std::int64_t>(engine_.variables().size())},
           {"Dispositivos", n_devices},
           {"DispositivosConectados", n_connected},
           {"Projetos", 0},
           {"CPU", cpu_.first}};
  if (metrics)
    v.emplace_back("Memoria_MB", round1(static_cast<double>(metrics->rss_bytes()) / 1048576.0));
  v.emplace_back("CPU_Computador", cpu_.second);
  if (metrics) v.emplace_back("Memoria_Computador", round1(metrics->memory_percent()));
  v.emplace_back("DiscoLivre_MB", disk_figure(disk.free_mb));
  v.emplace_back("DiscoUsado", disk_figure(disk.used_pct));
  v.emplace_back("ArquivosEstragados",
                 static_cast<std::int64_t>(config::safe_files::issues().size()));
  set(SERVER, v);
}

void SystemTags::refresh_devices() {
  const drivers::DeviceMap& map = src_.devices->drivers();
  std::vector<std::string> names;
  names.reserve(map.size());
  for (const auto& d : map) names.push_back(d.name);
  const auto folders = sync(DEVICES, names, DEVICE_DEFS);
  const devices::DeviceCounts counts = devices::device_counts(engine_, tally_);
  static const Refresher item{.name = DEVICES};
  std::size_t i = 0;
  for (const auto& d : map) {
    const std::string& folder = folders[i++].second;
    // One device whose driver fails to answer marks its own folder only.
    guarded(
        item_guards_[folder], item, [&folder] { return std::vector<std::string>{folder}; },
        [&] {
          if (!d.driver) throw std::runtime_error("dispositivo sem driver: " + d.name);
          const Json diag = d.driver->diagnostics();
          auto c = counts.find(d.name);
          const std::int64_t vars = c == counts.end() ? 0 : c->second[0];
          const std::int64_t bad = c == counts.end() ? 0 : c->second[1];
          set(folder, device_values(diag, d.cfg.enabled(), vars, bad));
        });
  }
}

void SystemTags::refresh_perf() {
  if (auto v = perf_values(src_.perf_snapshot())) set(PERF_ROOT, *v);
}

void SystemTags::refresh_security() {
  auth::AuthManager& a = *src_.auth;
  std::int64_t enabled_users = 0;
  for (const auto& u : a.users())
    if (u->enabled) ++enabled_users;
  set(SECURITY, {{"LoginLigado", a.enabled()},
                 {"UsuariosAtivos", enabled_users},
                 {"Perfis", static_cast<std::int64_t>(a.role_count())},
                 {"SessoesAbertas", static_cast<std::int64_t>(a.open_session_count())}});
}

std::function<void()> SystemTags::query_audit() {
  Json stats = src_.audit->stats();
  return [this, stats = std::move(stats)] { set(AUDIT, audit_values(stats)); };
}

std::function<void()> SystemTags::query_diag() {
  Json stats = src_.logstore->stats();
  return [this, stats = std::move(stats)] { set(DIAG, diag_values(stats)); };
}

}  // namespace ox::system_tags
