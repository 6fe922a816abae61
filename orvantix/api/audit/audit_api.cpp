#include "orvantix/api/audit/audit_api.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "orvantix/app/state.hpp"
#include "orvantix/audit/audit.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/url.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/base/text.hpp"

namespace ox::api {

namespace {

ox::log::Logger& log() { return ox::log::get("orvantix.audit"); }

// --- text helpers ------------------------------------------------------------------

// Percent-decoding as the reference runtime's unquote(): a "%" without two hex
// digits stays as it is, "+" stays "+", bad UTF-8 becomes U+FFFD.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unquote(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += s[i];
  }
  return http::valid_utf8(bytes);
}

std::string cut_at_chars(std::string_view s, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == limit) return std::string(s.substr(0, i));
      ++chars;
    }
  }
  return std::string(s);
}

std::string json_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return ox::json::dump_compact(v, true);
}

// --- regular expressions -----------------------------------------------------------

class Regex {
 public:
  explicit Regex(const std::string& pattern) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF | PCRE2_ANCHORED,
                          &err, &offset, nullptr);
    if (code_ == nullptr) {
      std::array<PCRE2_UCHAR, 256> buf{};
      pcre2_get_error_message(err, buf.data(), buf.size());
      throw std::logic_error("regex " + pattern + ": " + reinterpret_cast<const char*>(buf.data()));
    }
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  }
  ~Regex() { pcre2_code_free(code_); }
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Groups 1..n of a match at the start of `s` (an unset group is empty);
  // nullopt when it does not match. `s` must be valid UTF-8.
  std::optional<std::vector<std::string>> match(std::string_view s) const {
    pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_, nullptr);
    if (md == nullptr) throw std::bad_alloc();
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0, md, nullptr);
    if (rc < 0) {
      pcre2_match_data_free(md);
      return std::nullopt;
    }
    std::uint32_t groups = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &groups);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    std::vector<std::string> out(groups);
    for (std::uint32_t g = 1; g <= groups; ++g) {
      if (static_cast<int>(g) < rc && ov[2 * g] != PCRE2_UNSET) {
        out[g - 1] = std::string(s.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]));
      }
    }
    pcre2_match_data_free(md);
    return out;
  }

 private:
  pcre2_code* code_ = nullptr;
};

const Regex& skip_regex() {
  static const Regex re(
      "/api/(?:"
      "ai/plan/"
      "|ai/(?:base|project-file|import)$"
      "|ai/chats"
      "|notify/ack/"
      "|auth/"
      "|audit/(?:query|csv|settings|test-external)"
      "|tags/(?:write|write-many|read|snapshots)$"
      "|alarms/(?:ack|shelve|unshelve)$"
      "|notes"
      "|trend-scenarios"
      "|logs/query"
      "|scripts-check"
      "|users"
      "|roles"
      "|tags$"
      "|tags/(?!(?:import|copy|batch-delete|rename-folder|batch-update)$)"
      "|projects/[^/]+/(?:run-script|login-script|run-query/|script-check|auto-login|report-pdf/)"
      "|reports/"
      "|databases/(?:test|query-tag-test)"
      "|devices/[^/]+/(?:browse|test|tia-import|write$)"
      "|vantlink/probe"
      "|local/"
      "|transfer/"
      "|vantbuffer/"
      "|(?:modbus-server|modbus-slave|opcua-server)/values$"
      ")");
  return re;
}

struct Section {
  const char* pattern;
  const char* text;
};

