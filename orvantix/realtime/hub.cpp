// The hub registry: sessions, rows, read checks, the one writer of each
// session and the periodic check of the login sessions behind them.
#include "orvantix/realtime/hub.hpp"

#include <boost/system/system_error.hpp>

#include "orvantix/async/timeout.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/websocket.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/base/msgpack.hpp"
#include "orvantix/realtime/hub_internal.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/snapshots.hpp"
#include "orvantix/base/text.hpp"

namespace ox::realtime {

log::Logger& logger() { return log::get("orvantix.realtime"); }

std::string error_text(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "erro desconhecido";
  }
}

// --------------------------------------------------------------------- rows

const std::string& Row::json() const {
  if (json_.empty()) json_ = json::dump_compact(value);
  return json_;
}

const std::string& Row::msgpack() const {
  if (msgpack_.empty()) msgpack_ = ox::msgpack::pack(value);
  return msgpack_;
}

RowPtr tag_row(const tags::Tag& tag) {
  Json row = Json::array();
  auto& a = row.get_ref<Json::array_t&>();
  a.reserve(4);
  a.emplace_back(tag.id);
  a.emplace_back(tag.value);
  a.emplace_back(tags::to_string(tag.quality));
  a.emplace_back(tag.timestamp);
  return std::make_shared<const Row>(std::move(row));
}

RowPtr noread_row(const tags::Tag& tag) {
  return std::make_shared<const Row>(Json::array({tag.id, nullptr, "Bad", tag.timestamp}));
}

RowPtr alarm_pri_row(const tags::Tag& tag) {
  return std::make_shared<const Row>(
      Json::array({tag.id, tag.alarm_pri[0], tag.alarm_pri[1], tag.alarm_pri[2]}));
}

namespace {

// The role lists of the tag and of every tag its reference leads to.
bool chain_allows(const Session& s, const tags::TagPtr& tag, bool write) {
  const auto chain = tags::write_chain(tag);
  std::vector<const auth::RoleList*> lists;
  lists.reserve(chain.size());
  for (const auto& t : chain) lists.push_back(write ? &t->write_roles : &t->read_roles);
  const auth::RoleChain roles(lists.data(), lists.size());
  return write ? s.auth->tag_roles_ok(s.user.get(), roles)
               : s.auth->can_read_tag(s.user.get(), roles);
}

std::string cut_field(std::string_view in, std::size_t max_chars) {
  std::string out;
  std::size_t i = 0, n = 0;
  while (i < in.size() && n < max_chars) {
    char32_t cp;
    std::size_t len = text::decode_utf8(in, i, cp);
    if (len == 0) len = 1;
    const std::size_t keep = i + len;
    for (; i < keep && i < in.size(); ++i)
      out.push_back(in[i] == '/' || in[i] == '|' ? '_' : in[i]);
    ++n;
  }
  return out;
}

}  // namespace

bool can_read(const Session& s, const tags::TagPtr& tag) {
  if (s.auth == nullptr) return true;
  return chain_allows(s, tag, false);
}

bool may_write_roles(const Session& s, const tags::TagPtr& tag) {
  if (s.auth == nullptr) return true;
  return chain_allows(s, tag, true);
}

std::string session_key(std::string_view kind, std::string_view station, std::string_view user) {
  std::string st = cut_field(station, 60);
  if (st.empty()) st = "?";
  return std::string(kind) + "/" + st + "|" + cut_field(user, 60);
}

// ------------------------------------------------------------------ session

Session::Session(std::shared_ptr<http::WebSocket> w, bool bin)
    : id(_next_id++), ws(std::move(w)), binary(bin) {}

// ---------------------------------------------------------------------- hub

