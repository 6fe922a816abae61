#include "orvantix/realtime/edit_presence.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "orvantix/app/state.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/request.hpp"
#include "orvantix/http/response.hpp"
#include "orvantix/http/router.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/realtime/client_address.hpp"

namespace ox::realtime {

std::int64_t _now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

constexpr std::string_view kPrefix = "/api/projects/";

// The first `n` characters (code points) of a UTF-8 text.
std::string cut(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    char32_t cp;
    std::size_t len = text::decode_utf8(s, i, cp);
    i += len == 0 ? 1 : len;
    ++count;
  }
  return std::string(s.substr(0, i));
}

std::string as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return text::float_to_text(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return json::dump_compact(v, true);
}

// The client id: the text of `client` when set, cut to 64 characters.
std::string client_id(const Json& client) {
  return text::truthy(client) ? cut(as_text(client), MAX_CLIENT_ID) : "";
}

// A decimal integer as a text may hold it: blanks around, a sign, digits
// with single "_" between them.
std::optional<std::int64_t> parse_int_text(std::string_view raw) {
  std::string_view s = text::trim_ascii(raw);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  std::int64_t v = 0;
  char prev = 0;
  for (char c : s) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
    } else if (c >= '0' && c <= '9') {
      if (v > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
      v = v * 10 + (c - '0');
    } else {
      return std::nullopt;
    }
    prev = c;
  }
  return negative ? -v : v;
}

// An integer from a number (truncated) or a decimal text.
std::optional<std::int64_t> read_int(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (v.is_string()) return parse_int_text(v.get<std::string>());
  return std::nullopt;
}

std::optional<auth::UserView> token_user(app::AppState& app, const http::Request& req) {
  if (app.auth == nullptr) return std::nullopt;
  const std::string header(req.header(auth::SESSION_HEADER).value_or(""));
  const std::string sid = req.query(auth::SESSION_QUERY).value_or("");
  const std::string cookie = req.cookie(std::string(auth::COOKIE)).value_or("");
  try {
    return app.auth->user_for_token(auth::request_token(header, sid, cookie), req.client_address());
  } catch (const Error&) {
    // A token the users service refuses: nobody. A fault of the service is
    // not hidden as "nobody"; it fails the request and is logged there.
    return std::nullopt;
  }
}

