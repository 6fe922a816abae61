// Change capture and the batching sender: the listeners only fill the
// accumulators of the interested sessions and wake their senders; each
// sender gathers for `batch_ms`, takes everything at once and pushes it.
#include <algorithm>
#include <map>
#include <utility>

#include "orvantix/async/timeout.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/realtime/hub_internal.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"

namespace ox::realtime {

void RealtimeHub::_on_change(const tags::TagPtr& tag) {
  auto it = subscribers_.find(tag->id);
  if (it == subscribers_.end()) return;
  RowPtr row;
  for (auto [s, slot] : it->second) {
    if (!s->noread.empty() && s->noread.count(tag->id)) continue;
    if (!row) row = tag_row(*tag);
    s->pending.set(slot, row);
    s->wakeup.set();
  }
}

void RealtimeHub::_on_alarm_pri(const tags::TagPtr& tag) {
  auto it = subscribers_.find(tag->id);
  if (it == subscribers_.end()) return;
  RowPtr row;
  for (auto [s, slot] : it->second) {
    if (!s->noread.empty() && s->noread.count(tag->id)) continue;
    if (!row) row = alarm_pri_row(*tag);
    s->pending_ap.set(slot, row);
    s->wakeup.set();
  }
}

void RealtimeHub::_on_struct(std::string_view event, const tags::TagPtr& tag) {
  const std::int64_t id = tag->id;
  auto record =
      std::make_shared<const Json>(Json{{"event", event}, {"id", id}, {"path", tag->path}});
  for (auto& [sid, sp] : sessions) {
    Session& s = *sp;
    if (event == "removed") {
      // Its value row and its alarm-priority row go too: nothing of a tag
      // follows the news of its removal.
      unsubscribe_id(s, id);
      s.noread.erase(id);
    } else if (auto sub = s.subs.find(id); sub != s.subs.end()) {
      const bool readable = can_read(s, tag);
      const bool listed = s.noread.count(id) > 0;
      if (readable && listed) {
        s.noread.erase(id);
        s.pending.set(sub->second, tag_row(*tag));
      } else if (!readable && !listed) {
        s.noread.insert(id);
        s.pending.set(sub->second, noread_row(*tag));
      }
    }
    s.struct_events.push_back(record);
    s.wakeup.set();
  }
}

void RealtimeHub::_on_alarm(std::string_view event, const AlarmRecord& rec) {
  if (!rec) return;
  const Json& r = *rec;
  auto flag = [&r](const char* key) {
    auto it = r.find(key);
    return it != r.end() && it->is_boolean() && it->get<bool>();
  };
  const bool gone = event == "remove" || flag("shelved") || flag("suppressed");
  std::string alarm_id;
  if (auto it = r.find("id"); it != r.end())
    alarm_id = it->is_string() ? it->get<std::string>() : py_str(*it);
  bool looked_up = false;
  const tags::TagPtr* tag = nullptr;
  std::map<std::pair<const void*, const void*>, bool> verdicts;
  for (auto& [sid, sp] : sessions) {
    Session& s = *sp;
    if (!s.alarm_sub) continue;
    bool visible = true;
    if (!gone && s.auth != nullptr) {
      const auto key =
          std::make_pair(static_cast<const void*>(s.auth), static_cast<const void*>(s.user.get()));
      auto v = verdicts.find(key);
      if (v == verdicts.end()) {
        if (!looked_up) {
          looked_up = true;
          std::string path;
          if (auto it = r.find("tag"); it != r.end() && it->is_string())
            path = it->get<std::string>();
          tag = engine.tags_by_path().find(path);
        }
        v = verdicts.emplace(key, tag == nullptr || can_read(s, *tag)).first;
      }
      visible = v->second;
    }
    if (gone || !visible) {
      s.alarm_changes.erase(alarm_id);
      s.alarm_removed.insert(alarm_id);
    } else {
      s.alarm_removed.erase(alarm_id);
      s.alarm_changes.set(alarm_id, rec);
    }
    s.wakeup.set();
  }
}

std::string RealtimeHub::_alarm_json(const AlarmRecord& rec) {
  auto it = _acache.find(rec.get());
  if (it != _acache.end() && it->second.first == rec) return it->second.second;
  std::string text = json::dump_compact(*rec);
  ++alarm_encodings_;
  if (_acache.empty() && !stopped_) {
    // Every entry lives at most 2 s: the first one schedules the clear.
    std::weak_ptr<Alive> alive = alive_;
    task_group().spawn("hub:alarm-cache",
                 [](RealtimeHub* hub, std::weak_ptr<Alive> alive) -> asio::awaitable<void> {
                   co_await sleep_for(std::chrono::seconds(2));
                   if (!alive.expired()) hub->_acache.clear();
                 }(this, alive));
  }
  _acache[rec.get()] = {rec, text};
  return text;
}

std::string RealtimeHub::_alarms_text(const std::vector<AlarmRecord>& changes,
                                      const std::vector<std::string>& removed) {
  std::string out = "{\"op\":\"alarms\",\"changes\":[";
  bool first = true;
  for (const auto& rec : changes) {
    if (!first) out.push_back(',');
    first = false;
    out += _alarm_json(rec);
  }
  out += "],\"removed\":";
  out += json::dump_compact(Json(removed));
  out += ",\"summary\":";
  out += json::dump_compact(alarms->summary());
  out += "}";
  return out;
}

asio::awaitable<void> RealtimeHub::sender_loop(SessionPtr s) {
  std::exception_ptr failure;
  try {
    while (!s->closed) {
      co_await s->wakeup.wait();
      const auto ms = batch_ms();
      if (ms > 0) co_await sleep_for(std::chrono::milliseconds(ms));
      if (s->closed) break;
      // One step, no wait inside: what a listener adds later belongs to the
      // next cycle.
      std::vector<RowPtr> batch = s->pending.take_values();
      std::vector<RowPtr> apri = s->pending_ap.take_values();
      std::vector<std::shared_ptr<const Json>> events = std::move(s->struct_events);
      s->struct_events.clear();
      std::vector<AlarmRecord> achanges = s->alarm_changes.take_values();
      std::vector<std::string> aremoved(s->alarm_removed.begin(), s->alarm_removed.end());
      s->alarm_removed.clear();
      s->wakeup.clear();

      if (!events.empty()) {
        Json list = Json::array();
        for (const auto& e : events) list.push_back(*e);
        co_await send(s, Json{{"op", "tags_changed"}, {"events", std::move(list)}});
      }
      if ((!achanges.empty() || !aremoved.empty()) && s->alarm_sub && alarms != nullptr) {
        if (s->binary) {
          Json changes = Json::array();
          for (const auto& rec : achanges) changes.push_back(*rec);
          co_await send(s, Json{{"op", "alarms"},
                                {"changes", std::move(changes)},
                                {"removed", Json(aremoved)},
                                {"summary", alarms->summary()}});
        } else {
          co_await send_text(s, _alarms_text(achanges, aremoved));
        }
      }
      if (!batch.empty()) {
        s->sent_updates += batch.size();
        co_await send_rows(s, "update", batch);
      }
      if (!apri.empty()) co_await send_rows(s, "alarm_pri", apri);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (is_cancellation(failure)) std::rethrow_exception(failure);
  logger().debug("sessão {}: envio encerrado ({})", s->id, error_text(failure));
  // A session that no longer receives anything must not look alive: its
  // client sees the close and reconnects.
  end_session(*s, 1011, "envio encerrado");
}

}  // namespace ox::realtime
