#include "orvantix/admin/overview.hpp"

#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drivers/manager.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/audit/audit.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/perf/disk_watch.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/config/safe_files.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/base/text.hpp"

namespace ox::admin::overview {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view DOT = " \u00b7 ";

Summary off(std::string detail) { return {"off", std::move(detail)}; }

// ---------------------------------------------------------------- summaries
// Services this server does not have are absent from the registry; their
// summary is the record for an absent service.

Summary tags_line(const app::AppState& s, const Prefetched&) {
  if (s.engine == nullptr) return off("não disponível");
  std::int64_t count = 0, bad = 0;
  for (const auto& tag : s.engine->all_tags()) {
    ++count;
    if (tag->quality == tags::Quality::BAD) ++bad;
  }
  return tags_summary(count, bad);
}

Summary alarm_status_line(const app::AppState&, const Prefetched&) { return off("não disponível"); }
Summary alarm_history_line(const app::AppState&, const Prefetched&) { return off("não disponível"); }
Summary history_line(const app::AppState&, const Prefetched&) { return off("não disponível"); }
Summary scripts_line(const app::AppState&, const Prefetched&) { return off("nenhum script"); }

Summary redundancy_line(const app::AppState& s, const Prefetched&) { return redundancy_summary(redundancy_info(s)); }

Summary users_line(const app::AppState& s, const Prefetched&) {
  if (s.auth == nullptr || !s.auth->enabled()) return users_summary(false, 0, 0);
  std::int64_t enabled = 0;
  for (const auto& u : s.auth->users())
    if (u->enabled) ++enabled;
  return users_summary(true, enabled, static_cast<std::int64_t>(s.auth->list_roles().size()));
}

Summary audit_line(const app::AppState& s, const Prefetched& pre) {
  if (s.audit == nullptr) return off("não disponível");
  if (!pre.audit_failure.empty()) throw std::runtime_error(pre.audit_failure);
  if (pre.audit_stats) return audit_summary(*pre.audit_stats);
  return audit_summary(s.audit->stats());
}

Summary vantbuffer_line(const app::AppState&, const Prefetched&) { return off("não disponível"); }
Summary backup_line(const app::AppState&, const Prefetched&) { return off("não disponível"); }

Summary transfer_line(const app::AppState& s, const Prefetched&) {
  if (s.devices == nullptr) return off("nenhuma exportação ou importação");
  return transfer_summary(s.devices->path().parent_path() / "transfer" / "historico.json");
}

Summary devices_line(const app::AppState& s, const Prefetched&) {
  if (s.devices == nullptr) return off("não disponível");
  std::vector<std::string> texts;
  for (const auto& d : s.devices->drivers()) {
    texts.emplace_back(d.driver ? std::string(drivers::to_string(d.driver->status())) : std::string());
  }
  return devices_summary(texts);
}

Summary opcua_line(const app::AppState&, const Prefetched&) { return off("não disponível"); }
Summary modbus_line(const app::AppState&, const Prefetched&) { return off("não disponível"); }
Summary modbus_slave_line(const app::AppState&, const Prefetched&) { return off("não disponível"); }
Summary databases_line(const app::AppState&, const Prefetched&) { return off("nenhuma conexão cadastrada"); }
Summary email_line(const app::AppState&, const Prefetched&) { return off("não disponível"); }
Summary vantlink_line(const app::AppState&, const Prefetched&) { return off(""); }

// Python's int() of a JSON value: integers as they are, reals cut toward
// zero, texts of digits; anything else fails.
std::int64_t as_int(const Json& v) {
  if (v.is_number_integer() || v.is_boolean()) return v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw std::runtime_error("número inválido: " + json::py_str(v));
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) {
    const std::string& t = v.get_ref<const std::string&>();
    std::size_t used = 0;
    try {
      const long long n = std::stoll(t, &used);
      if (used == t.size()) return n;
    } catch (const std::invalid_argument&) {
      // not an integer: refused below
    } catch (const std::out_of_range&) {
      // beyond 64 bits: refused below
    }
    throw std::runtime_error("invalid literal for int(): " + t);
  }
  throw std::runtime_error("não é um número: " + json::py_str(v));
}

// A member as a whole number where the summary needs one; missing or null
// counts as 0.
std::int64_t int_member(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  return as_int(*it);
}

bool empty_value(const Json& v) { return v.is_null() || (v.is_structured() && v.empty()); }

}  // namespace