constexpr std::array<Section, 59> SECTIONS{{
    {"^projects/([^/]+)/screens/(.+)$", "Screen {2} (projeto {1})"},
    {"^projects/([^/]+)/rename-screen/(.+)$", "Screen {2} renomeada/movida (projeto {1})"},
    {"^projects/([^/]+)/templates/(.+)$", "Template {2} (projeto {1})"},
    {"^projects/([^/]+)/rename-template/(.+)$", "Template {2} renomeado/movido (projeto {1})"},
    {"^projects/([^/]+)/reports/(.+)$", "Relatório {2} (projeto {1})"},
    {"^projects/([^/]+)/report-parts/(.+)$", "Cabeçalho/rodapé {2} (projeto {1})"},
    {"^projects/([^/]+)/rename-report/(.+)$", "Relatório {2} renomeado/movido (projeto {1})"},
    {"^projects/([^/]+)/report-folders/(.+)$", "Pasta de relatórios {2} (projeto {1})"},
    {"^projects/([^/]+)/report-schedules/(.+)$", "Agendamentos do relatório {2} (projeto {1})"},
    {"^projects/([^/]+)/report-run/(.+)$", "Relatório {2} gerado agora (Executar agora, projeto {1})!"},
    {"^email/test$", "E-mail de teste enviado!"},
    {"^notify/rules$", "Regras de notificação"},
    {"^notify/people$", "Contatos e equipes das notificações"},
    {"^notify/channels$", "Canais de notificação (Telegram / WhatsApp)"},
    {"^notify/test-rule$", "Aviso de teste enviado!"},
    {"^notify/telegram-link/(.+)$", "Ligação do Telegram pedida (contato {1})!"},
    {"^email$", "E-mail (servidor de envio)"},
    {"^projects/([^/]+)/framesets/(.+)$", "Frame {2} (projeto {1})"},
    {"^projects/([^/]+)/queries/(.+)$", "Consulta {2} (projeto {1})"},
    {"^projects/([^/]+)/client-tags$", "Session Tags (projeto {1})"},
    {"^projects/([^/]+)/session-events$", "Eventos da sessão (projeto {1})"},
    {"^projects/([^/]+)/session-events/scripts/(.+)$", "Session Event {2} (projeto {1})"},
    {"^projects/([^/]+)/session-events/scripts$", "Session Event novo (projeto {1})"},
    {"^projects/([^/]+)/project-scripts/(.+)$", "Script do projeto {2} (projeto {1})"},
    {"^projects/([^/]+)/(folders|template-folders)/(.+)$", "Pasta {3} (projeto {1})"},
    {"^projects/([^/]+)/files/(.+)$", "Arquivo {2} (projeto {1})"},
    {"^projects/import/(.+)$", "Projeto {1} importado"},
    {"^projects/([^/]+)/duplicate$", "Projeto {1} duplicado"},
    {"^projects/([^/]+)$", "Projeto {1}"},
    {"^projects$", "Projeto"},
    {"^tags/import$", "Tags importadas!"},
    {"^tags/copy$", "Tags coladas (copiar/colar)!"},
    {"^tags/batch-delete$", "Tags excluídas (várias de uma vez)!"},
    {"^tags/rename-folder$", "Pasta de tags renomeada!"},
    {"^tags/batch-update$", "Tags alteradas na tela Server Tags!"},
    {"^tag-collections/([^/]+)", "Tag Collection {1}"},
    {"^tag-collections$", "Tag Collection"},
    {"^(udts|udt-instances?)(/.*)?$", "UDT / instância de UDT{2}"},
    {"^devices/([^/]+)", "Dispositivo {1}"},
    {"^devices$", "Dispositivo"},
    {"^databases(/.*)?$", "Banco de Dados{1}"},
    {"^write-groups(/.*)?$", "Grupo de gravação{1}"},
    {"^scripts(/.*)?$", "Script do Server{1}"},
    {"^history/collections/([^/]+)(/.*)?$", "Tag History Profile {1}{2}"},
    {"^history/collections$", "Tag History Profile"},
    {"^alarms/history-collections/([^/]+)(/.*)?$", "Alarm History Profile {1}{2}"},
    {"^alarms/status-collections/([^/]+)(/.*)?$", "Alarm Status Profile {1}{2}"},
    {"^alarms/(.*)$", "Alarmes: {1}"},
    {"^opcua-server(/.*)?$", "OPC-UA Server{1}"},
    {"^modbus-server(/.*)?$", "Modbus Server{1}"},
    {"^modbus-slave(/.*)?$", "Modbus Slave{1}"},
    {"^vantlink(/.*)?$", "VantLink{1}"},
    {"^redundancy(/.*)?$", "Redundância{1}"},
    {"^backup(/.*)?$", "Backup & Restore{1}"},
    {"^library/(.*)$", "Imagens e ícones: {1}"},
    {"^(scan-classes|config)(/.*)?$", "Settings ({1}{2})"},
    {"^server/(.*)$", "Server: {1}"},
    {"^logs/(.*)$", "Diagnóstico: {1}"},
    {"^audit/(.*)$", "Auditoria: {1}"},
}};