RealtimeHub::RealtimeHub(Executor ex, tags::TagEngine& eng, std::int64_t batch_ms,
                         AlarmFeed* alarm_feed)
    : Service("tempo real", ex),
      engine(eng),
      alarms(alarm_feed),
      ex_(ex),
      batch_ms_(batch_ms < 0 ? 0 : batch_ms) {
  // The engines may outlive the hub: every listener checks that it is alive.
  std::weak_ptr<Alive> alive = alive_;
  listener_ids_.push_back(engine.add_listener([this, alive](const tags::TagPtr& t) {
    if (!alive.expired()) _on_change(t);
  }));
  struct_listener_id_ =
      engine.add_struct_listener([this, alive](std::string_view ev, const tags::TagPtr& t) {
        if (!alive.expired()) _on_struct(ev, t);
      });
  if (alarms != nullptr) {
    alarms->add_listener([this, alive](std::string_view ev, const AlarmRecord& rec) {
      if (!alive.expired()) _on_alarm(ev, rec);
    });
  }
  engine.add_alarm_pri_listener([this, alive](const tags::TagPtr& t) {
    if (!alive.expired()) _on_alarm_pri(t);
  });
}

RealtimeHub::~RealtimeHub() {
  alive_.reset();
  for (auto id : listener_ids_) engine.remove_listener(id);
  if (struct_listener_id_) engine.remove_struct_listener(struct_listener_id_);
}

asio::awaitable<void> RealtimeHub::on_start() {
  if (!rights_running_ && !stopped_) {
    rights_running_ = true;
    task_group().spawn("hub:direitos", rights_loop());
  }
  co_return;
}

asio::awaitable<void> RealtimeHub::on_stop() {
  stopped_ = true;
  for (auto& [id, s] : sessions) end_session(*s, 1012, "servidor parando");
  co_return;
}

Task RealtimeHub::open(const SessionPtr& s) {
  if (stopped_) throw Error("unavailable", "tempo real parado", 503);
  sessions[s->id] = s;
  logger().info("cliente {} conectado ({})", s->id, s->binary ? "msgpack" : "json");
  if (!rights_running_ && !stopped_) {
    rights_running_ = true;
    task_group().spawn("hub:direitos", rights_loop());
  }
  s->writer_task = task_group().spawn(fmt::format("writer:{}", s->id), writer_loop(s));
  s->sender_task = task_group().spawn(fmt::format("sender:{}", s->id), sender_loop(s));
  return s->sender_task;
}

void RealtimeHub::close(const SessionPtr& s) {
  s->closed = true;
  s->wakeup.set();
  for (const auto& [id, slot] : s->subs) drop_subscriber(id, s.get());
  auto it = sessions.find(s->id);
  if (it != sessions.end() && it->second == s) sessions.erase(it);
  logger().info("cliente {} desconectado", s->id);
}

void RealtimeHub::end_session(Session& s, int code, std::string reason) {
  if (s.ending) return;
  s.ending = true;
  if (code == 1008) ++sessions_cut_;
  s.end_code = code;
  s.end_reason = std::move(reason);
  s.ended.set();
  // Nothing more is written: whoever waits on a queued frame learns it now.
  if (!s.broken)
    s.broken =
        std::make_exception_ptr(boost::system::system_error(asio::error::connection_aborted));
  s.out_ready.set();
}

void RealtimeHub::subscribe_id(Session& s, std::int64_t id) {
  if (s.subs.count(id)) return;
  std::uint32_t slot;
  if (!s.free_slots.empty()) {
    slot = s.free_slots.back();
    s.free_slots.pop_back();
  } else {
    slot = s.next_slot++;
  }
  s.subs.emplace(id, slot);
  subscribers_[id].emplace_back(&s, slot);
}

void RealtimeHub::unsubscribe_id(Session& s, std::int64_t id) {
  auto it = s.subs.find(id);
  if (it == s.subs.end()) return;
  const std::uint32_t slot = it->second;
  // Nothing of the tag stays queued, so the slot can serve another tag.
  s.pending.erase(slot);
  s.pending_ap.erase(slot);
  s.free_slots.push_back(slot);
  s.subs.erase(it);
  drop_subscriber(id, &s);
}

void RealtimeHub::drop_subscriber(std::int64_t id, Session* s) {
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return;
  auto& list = it->second;
  for (auto& p : list)
    if (p.first == s) {
      p = list.back();
      list.pop_back();
      break;
    }
  if (list.empty()) subscribers_.erase(it);
}