const std::array<Service, 18> SERVICES{{
    {"tags", "Tags", "tags", "i-tag", tags_line, "services"},
    {"alarm_status", "Alarm Status", "alarm-status", "i-bell", alarm_status_line, "services"},
    {"alarm_history", "Alarm History", "alarm-history", "i-ahist", alarm_history_line, "services"},
    {"tag_history", "Tag History", "tag-history", "i-hist", history_line, "services"},
    {"scripts", "Scripts", "scripts", "i-code", scripts_line, "services"},
    {"redundancy", "Redundancy", "redundancy", "i-layers", redundancy_line, "services"},
    {"users", "Security", "users", "i-users", users_line, "services"},
    {"audit", "Audit", "audit", "i-shield", audit_line, "services"},
    {"vantbuffer", "VantBuffer", "vantbuffer", "i-hdd", vantbuffer_line, "services"},
    {"backup", "Backup & Restore", "backup", "i-rotate", backup_line, "services"},
    {"transfer", "Export & Import", "transfer", "i-swap", transfer_line, "services"},
    {"devices", "Devices", "devices", "i-plug", devices_line, "connectivity"},
    {"opcua_server", "OPC-UA Server", "opcua-server", "i-cast", opcua_line, "connectivity"},
    {"modbus_server", "Modbus Server", "modbus-server", "i-grid", modbus_line, "connectivity"},
    {"modbus_slave", "Modbus Slave", "modbus-slave", "i-plc", modbus_slave_line, "connectivity"},
    {"databases", "Database", "databases", "i-db", databases_line, "connectivity"},
    {"email", "E-mail", "email", "i-mail", email_line, "connectivity"},
    {"vantlink", "VantLink", "vantlink", "i-wifi", vantlink_line, "connectivity"},
}};

std::string count_text(std::int64_t n, std::string_view singular, std::string_view plural) {
  return fmt::format("{} {}", n, n == 1 ? singular : plural);
}

Summary tags_summary(std::int64_t tags, std::int64_t bad) {
  const std::string b = count_text(tags, "tag", "tags");
  if (tags == 0) return off("nenhuma tag");
  if (bad > 0) return {"warn", fmt::format("{}{}{} Bad", b, DOT, bad)};
  return {"ok", b + std::string(DOT) + "todas Good"};
}

Summary redundancy_summary(const Json& r) {
  const std::string role = r["role"].get<std::string>();
  if (role == "off") return off("não configurada");
  const Json& peer = r["peer"];
  const bool active = r["active"] == true;
  const std::string me = text::lower(r["role_label"].get<std::string>()) + " " + (active ? "ativo" : "em espera");
  if (peer["connected"] != true) {
    const bool unknown = (!peer.contains("name") || peer["name"].is_null() || peer["name"] == "") &&
                         (!peer.contains("last_seen_s") || peer["last_seen_s"].is_null());
    const std::string detail = me + std::string(DOT) + (unknown ? "par incompleto" : "par sem ligação");
    // A reserve running as the active server without its principal is an
    // error; any other lost peer a warning.
    return {role == "reserva" && active ? "error" : "warn", detail};
  }
  const std::string other = role == "principal" ? "reserva" : "principal";
  const std::string detail = me + std::string(DOT) + "par ok" + std::string(DOT) + other + " " +
                             (peer["active"] == true ? "ativo" : "em espera");
  // Only a known loss of sync warns; an unknown one (null) does not.
  return {r["in_sync"] == false ? "warn" : "ok", detail};
}

Summary devices_summary(const std::vector<std::string>& texts) {
  std::int64_t active = 0, connected = 0, silent = 0;
  for (const auto& t : texts) {
    if (t == "Desabilitado") continue;
    ++active;
    if (t == "Conectado") ++connected;
    if (t == "Sem comunicação") ++silent;
  }
  if (active == 0) return off(texts.empty() ? "nenhum device cadastrado" : "nenhum device habilitado");
  const std::string b =
      fmt::format("{} de {}", connected, count_text(active, "device comunicando", "devices comunicando"));
  if (silent > 0 && connected == 0) return {"error", b};
  if (silent > 0) return {"warn", fmt::format("{}{}{} sem comunicação", b, DOT, silent)};
  return {"ok", b};
}

Summary users_summary(bool login_enabled, std::int64_t enabled_users, std::int64_t roles) {
  if (!login_enabled) return off("login desligado");
  return {"ok", count_text(enabled_users, "usuário", "usuários") + std::string(DOT) +
                    count_text(roles, "perfil", "perfis")};
}

Summary audit_summary(const Json& stats) {
  std::int64_t n = 0;
  const Json* windows = stats.contains("windows") ? &stats["windows"] : nullptr;
  const Json* h24 =
      windows != nullptr && windows->is_object() && windows->contains("h24") ? &(*windows)["h24"] : nullptr;
  if (h24 != nullptr && !empty_value(*h24) && h24->is_object() && h24->contains("events")) {
    n = as_int((*h24)["events"]);
  } else {
    n = int_member(stats, "today");
  }
  const std::string b = fmt::format("{} evento(s) em 24 h", n);
  auto ext = stats.find("external");
  if (ext == stats.end() || empty_value(*ext)) return {"ok", b};
  auto online = ext->find("online");
  if (online == ext->end() || (online->is_boolean() && online->get<bool>()))
    return {"ok", b + std::string(DOT) + "cópia em dia"};
  std::int64_t rows = 0;
  if (auto vb = ext->find("vantbuffer"); vb != ext->end() && !empty_value(*vb)) rows = int_member(*vb, "rows");
  return {"warn", fmt::format("{}{}cópia fora do ar ({} esperando)", b, DOT, rows)};
}