const std::vector<std::unique_ptr<Regex>>& section_regexes() {
  static const std::vector<std::unique_ptr<Regex>> list = [] {
    std::vector<std::unique_ptr<Regex>> v;
    for (const auto& s : SECTIONS) v.push_back(std::make_unique<Regex>(s.pattern));
    return v;
  }();
  return list;
}

std::string verb_of(std::string_view method) {
  if (method == "POST") return "Criou/executou";
  if (method == "PUT") return "Salvou";
  if (method == "PATCH") return "Alterou";
  if (method == "DELETE") return "Excluiu";
  return std::string(method);
}

bool is_mutating(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// --- change texts --------------------------------------------------------------------

struct Label {
  std::string_view key;
  std::string_view name;
};

constexpr std::array<Label, 18> LABELS{{
    {"value", "Default Value"},
    {"description", "Documentação"},
    {"eng_unit", "Unidade"},
    {"datatype", "Tipo de dado"},
    {"eng_low", "Mínimo"},
    {"eng_high", "Máximo"},
    {"min", "Mínimo"},
    {"max", "Máximo"},
    {"writable", "Permite escrita"},
    {"enabled", "Habilitada"},
    {"scan_class", "Device Update Rate"},
    {"alarms", "Alarmes"},
    {"history", "Histórico"},
    {"source", "Origem"},
    {"kind", "Tipo"},
    {"expression", "Expressão"},
    {"write_roles", "Perfis que podem escrever"},
    {"read_roles", "Perfis que podem ler"},
}};

const std::string_view* label_of(std::string_view key) {
  for (const auto& l : LABELS) {
    if (l.key == key) return &l.name;
  }
  return nullptr;
}

// Equality of JSON values as the reference runtime compares them: numbers by
// value (1 == 1.0 == true), lists in order, maps by key whatever the order.
bool py_equal(const Json& a, const Json& b) {
  bool an = a.is_number() || a.is_boolean();
  bool bn = b.is_number() || b.is_boolean();
  if (an && bn) {
    auto as_num = [](const Json& v) -> long double {
      if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
      if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>());
      if (v.is_number_integer()) return static_cast<long double>(v.get<std::int64_t>());
      return static_cast<long double>(v.get<double>());
    };
    if (a.is_number_integer() && b.is_number_integer() && !a.is_number_unsigned() && !b.is_number_unsigned()) {
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    return as_num(a) == as_num(b);
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!py_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      auto it = b.find(k);
      if (it == b.end() || !py_equal(v, *it)) return false;
    }
    return true;
  }
  return a == b;
}

// The text form of a scalar as the reference runtime's str() gives it.
std::string scalar_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_number_float()) return ox::text::float_to_text(v.get<double>());
  if (v.is_number()) return v.dump();
  if (v.is_null()) return "None";
  return json_text(v);
}

std::string value_text(const Json& v) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_array() && v.empty()) ||
      (v.is_object() && v.empty())) {
    return "—";
  }
  std::string out;
  if (v.is_array()) {
    bool scalars = std::all_of(v.begin(), v.end(),
                               [](const Json& x) { return x.is_string() || x.is_number() || x.is_boolean(); });
    if (scalars) {
      for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += scalar_text(v[i]);
      }
    } else {
      out = "lista";
    }
  } else if (v.is_object()) {
    out = "…";
  } else {
    out = scalar_text(v);
  }
  return cut_at_chars(out, 60);
}

}  // namespace

// --- actor -------------------------------------------------------------------------------

std::string client_kind(std::string_view referer) {
  if (referer.find("/studio") != std::string_view::npos) return "studio";
  if (referer.find("/view") != std::string_view::npos) return "view";
  return "server";
}

Actor who(app::AppState& app, const http::Request& req, const AuditUser& user) {
  if (app.auth == nullptr) throw Error("unavailable", "usuários indisponíveis");
  std::optional<auth::UserView> found;
  const auth::UserView* u = nullptr;
  if (user.from_session()) {
    try {
      std::string header(req.header(auth::SESSION_HEADER).value_or(""));
      std::string sid = req.query(auth::SESSION_QUERY).value_or("");
      std::string cookie = req.cookie(std::string(auth::COOKIE)).value_or("");
      found = app.auth->user_for_token(auth::request_token(header, sid, cookie), req.client_address());
    } catch (const std::exception& e) {
      // A session that cannot be resolved leaves the event without a user.
      log().debug("auditoria: sessão não resolvida ({})", e.what());
    }
    if (found) u = &*found;
  } else if (!user.is_none()) {
    u = user.user();
  }
  Actor a;
  if (u != nullptr) {
    a.user = u->username();
    a.name = u->user().name;
  }
  a.station = req.client_address();
  a.client = client_kind(req.header("referer").value_or(""));
  return a;
}