std::size_t RealtimeHub::subscriber_count(std::int64_t tag_id) const {
  auto it = subscribers_.find(tag_id);
  return it == subscribers_.end() ? 0 : it->second.size();
}

Json RealtimeHub::session_counts() const {
  int studio = 0, view = 0, others = 0;
  Json projects = Json::object();
  for (const auto& [id, s] : sessions) {
    const std::string kind = (s->client == "studio" || s->client == "view") ? s->client : "outros";
    if (kind == "studio")
      ++studio;
    else if (kind == "view")
      ++view;
    else
      ++others;
    if (kind != "outros" && !s->project.empty()) {
      Json& p = projects[s->project];
      if (p.is_null()) p = Json{{"studio", 0}, {"view", 0}};
      p[kind] = p[kind].get<int>() + 1;
    }
  }
  return Json{
      {"studio", studio}, {"view", view}, {"outros", others}, {"projetos", std::move(projects)}};
}

bool RealtimeHub::alarm_ok(const Session& s, const Json& record) const {
  if (s.auth == nullptr) return true;
  std::string path;
  if (record.is_object()) {
    auto it = record.find("tag");
    if (it != record.end() && it->is_string()) path = it->get<std::string>();
  }
  const tags::TagPtr* tag = engine.tags_by_path().find(path);
  if (tag == nullptr) return true;
  return can_read(s, *tag);
}

// ------------------------------------------------------------------- writer

std::shared_ptr<Session::Frame> RealtimeHub::enqueue(Session& s, std::string data, bool binary) {
  if (s.broken) std::rethrow_exception(s.broken);
  if (s.outq.size() >= MAX_QUEUED_FRAMES) {
    // The client takes nothing while messages keep coming: it is cut off
    // rather than held in memory.
    end_session(s, 1008, "fila de envio cheia");
    std::rethrow_exception(s.broken);
  }
  auto f = std::make_shared<Session::Frame>();
  f->data = std::move(data);
  f->binary = binary;
  s.outq.push_back(f);
  s.out_ready.set();
  return f;
}

asio::awaitable<void> RealtimeHub::wait_frame(std::shared_ptr<Session::Frame> f) {
  if (!f->done.is_set()) co_await f->done.wait();
  if (f->error) std::rethrow_exception(f->error);
}