Summary transfer_summary(const fs::path& history_file) {
  Json entries;
  try {
    entries = json::parse(files::read_bytes(history_file));
  } catch (const std::exception&) {
    // Missing, unreadable, not UTF-8 or not JSON: no history.
    entries = nullptr;
  }
  if (!entries.is_array() || entries.empty()) return off("nenhuma exportação ou importação");
  const Json& newest = entries.front();
  const bool import = newest.is_object() && newest.value("op", Json()) == "import";
  const std::int64_t ms = newest.is_object() ? int_member(newest, "t") : 0;
  const auto secs = static_cast<std::time_t>(std::floor(static_cast<double>(ms) / 1000.0));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char when[32];
  std::size_t n = std::strftime(when, sizeof when, "%d/%m %H:%M", &tm);
  return {"ok", std::string("última ") + (import ? "importação" : "exportação") + " " + std::string(when, n)};
}

Json redundancy_info(const app::AppState&) {
  // This server has no redundancy service: the record of a single server.
  return Json{{"role", "off"},
              {"role_label", "Desligada"},
              {"active", true},
              {"status", "off"},
              {"status_label", "Redundância desligada"},
              {"peer",
               {{"name", ""},
                {"connected", false},
                {"active", false},
                {"latency_ms", nullptr},
                {"last_seen_s", nullptr}}},
              {"in_sync", nullptr},
              {"sync", ""},
              {"standby", ""},
              {"witness", {{"configured", false}, {"ok", false}}},
              {"last_switch", nullptr}};
}

Json services(const app::AppState& state, const Prefetched& pre) {
  Json out = Json::array();
  for (const auto& row : SERVICES) {
    Summary s;
    try {
      s = row.summary(state, pre);
    } catch (const std::exception& e) {
      // One broken service shows as its own error line; the others still
      // report.
      s = {"error", std::string("erro ao ler a situação: ") + e.what()};
    }
    out.push_back(Json{{"key", row.key},
                       {"name", row.name},
                       {"page", row.page},
                       {"icon", row.icon},
                       {"group", row.group},
                       {"status", s.status},
                       {"detail", s.detail}});
  }
  return out;
}

Json alerts_of(const std::vector<config::safe_files::Issue>& issues, const perf::disk_watch::Check& disk) {
  Json out = Json::array();
  for (const auto& i : issues) {
    if (i.restored) {
      std::string good = i.good_time;
      for (char& c : good)
        if (c == 'T') c = ' ';
      out.push_back(Json{{"level", "warn"},
                         {"kind", "file"},
                         {"text", "O arquivo " + i.file + " estava estragado: foi guardado como " + i.moved_to +
                                      " e voltou a última cópia boa (de " + good +
                                      "). Confira se falta alguma mudança feita depois."}});
    } else {
      out.push_back(Json{{"level", "error"},
                         {"kind", "file"},
                         {"text", "O arquivo " + i.file + " estava estragado e não havia cópia boa: foi guardado como " +
                                      (i.moved_to.empty() ? std::string("(não renomeado)") : i.moved_to) +
                                      " e o Server subiu com o padrão desse arquivo. Restaure um backup ou refaça "
                                      "essa configuração."}});
    }
  }
  if (disk.status != "ok") {
    const bool full = disk.status == "full";
    const double gb = disk.free_mb.value_or(0.0) / 1024.0;
    out.push_back(Json{
        {"level", full ? "error" : "warn"},
        {"kind", "disk"},
        {"text", fmt::format("Disco {}: {:.1f} GB livres ({:.0f}% usado). Histórico, alarmes e configuração podem "
                             "deixar de gravar \u2013 libere espaço ou diminua o tempo de guarda do histórico.",
                             full ? "cheio" : "quase cheio", gb, disk.used_pct.value_or(0.0))}});
  }
  return out;
}

Json alerts() { return alerts_of(config::safe_files::issues().snapshot(), perf::disk_watch::check()); }

Json overview(const app::AppState& state, const Prefetched& pre) {
  Json out = Json::object();
  out["services"] = services(state, pre);
  out["redundancy"] = redundancy_info(state);
  out["alerts"] = alerts();
  return out;
}

}  // namespace ox::admin::overview