// The project a path under the prefix belongs to (its first segment).
std::string project_of(std::string_view path) {
  std::string_view rest = path.substr(kPrefix.size());
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace

template <class V>
void EditPresence::Ordered<V>::set(const std::string& key, V value) {
  auto it = index.find(key);
  if (it != index.end()) {
    it->second->second = std::move(value);
    return;
  }
  items.emplace_back(key, std::move(value));
  index.emplace(key, std::prev(items.end()));
}

template <class V>
void EditPresence::Ordered<V>::erase(const std::string& key) {
  auto it = index.find(key);
  if (it == index.end()) return;
  items.erase(it->second);
  index.erase(it);
}

EditPresence::EditPresence() : EditPresence(Clocks{}) {}

EditPresence::EditPresence(Clocks clocks) : clocks_(std::move(clocks)) {
  if (!clocks_.monotonic_s) {
    clocks_.monotonic_s = [] {
      using namespace std::chrono;
      return duration<double>(steady_clock::now().time_since_epoch()).count();
    };
  }
  if (!clocks_.wall_ms) clocks_.wall_ms = _now_ms;
}

Json EditPresence::heartbeat(std::string_view project, const Json& client, const Requester& who,
                             const Json& docs) {
  const double now = clocks_.monotonic_s();
  const std::string id = client_id(client);
  // The report is read before the lock is taken.
  Ordered<std::int64_t> mine;
  if (docs.is_array()) {
    for (const auto& d : docs) {
      if (d.is_object()) {
        auto dirty = d.find("dirty");
        auto key = d.find("key");
        if (dirty != d.end() && text::truthy(*dirty) && key != d.end() && text::truthy(*key)) {
          std::int64_t since;
          auto s = d.find("since");
          if (s != d.end() && text::truthy(*s)) {
            auto v = read_int(*s);
            if (!v) throw Error("bad_value", "'since' inválido: " + as_text(*s), 400);
            since = *v;
          } else {
            since = clocks_.wall_ms();
          }
          mine.set(cut(as_text(*key), MAX_DOC_KEY), since);
        }
      }
      if (mine.items.size() >= MAX_DOCS) break;
    }
  }

  Json answer = Json::array();
  const std::string wanted = text::lower(project);
  std::lock_guard lock(_lock);
  for (auto it = _clients.items.begin(); it != _clients.items.end();) {
    if (now - it->second.seen > EXPIRE_S) {
      _clients.index.erase(it->first);
      it = _clients.items.erase(it);
    } else {
      ++it;
    }
  }
  if (!id.empty()) {
    EditorEntry entry;
    entry.project = std::string(project);
    entry.seen = now;
    entry.user = who.user;
    entry.name = who.name;
    entry.station = who.station;
    const EditorEntry* old = nullptr;
    if (auto found = _clients.index.find(id); found != _clients.index.end())
      old = &found->second->second;
    for (const auto& [key, since] : mine.items) {
      std::int64_t keep = since;
      if (old != nullptr)
        for (const auto& [k, s] : old->docs)
          if (k == key) {
            keep = s;
            break;
          }
      entry.docs.emplace_back(key, keep);
    }
    _clients.set(id, std::move(entry));
  }
  for (const auto& [cid, e] : _clients.items) {
    if (cid == id || text::lower(e.project) != wanted) continue;
    for (const auto& [key, since] : e.docs)
      answer.push_back(Json{{"key", key},
                            {"user", e.user},
                            {"name", e.name},
                            {"station", e.station},
                            {"since", since}});
  }
  return answer;
}

void EditPresence::leave(const Json& client) {
  const std::string id = client_id(client);
  std::lock_guard lock(_lock);
  _clients.erase(id);
}

std::optional<LastSave> EditPresence::conflict(std::string_view path, std::string_view client,
                                               const Json& since) const {
  auto limit = read_int(since);
  if (!limit || since.is_boolean()) return std::nullopt;
  const std::string key = text::lower(path);
  std::optional<LastSave> save;
  {
    std::lock_guard lock(_lock);
    if (auto it = _saves.index.find(key); it != _saves.index.end()) save = it->second->second;
  }
  if (save && save->client != client && save->at > *limit) return save;
  return std::nullopt;
}

void EditPresence::saved(std::string_view path, std::string_view client, const Requester& who) {
  LastSave s{std::string(client), who.user, who.name, who.station, clocks_.wall_ms()};
  std::lock_guard lock(_lock);
  _saves.set(text::lower(path), std::move(s));
  if (_saves.items.size() > MAX_SAVES) {
    for (std::size_t i = 0; i < SAVES_TRIM && !_saves.items.empty(); ++i) {
      _saves.index.erase(_saves.items.front().first);
      _saves.items.pop_front();
    }
  }
}

std::size_t EditPresence::save_count() const {
  std::lock_guard lock(_lock);
  return _saves.items.size();
}

std::size_t EditPresence::client_count() const {
  std::lock_guard lock(_lock);
  return _clients.items.size();
}

Requester requester(app::AppState& app, const http::Request& req) {
  Requester r;
  if (auto u = token_user(app, req)) {
    r.user = u->username();
    r.name = u->user().name;
  }
  r.station = host_only(req.client_address());
  return r;
}

http::Layer edit_conflict(app::AppState& app, EditPresence& presence) {
  return [&app, &presence](http::Request& req, http::Next next) -> asio::awaitable<http::Response> {
    const std::string& path = req.path();
    if (!path.starts_with(kPrefix)) co_return co_await next(req);
    const std::string client(req.header("x-ox-client").value_or(""));
    const bool put = req.method() == "PUT";
    if (put && !client.empty() && req.header("x-ox-force").value_or("").empty()) {
      auto user = token_user(app, req);
      // Only someone who may save here learns who saved last.
      if (user && app.auth->perms(*user).contains("edit_projects") &&
          app.auth->can_project(&*user, project_of(path))) {
        auto since_header = req.header("x-ox-since");
        const Json since = since_header ? Json(std::string(*since_header)) : Json(nullptr);
        if (auto save = presence.conflict(path, client, since)) {
          Json detail{
              {"code", "changed"},  {"message", "outra pessoa salvou isto depois que você abriu"},
              {"by", save->user},   {"user", save->user},
              {"name", save->name}, {"station", save->station},
              {"at", save->at}};
          co_return http::Response::json(Json{{"detail", std::move(detail)}}, 409);
        }
      }
    }
    const std::int64_t t = presence.now_ms();
    http::Response res = co_await next(req);
    res.set_header("X-OX-Time", std::to_string(t));
    if (put && res.status() < 400)
      presence.saved(path, client.empty() ? "?" : client, requester(app, req));
    co_return res;
  };
}

std::unique_ptr<EditPresence> install(http::Application& application, app::AppState& app) {
  auto presence = std::make_unique<EditPresence>();
  app.edit_presence = presence.get();
  application.use(edit_conflict(app, *presence));
  return presence;
}

void add_presence_route(http::Router& r, app::AppState& app) {
  r.post("/api/projects/{name}/presence",
         [&app](http::Request& req) -> asio::awaitable<http::Response> {
           const Json& body = req.body_json();
           if (!body.is_object()) throw Error("bad_value", "o corpo deve ser um objeto", 400);
           if (app.edit_presence == nullptr)
             throw Error("unavailable", "presença indisponível", 503);
           auto member = [&body](const char* key) -> Json {
             auto it = body.find(key);
             return it == body.end() ? Json(nullptr) : *it;
           };
           if (text::truthy(member("leave"))) {
             app.edit_presence->leave(member("client"));
             co_return http::Response::json(Json{{"others", Json::array()}});
           }
           Json others = app.edit_presence->heartbeat(req.param("name"), member("client"),
                                                      requester(app, req), member("docs"));
           co_return http::Response::json(Json{{"others", std::move(others)}});
         })
      .require("read");
}

std::string host_only(std::string address) {
  if (address.starts_with("::ffff:") && address.find('.') != std::string::npos) address.erase(0, 7);
  return address;
}

}  // namespace ox::realtime