asio::awaitable<void> RealtimeHub::writer_loop(SessionPtr s) {
  std::exception_ptr failure;
  try {
    for (;;) {
      while (s->outq.empty() && !s->broken) {
        s->out_ready.clear();
        co_await s->out_ready.wait();
      }
      if (s->broken) break;
      auto f = s->outq.front();
      s->outq.pop_front();
      std::exception_ptr ep;
      // The rights loop watches how long this write takes (SEND_LIMIT):
      // a timer per frame would cost more than the frame.
      s->writing_since = std::chrono::steady_clock::now();
      try {
        if (f->binary) {
          co_await s->ws->send_binary(std::move(f->data));
        } else {
          co_await s->ws->send_text(std::move(f->data));
        }
      } catch (...) {
        ep = std::current_exception();
      }
      s->writing_since.reset();
      if (ep && is_cancellation(ep)) {
        // Cut by the watchdog or at the end: for whoever waits on the frame
        // it is a failed send, not a cancellation of their own.
        f->error = std::make_exception_ptr(boost::system::system_error(asio::error::timed_out));
        f->done.set();
        std::rethrow_exception(ep);
      }
      f->error = ep;
      f->done.set();
      if (ep) {
        logger().debug("sessão {}: envio falhou ({})", s->id, error_text(ep));
        failure = ep;
        break;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!s->broken)
    s->broken =
        failure && !is_cancellation(failure)
            ? failure
            : std::make_exception_ptr(boost::system::system_error(asio::error::connection_aborted));
  // Nobody may wait for a frame that will never be written.
  for (auto& f : s->outq) {
    f->error = s->broken;
    f->done.set();
  }
  s->outq.clear();
  if (!is_cancellation(failure)) end_session(*s, 1011, "falha no envio");
  if (is_cancellation(failure)) std::rethrow_exception(failure);
}

asio::awaitable<void> RealtimeHub::send(SessionPtr s, const Json& msg) {
  auto f = s->binary ? enqueue(*s, ox::msgpack::pack(msg), true)
                     : enqueue(*s, json::dump_compact(msg), false);
  co_await wait_frame(std::move(f));
}

asio::awaitable<void> RealtimeHub::send_text(SessionPtr s, std::string text) {
  co_await wait_frame(enqueue(*s, std::move(text), false));
}

asio::awaitable<void> RealtimeHub::send_rows(SessionPtr s, std::string_view op,
                                             const std::vector<RowPtr>& rows) {
  std::string out;
  if (s->binary) {
    // {"op": <op>, "v": [rows...]}, the rows already packed.
    out.push_back(static_cast<char>(0x82));
    out.push_back(static_cast<char>(0xa2));
    out += "op";
    out.push_back(static_cast<char>(0xa0 | op.size()));
    out += op;
    out.push_back(static_cast<char>(0xa1));
    out += "v";
    const std::size_t n = rows.size();
    if (n < 16) {
      out.push_back(static_cast<char>(0x90 | n));
    } else if (n < 65536) {
      out.push_back(static_cast<char>(0xdc));
      out.push_back(static_cast<char>(n >> 8));
      out.push_back(static_cast<char>(n & 0xff));
    } else {
      out.push_back(static_cast<char>(0xdd));
      for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    for (const auto& r : rows) out += r->msgpack();
    co_await wait_frame(enqueue(*s, std::move(out), true));
    co_return;
  }
  out.reserve(16 + rows.size() * 32);
  out += "{\"op\":\"";
  out += op;
  out += "\",\"v\":[";
  bool first = true;
  for (const auto& r : rows) {
    if (!first) out.push_back(',');
    first = false;
    out += r->json();
  }
  out += "]}";
  co_await wait_frame(enqueue(*s, std::move(out), false));
}

// ------------------------------------------------------------------- rights

bool RealtimeHub::refresh_rights(Session& s) {
  if (s.auth == nullptr) return true;
  auto check = s.auth->check_token(s.token, s.station);
  if (!check.user || check.user->user().must_change_password ||
      !s.auth->perms(*check.user).contains("read")) {
    end_session(s, 4401, "sessão encerrada");
    return false;
  }
  s.user = std::make_shared<const auth::UserView>(std::move(*check.user));
  return true;
}

bool RealtimeHub::still_signed_in(const Session& s) const {
  if (s.auth == nullptr || !s.auth->enabled()) return true;
  if (!s.token) return false;
  // Read without renewing the login session: an open socket alone must not
  // keep a login alive.
  auto login = s.auth->lookup(*s.token);
  if (!login || login->expires < s.auth->now()) return false;
  if (login->username == auth::SYSTEM_USERNAME) return true;
  try {
    auto user = s.auth->get_user(login->username);
    return user && user->enabled;
  } catch (const Error&) {
    return false;
  }
}

asio::awaitable<void> RealtimeHub::rights_loop() {
  for (;;) {
    co_await sleep_for(rights_check_every);
    std::vector<SessionPtr> open;
    for (auto& [id, s] : sessions) open.push_back(s);
    const auto now = std::chrono::steady_clock::now();
    for (auto& s : open) {
      if (s->writing_since && now - *s->writing_since > send_limit) {
        // A client that takes nothing holds only its own session: cut it.
        logger().debug("sessão {}: envio parado há mais de {} ms", s->id, send_limit.count());
        s->writer_task.cancel();
        end_session(*s, 1008, "envio parado");
        continue;
      }
      if (s->ending || s->closed) continue;
      bool ok = true;
      try {
        ok = still_signed_in(*s);
      } catch (const std::exception& e) {
        logger().debug("sessão {}: verificação do login falhou ({})", s->id, e.what());
      }
      if (!ok) end_session(*s, 4401, "sessão encerrada");
    }
  }
}

}  // namespace ox::realtime
