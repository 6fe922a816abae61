// Notices of other services to chosen sessions. Each frame is handed to
// every chosen session's writer first and then awaited, so one slow client
// costs the caller at most one SEND_LIMIT, not one per client.
#include <boost/system/system_error.hpp>

#include "orvantix/base/msgpack.hpp"
#include "orvantix/realtime/hub_internal.hpp"
#include "orvantix/base/text.hpp"

namespace ox::realtime {

asio::awaitable<int> RealtimeHub::broadcast(const Json& msg,
                                            const std::function<bool(const Session&)>& filter,
                                            std::string_view failure_text) {
  auto log_failure = [failure_text](std::int64_t id, const std::string& err) {
    logger().debug("sessão {}: {} ({})", id, failure_text, err);
  };
  std::vector<SessionPtr> snapshot;
  snapshot.reserve(sessions.size());
  for (auto& [id, s] : sessions) snapshot.push_back(s);

  // Each format is encoded once for all sessions.
  std::optional<std::string> as_json, as_msgpack;
  std::vector<std::pair<SessionPtr, std::shared_ptr<Session::Frame>>> queued;
  for (auto& s : snapshot) {
    if (!filter(*s)) continue;
    try {
      std::optional<std::string>& enc = s->binary ? as_msgpack : as_json;
      if (!enc) enc = s->binary ? ox::msgpack::pack(msg) : json::dump_compact(msg);
      queued.emplace_back(s, enqueue(*s, *enc, s->binary));
    } catch (const std::exception& e) {
      log_failure(s->id, e.what());
    }
  }
  int count = 0;
  for (auto& [s, frame] : queued) {
    try {
      co_await wait_frame(frame);
      ++count;
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      log_failure(s->id, e.what());
    } catch (const Error& e) {
      log_failure(s->id, e.message());
    } catch (const std::exception& e) {
      log_failure(s->id, e.what());
    }
  }
  co_return count;
}

asio::awaitable<int> RealtimeHub::project_disabled(std::string project) {
  const Json msg{{"op", "project_disabled"}, {"project", project}};
  co_return co_await broadcast(
      msg,
      [&project](const Session& s) {
        return s.client == "view" && !s.closed && s.project == project;
      },
      "aviso de projeto desabilitado não enviado");
}

asio::awaitable<int> RealtimeHub::project_changed(std::string project, std::string what,
                                                  std::string path, std::string mode) {
  const Json msg{{"op", "project_changed"},
                 {"project", project},
                 {"what", what},
                 {"path", path},
                 {"mode", mode}};
  co_return co_await broadcast(
      msg,
      [&project](const Session& s) {
        return s.client == "view" && !s.closed && s.project == project;
      },
      "aviso de projeto salvo não enviado");
}

asio::awaitable<int> RealtimeHub::session_message(std::string name, Json payload,
                                                  std::optional<std::string> project,
                                                  std::optional<std::string> user) {
  const Json msg{{"op", "session_message"}, {"name", name}, {"payload", std::move(payload)}};
  const std::string want_project = project ? text::lower(*project) : std::string();
  const std::string want_user = user ? text::lower(*user) : std::string();
  co_return co_await broadcast(
      msg,
      [&](const Session& s) {
        if (s.client != "view" || s.closed) return false;
        if (!want_project.empty() && text::lower(s.project) != want_project) return false;
        if (!want_user.empty() && text::lower(s.username) != want_user) return false;
        return true;
      },
      "mensagem não enviada");
}

asio::awaitable<int> RealtimeHub::server_renamed(std::string name) {
  const Json msg{{"op", "server_info"}, {"name", name}};
  co_return co_await broadcast(
      msg, [](const Session& s) { return !s.closed; }, "aviso de nome do Server não enviado");
}

}  // namespace ox::realtime
