// The client requests of a session: subscriptions, writes, the alarm list,
// hello and ping, with their direct replies and the audit of writes.
#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <optional>

#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/realtime/hub_internal.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/base/text.hpp"

namespace ox::realtime {

std::string py_str(const Json& v) { return json::py_str(v); }

std::string py_repr(const Json& v) {
  if (!v.is_string()) return py_str(v);
  return text::py_repr(v.get_ref<const std::string&>());
}

namespace {

const Json& member(const Json& msg, const char* key) {
  static const Json null_value;
  auto it = msg.find(key);
  return it == msg.end() ? null_value : *it;
}

// A request field read as text: absent and null give "".
std::string field_text(const Json& msg, const char* key) {
  const Json& v = member(msg, key);
  if (v.is_null()) return {};
  return v.is_string() ? v.get<std::string>() : py_str(v);
}

tags::TagPtr find_tag(const tags::TagEngine& engine, const Json& ref) {
  if (ref.is_number_integer()) return engine.get(ref.get<std::int64_t>());
  if (ref.is_number_unsigned())
    return engine.get(static_cast<std::int64_t>(ref.get<std::uint64_t>()));
  if (ref.is_string()) return engine.get(std::string_view(ref.get_ref<const std::string&>()));
  return engine.get(std::string_view(py_str(ref)));
}

constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();

// A tag id sent as a real number: only a whole number that an id can hold.
// NaN, the infinities, fractions and reals beyond the integer range name no
// tag (converting them to an integer is undefined).
std::optional<std::int64_t> whole_id(double v) {
  // 2^63, exact as a double; every double below it fits.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(v) || v != std::trunc(v) || v < -kLimit || v >= kLimit) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

Json error_reply(const Json& req, std::string_view code, std::string message) {
  return Json{{"op", "error"}, {"req", req}, {"code", code}, {"message", std::move(message)}};
}

}  // namespace

asio::awaitable<void> RealtimeHub::handle(SessionPtr s, Json msg) {
  // Rights follow the login session: a logout, a disabled user or a lost
  // permission takes effect at the next request.
  if (!refresh_rights(*s)) co_return;
  if (!msg.is_object()) {
    co_await send(
        s,
        Json{{"op", "error"}, {"code", "bad_message"}, {"message", "mensagem deve ser um objeto"}});
    co_return;
  }
  const Json& op = member(msg, "op");
  const Json req = member(msg, "req");
  const std::string name = op.is_string() ? op.get<std::string>() : std::string();
  if (op.is_string()) {
    if (name == "subscribe") {
      co_await op_subscribe(s, msg, req);
      co_return;
    }
    if (name == "unsubscribe") {
      const Json& ids = member(msg, "ids");
      std::vector<std::int64_t> chosen;
      if (ids.is_array()) {
        chosen.reserve(ids.size());
        for (const auto& e : ids) {
          if (e.is_number_unsigned()) {
            // Beyond the ids a tag can have: nothing to remove.
            if (e.get<std::uint64_t>() <= static_cast<std::uint64_t>(kMaxId))
              chosen.push_back(e.get<std::int64_t>());
          } else if (e.is_number_integer()) {
            chosen.push_back(e.get<std::int64_t>());
          } else if (e.is_number_float()) {
            auto id = whole_id(e.get<double>());
            if (!id) {
              co_await send(s, error_reply(req, "bad_message", "id inválido: " + py_str(e)));
              co_return;
            }
            chosen.push_back(*id);
          }
          // Any other entry names no id and is passed over.
        }
      }
      for (const std::int64_t id : chosen) {
        unsubscribe_id(*s, id);  // its unsent rows go with it
        s->noread.erase(id);
      }
      co_await send(s, Json{{"op", "unsubscribed"}, {"req", req}});
      co_return;
    }
    if (name == "write") {
      co_await op_write(s, msg, req);
      co_return;
    }
    if (name == "alarms_subscribe") {
      co_await op_alarms_subscribe(s, req);
      co_return;
    }
    if (name == "alarms_unsubscribe") {
      s->alarm_sub = false;
      s->alarm_changes.clear();
      s->alarm_removed.clear();
      co_await send(s, Json{{"op", "alarms_unsubscribed"}, {"req", req}});
      co_return;
    }
    if (name == "hello") {
      co_await op_hello(s, msg, req);
      co_return;
    }
    if (name == "ping") {
      co_await send(s, Json{{"op", "pong"}, {"req", req}});
      co_return;
    }
  }
  co_await send(s, error_reply(req, "unknown_op", "op desconhecida: " + py_repr(op)));
}

asio::awaitable<void> RealtimeHub::op_subscribe(SessionPtr s, const Json& msg, const Json& req) {
  const Json& paths = member(msg, "paths");
  if (paths.is_array() && paths.size() > MAX_SUBSCRIBE_PATHS) {
    co_await send(s, error_reply(req, "bad_message",
                                 fmt::format("no máximo {} caminhos por mensagem",
                                             MAX_SUBSCRIBE_PATHS)));
    co_return;
  }
  // The reply objects are gathered as lists and built once: inserting into
  // an order-keeping object searches it, which over many paths is quadratic.
  json::detail::Members ids;
  json::detail::Members errors;
  std::vector<RowPtr> rows;
  std::vector<RowPtr> apri;
  if (paths.is_array()) {
    ids.reserve(paths.size());
    rows.reserve(paths.size());
    for (const auto& entry : paths) {
      // Always a path: a number is the path made of its digits.
      std::string key = entry.is_string() ? entry.get<std::string>() : py_str(entry);
      tags::TagPtr tag;
      try {
        tag = engine.get(std::string_view(key));
      } catch (const tags::TagError& e) {
        errors.emplace_back(std::move(key), e.code());
        continue;
      }
      ids.emplace_back(std::move(key), tag->id);
      subscribe_id(*s, tag->id);
      if (can_read(*s, tag)) {
        s->noread.erase(tag->id);
        rows.push_back(tag_row(*tag));
        const auto& p = tag->alarm_pri;
        if (p[0] != 0 || p[1] != 0 || p[2] != 0) apri.push_back(alarm_pri_row(*tag));
      } else {
        s->noread.insert(tag->id);
        rows.push_back(noread_row(*tag));
      }
    }
  }
  co_await send(s, Json{{"op", "subscribed"},
                        {"req", req},
                        {"ids", json::detail::object_from_members(ids)},
                        {"errors", json::detail::object_from_members(errors)}});
  if (!rows.empty()) co_await send_rows(s, "update", rows);
  if (!apri.empty()) co_await send_rows(s, "alarm_pri", apri);
}

asio::awaitable<void> RealtimeHub::op_write(SessionPtr s, const Json& msg, const Json& req) {
  Json ref = nullptr;
  const Json& id = member(msg, "id");
  bool bad_id = false;
  if (id.is_number_float()) {
    // A whole real names the tag of that id; any other real names none.
    if (auto whole = whole_id(id.get<double>())) {
      ref = *whole;
    } else {
      ref = id;
      bad_id = true;
    }
  } else if (!id.is_null()) {
    ref = id;
  } else {
    ref = member(msg, "path");
  }
  const Json value = member(msg, "value");
  Json before = nullptr;
  tags::TagPtr written;
  std::optional<std::pair<std::string, std::string>> failure;
  try {
    if (bad_id) throw tags::TagError("bad_message", "id inválido: " + py_str(id));
    if (ref.is_null()) throw tags::TagError("bad_message", "informe 'id' ou 'path'");
    // The right to write at connection time and the live one must both hold.
    const bool live =
        s->auth == nullptr || (s->user && s->auth->perms(*s->user).contains("write_tags"));
    if (!s->can_write || !live)
      throw tags::TagError("forbidden", "seu perfil não tem permissão para escrever em tags");
    tags::TagPtr cur;
    try {
      cur = find_tag(engine, ref);
    } catch (const tags::TagError&) {
      // The engine reports the missing tag itself when it writes.
    }
    if (cur) before = cur->value;
    if (cur && s->auth != nullptr && !may_write_roles(*s, cur))
      throw tags::TagError("forbidden", "seu perfil não pode escrever em " + cur->path);
    if (writer) {
      written = co_await writer(ref, value);
    } else {
      written = engine.write(ref, value);
    }
  } catch (const Error& e) {
    // Every refusal carries a code and a message for the client; errors of
    // the connection itself are not Errors and end the connection.
    failure.emplace(e.code(), e.message());
  }
  if (!failure) {
    co_await send(s, Json{{"op", "write_ack"}, {"req", req}, {"ok", true}});
    _audit(*s, "write", written && !written->path.empty() ? written->path : py_str(ref), before,
           msg);
    co_return;
  }
  co_await send(s, Json{{"op", "write_ack"},
                        {"req", req},
                        {"ok", false},
                        {"code", failure->first},
                        {"message", failure->second}});
  _audit(*s, "write_denied", py_str(ref), nullptr, msg, failure->second);
}

asio::awaitable<void> RealtimeHub::op_alarms_subscribe(SessionPtr s, const Json& req) {
  if (alarms == nullptr) {
    co_await send(s, error_reply(req, "unavailable", "alarmes indisponíveis"));
    co_return;
  }
  // One instant: the unsent changes are dropped and the list and summary are
  // taken together; later changes reach the session through its sender.
  s->alarm_sub = true;
  s->alarm_changes.clear();
  s->alarm_removed.clear();
  Json items = Json::array();
  for (const auto& rec : alarms->active_records())
    if (rec && alarm_ok(*s, *rec)) items.push_back(*rec);
  Json summary = alarms->summary();
  co_await send(s, Json{{"op", "alarms"},
                        {"req", req},
                        {"full", true},
                        {"items", std::move(items)},
                        {"summary", std::move(summary)}});
}

asio::awaitable<void> RealtimeHub::op_hello(SessionPtr s, const Json& msg, const Json& req) {
  const std::string kind = text::lower(text::strip(field_text(msg, "client")));
  s->client = (kind == "studio" || kind == "view") ? kind : std::string();
  s->project = cut_chars(field_text(msg, "project"), 200);
  s->perf_key = s->client.empty() ? std::string("server_page")
                                  : session_key(s->client, s->station, s->username);
  co_await send(s, Json{{"op", "hello"},
                        {"req", req},
                        {"client", s->client.empty() ? std::string("outro") : s->client},
                        {"session", s->id},
                        {"address", s->station}});
}

void RealtimeHub::_audit(const Session& s, std::string kind, std::string target, Json before,
                         const Json& msg, std::string err) {
  if (!audit) return;
  const std::string scr = cut_chars(field_text(msg, "screen"), 200);
  std::string where;
  if (!scr.empty()) where = "Screen " + scr;
  if (!s.project.empty()) {
    if (!where.empty()) where += " · ";
    where += "projeto " + s.project;
  }
  std::string detail = std::move(err);
  if (!where.empty()) {
    if (!detail.empty()) detail += " · ";
    detail += where;
  }
  WriteAudit a;
  a.kind = std::move(kind);
  a.user = s.username;
  a.name = s.name;
  a.station = s.station;
  a.client = s.client;
  a.target = std::move(target);
  a.before = std::move(before);
  a.after = member(msg, "value");
  a.detail = std::move(detail);
  try {
    audit(a);
  } catch (const std::exception& e) {
    // The audit trail never costs the client its connection.
    logger().warning("auditoria: não foi possível gravar o evento {} ({})", a.kind, e.what());
  }
}

}  // namespace ox::realtime