audit::AuditStore& store(app::AppState& app) {
  if (app.audit == nullptr) throw Error("unavailable", "auditoria indisponível");
  return *app.audit;
}

void record(app::AppState& app, const http::Request& req, std::string kind, AuditDetails details,
            const AuditUser& user) {
  if (app.audit == nullptr) return;
  record_as(app, std::move(kind), who(app, req, user), std::move(details));
}

void record_as(app::AppState& app, std::string kind, Actor a, AuditDetails details) {
  if (app.audit == nullptr) return;
  audit::Event e;
  e.kind = std::move(kind);
  e.user = std::move(a.user);
  e.name = details.name ? std::move(*details.name) : std::move(a.name);
  e.station = details.station ? std::move(*details.station) : std::move(a.station);
  e.client = details.client ? std::move(*details.client) : std::move(a.client);
  e.target = std::move(details.target);
  e.before = std::move(details.before);
  e.after = std::move(details.after);
  e.detail = std::move(details.detail);
  e.by = std::move(details.by);
  e.t = details.t;
  app.audit->record(std::move(e));
}

// --- audit context ---------------------------------------------------------------------

// The actor rides in the generic call context of orvantix/async, which every
// step of the call installs on the loop thread: interleaved requests never see
// each other's actor, also after suspensions and in the coroutines a call
// starts on its executor.
std::shared_ptr<ActorRecord> current_actor() {
  return std::static_pointer_cast<ActorRecord>(current_context().actor);
}

namespace {

Context actor_context(std::shared_ptr<ActorRecord> actor) {
  Context ctx = current_context();
  ctx.actor = std::move(actor);
  return ctx;
}

}  // namespace

ActorScope::ActorScope(std::shared_ptr<ActorRecord> actor) : scope_(actor_context(std::move(actor))) {}

asio::awaitable<http::Response> run_with_actor(std::shared_ptr<ActorRecord> actor,
                                               std::function<asio::awaitable<http::Response>()> work) {
  co_return co_await with_context(actor_context(std::move(actor)), work());
}

std::function<void(const Json& changes)> alarm_change_recorder(audit::AuditStore& store) {
  return [&store](const Json& changes) {
    std::shared_ptr<ActorRecord> actor = current_actor();
    if (!changes.is_array()) throw Error("bad_value", "mudanças de alarme inválidas");
    std::string user, name, station, client = "server", reason;
    if (actor) {
      user = actor->user;
      name = actor->name;
      station = actor->station;
      client = actor->client;
      reason = actor->reason;
    }
    std::vector<audit::Event> entries;
    entries.reserve(changes.size());
    for (const Json& c : changes) {
      if (!c.is_object()) throw Error("bad_value", "mudança de alarme inválida");
      for (const char* key : {"target", "before", "after", "detail"}) {
        if (!c.contains(key)) throw Error("bad_value", fmt::format("mudança de alarme sem {}", key));
      }
      audit::Event e;
      e.kind = "alarm_config";
      e.user = user;
      e.name = name;
      e.station = station;
      e.client = client;
      e.target = json_text(c["target"]);
      e.before = c["before"];
      e.after = c["after"];
      e.detail = json_text(c["detail"]);
      if (!reason.empty()) e.detail += " · motivo: " + reason;
      entries.push_back(std::move(e));
    }
    if (actor) {
      for (auto& e : entries) actor->pending.push_back(std::move(e));
    } else {
      store.record_many(std::move(entries));
    }
  };
}

// --- the audit layer ----------------------------------------------------------------------

bool audit_skipped(std::string_view path) { return skip_regex().match(http::valid_utf8(path)).has_value(); }

std::string describe(std::string_view method, std::string_view path) {
  std::string described = unquote(path.size() > 5 ? path.substr(5) : std::string_view());
  while (!described.empty() && described.back() == '/') described.pop_back();
  const auto& regexes = section_regexes();
  std::optional<std::string> text;
  for (std::size_t i = 0; i < SECTIONS.size() && !text; ++i) {
    auto m = regexes[i]->match(described);
    if (!m) continue;
    std::string t = SECTIONS[i].text;
    for (std::size_t g = 0; g < m->size(); ++g) replace_all(t, "{" + std::to_string(g + 1) + "}", (*m)[g]);
    text = std::move(t);
  }
  if (!text) return std::string(method) + " /api/" + described;
  if (!text->empty() && text->back() == '!') {
    text->pop_back();
    return *text;
  }
  if (text->find("renomead") != std::string::npos || text->find("importado") != std::string::npos ||
      text->find("duplicado") != std::string::npos) {
    return *text;
  }
  return verb_of(method) + ": " + *text;
}

http::Layer audit_middleware(app::AppState& app) {
  return [&app](http::Request& req, http::Next next) -> asio::awaitable<http::Response> {
    if (!is_mutating(req.method()) || !req.path().starts_with("/api/")) co_return co_await next(req);

    std::shared_ptr<ActorRecord> actor;
    try {
      Actor a = who(app, req);
      actor = std::make_shared<ActorRecord>();
      actor->user = std::move(a.user);
      actor->name = std::move(a.name);
      actor->station = std::move(a.station);
      actor->client = std::move(a.client);
      actor->reason = cut_at_chars(ox::text::strip(unquote(req.header("x-ox-reason").value_or(""))), 300);
    } catch (const std::exception& e) {
      // Without an actor the call runs without audit context.
      log().debug("auditoria: contexto não aberto ({})", e.what());
      actor.reset();
    }

    std::optional<http::Response> response;
    std::exception_ptr failure;
    try {
      if (actor) {
        response = co_await run_with_actor(actor, [&req, &next]() { return next(req); });
      } else {
        response = co_await next(req);
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (actor && !actor->pending.empty() && app.audit != nullptr) {
      app.audit->record_many(std::move(actor->pending));
      actor->pending.clear();
    }
    if (failure) std::rethrow_exception(failure);

    if (response->status() < 400 && app.audit != nullptr && !audit_skipped(req.path())) {
      try {
        std::string_view path = req.path();
        record(app, req, "config", {.target = unquote(path.substr(5)), .detail = describe(req.method(), path)});
      } catch (const std::exception& e) {
        log().debug("auditoria: evento automático não gravado ({})", e.what());
      }
    }
    co_return std::move(*response);
  };
}

// --- change texts ----------------------------------------------------------------------

Json flat_fields(const Json& d, std::string_view pre) {
  Json out = Json::object();
  if (!d.is_object()) return out;
  for (const auto& [key, value] : d.items()) {
    if (key == "id" || key == "path" || key == "name" || key == "folder") continue;
    std::string flat = pre.empty() ? key : std::string(pre) + "." + key;
    if (value.is_object() && key != "source") {
      Json inner = flat_fields(value, flat);
      for (const auto& [k, v] : inner.items()) out[k] = v;
    } else {
      out[flat] = value;
    }
  }
  return out;
}

std::string diff_text(const Json& before, const Json& after, int max_items) {
  Json a = flat_fields(before);
  Json b = flat_fields(after);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  for (const auto& [k, v] : b.items()) {
    if (!a.contains(k)) keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  static const Json none;
  std::vector<std::string> items;
  for (const auto& key : keys) {
    auto ia = a.find(key);
    auto ib = b.find(key);
    const Json& old_v = ia == a.end() ? none : *ia;
    const Json& new_v = ib == b.end() ? none : *ib;
    if (py_equal(old_v, new_v)) continue;
    std::string top = key.substr(0, key.find('.'));
    std::string name;
    if (const auto* l = label_of(key)) {
      name = std::string(*l);
    } else if (const auto* lt = label_of(top)) {
      name = std::string(*lt);
    } else {
      name = key;
    }
    std::string item;
    if (top == "alarms" || top == "history") {
      item = name + " alterado";
    } else {
      item = name + ": " + value_text(old_v) + " → " + value_text(new_v);
    }
    if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
  }
  std::size_t keep = static_cast<std::size_t>(std::max(0, max_items));
  std::size_t extra = items.size() > keep ? items.size() - keep : 0;
  if (extra) items.resize(keep);
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += " · ";
    out += items[i];
  }
  if (extra) out += " · e mais " + std::to_string(extra);
  return out;
}

}  // namespace ox::api
