#pragma once
// The realtime hub: one Session per open /ws/tags WebSocket, the client
// requests of those sessions, the batched pushes of tag, structure and alarm
// changes, and the notices other services send to chosen sessions.
//
// Threading: everything here runs on the event-loop thread (the listeners are
// called synchronously by the engines on that thread), so nothing is locked.
// Each session has exactly one writer coroutine, fed by a bounded queue; a
// session whose queue overflows, whose write takes longer than SEND_LIMIT or
// whose sender fails is ended, so the client sees the close and reconnects.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "orvantix/async/asio.hpp"
#include "orvantix/async/service.hpp"
#include "orvantix/async/sync.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/realtime/ordered_map.hpp"
#include "orvantix/tags/engine_fwd.hpp"

namespace ox::http {
class WebSocket;
}
namespace ox::auth {
class AuthManager;
class UserView;
}  // namespace ox::auth
namespace ox::realtime {

// Bounds of one session's outgoing side: frames waiting for the writer, and
// how long one write may take (checked every RIGHTS_CHECK_EVERY).
inline constexpr std::size_t MAX_QUEUED_FRAMES = 256;
inline constexpr std::chrono::seconds SEND_LIMIT{10};
// How often open sessions are checked against the login sessions (logout,
// expiry, disabled user).
inline constexpr std::chrono::milliseconds RIGHTS_CHECK_EVERY{1000};
// Paths one `subscribe` may name: a larger screen subscribes in several
// messages, and no single message holds the event loop for long.
inline constexpr std::size_t MAX_SUBSCRIBE_PATHS = 50000;

// A four-item row ([id, value, quality, timestamp] or an alarm-priority row)
// built once per change and shared by every session that receives it; its
// two encodings are made on first use.
struct Row {
  explicit Row(Json v) : value(std::move(v)) {}
  Json value;
  const std::string& json() const;
  const std::string& msgpack() const;

 private:
  mutable std::string json_;
  mutable std::string msgpack_;
};
using RowPtr = std::shared_ptr<const Row>;

// An alarm record as the alarm engine publishes it: one new object per
// event, shared by every session that receives it.
using AlarmRecord = std::shared_ptr<const Json>;

// What the hub needs of the alarm engine.
class AlarmFeed {
 public:
  using Listener = std::function<void(std::string_view event, const AlarmRecord& record)>;
  virtual ~AlarmFeed() = default;
  // The hub's listener does not ask for the events of shelved or suppressed
  // alarms (other than "remove", "shelve" and "unshelve").
  virtual void add_listener(Listener cb) = 0;
  // Every listed alarm, highest priority first, then the latest activated.
  virtual std::vector<AlarmRecord> active_records() = 0;
  virtual Json summary() = 0;
};

// One audit record of a tag write requested over the WebSocket.
struct WriteAudit {
  std::string kind;  // "write" or "write_denied"
  std::string user;
  std::string name;
  std::string station;
  std::string client;
  std::string target;
  Json before;
  Json after;
  std::string detail;
};

// The asynchronous tag write of the engine: converts the value, follows
// references, waits for the device; throws tags::TagError.
using TagWriter = std::function<asio::awaitable<tags::TagPtr>(Json ref, Json value)>;

struct Session {
  Session(std::shared_ptr<http::WebSocket> ws, bool binary = false);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The next session number; numbers are never reused while the process runs.
  static inline std::int64_t _next_id = 1;

  std::int64_t id;
  std::shared_ptr<http::WebSocket> ws;
  bool binary = false;
  // Subscribed tag id -> the slot of its pending rows.
  std::unordered_map<std::int64_t, std::uint32_t> subs;
  SlotQueue<RowPtr> pending;
  AsyncEvent wakeup;
  bool closed = false;
  std::uint64_t sent_updates = 0;
  std::vector<std::shared_ptr<const Json>> struct_events;
  std::string username;
  bool can_write = true;
  bool alarm_sub = false;
  OrderedMap<std::string, AlarmRecord> alarm_changes;
  std::set<std::string> alarm_removed;
  std::string client;
  std::string project;
  std::string name;
  std::string station;
  std::string perf_key = "server_page";
  std::shared_ptr<const auth::UserView> user;
  auth::AuthManager* auth = nullptr;
  std::unordered_set<std::int64_t> noread;
  SlotQueue<RowPtr> pending_ap;
  // Slots given back by unsubscribed tags, and the next new one.
  std::vector<std::uint32_t> free_slots;
  std::uint32_t next_slot = 0;

  // The login token the connection was opened with: every request and the
  // periodic check re-read the user's rights through it.
  std::optional<std::string> token;

  // --- the end of the connection -------------------------------------------
  // Set by end_session(); the endpoint then stops reading and closes the
  // WebSocket with end_code.
  AsyncEvent ended;
  bool ending = false;
  int end_code = 1000;
  std::string end_reason;

  // --- the one writer ------------------------------------------------------
  struct Frame;
  std::deque<std::shared_ptr<Frame>> outq;
  AsyncEvent out_ready;
  // The first failure of the writer; later sends fail at once.
  std::exception_ptr broken;
  // Start of the write in progress, none between writes.
  std::optional<std::chrono::steady_clock::time_point> writing_since;
  Task sender_task;
  Task writer_task;
};
using SessionPtr = std::shared_ptr<Session>;

// The value row [id, value, quality, timestamp] and the no-read row
// [id, null, "Bad", timestamp] of a tag as it is now.
RowPtr tag_row(const tags::Tag& tag);
RowPtr noread_row(const tags::Tag& tag);
// Whether the session's user may read the tag (its read roles and those of
// every tag along its reference chain); true for a session without `auth`.
bool can_read(const Session& s, const tags::TagPtr& tag);

// The performance label of a Studio or View session: kind "/" station "|"
// user, with "/" and "|" replaced by "_", each cut to 60 characters, an
// empty station shown as "?".
std::string session_key(std::string_view kind, std::string_view station, std::string_view user);

class RealtimeHub : public Service {
 public:
  RealtimeHub(Executor ex, tags::TagEngine& engine, std::int64_t batch_ms = 100,
              AlarmFeed* alarms = nullptr);
  ~RealtimeHub();
  RealtimeHub(const RealtimeHub&) = delete;
  RealtimeHub& operator=(const RealtimeHub&) = delete;

  // start() runs the periodic rights check; stop() ends every session and
  // task. Sessions may open before start: the group exists from the start.

  tags::TagEngine& engine;
  AlarmFeed* alarms;
  // Open sessions by number.
  std::map<std::int64_t, SessionPtr> sessions;
  // Where the audit records of WebSocket writes go; none when empty.
  std::function<void(const WriteAudit&)> audit;
  // How long one frame's write may take, and how often that and the login
  // sessions are checked.
  std::chrono::milliseconds send_limit = SEND_LIMIT;
  std::chrono::milliseconds rights_check_every = RIGHTS_CHECK_EVERY;

  // The asynchronous tag write (device, remote and reference tags); when
  // empty, the engine's synchronous write of memory tags is used.
  TagWriter writer;

  // The batching delay, kept in whole milliseconds (never below 0); read
  // anew by every sender cycle.
  std::int64_t batch_ms() const { return batch_ms_.load(); }
  void set_batch_ms(std::int64_t ms) { batch_ms_.store(ms < 0 ? 0 : ms); }
  double batch_s() const { return static_cast<double>(batch_ms()) / 1000.0; }

  // Registers the session and starts its writer and its sender; returns the
  // sender task ("sender:<id>").
  Task open(const SessionPtr& s);
  // Marks the session closed, wakes its sender and forgets it. Neither closes
  // the connection nor cancels the tasks (the endpoint does).
  void close(const SessionPtr& s);
  // Asks the endpoint to close the session's connection with `code`.
  void end_session(Session& s, int code, std::string reason);

  Json session_counts() const;
  bool alarm_ok(const Session& s, const Json& record) const;

  // --- requests --------------------------------------------------------------
  asio::awaitable<void> handle(SessionPtr s, Json msg);
  void _audit(const Session& s, std::string kind, std::string target, Json before, const Json& msg,
              std::string err = {});

  // --- frames ----------------------------------------------------------------
  // Encode in the session's format and hand the frame to its writer; resume
  // when the frame was written. Throw when the connection failed.
  asio::awaitable<void> send(SessionPtr s, const Json& msg);
  asio::awaitable<void> send_text(SessionPtr s, std::string text);

  // --- change capture --------------------------------------------------------
  void _on_change(const tags::TagPtr& tag);
  void _on_struct(std::string_view event, const tags::TagPtr& tag);
  void _on_alarm(std::string_view event, const AlarmRecord& rec);
  void _on_alarm_pri(const tags::TagPtr& tag);
  std::string _alarm_json(const AlarmRecord& rec);
  std::string _alarms_text(const std::vector<AlarmRecord>& changes,
                           const std::vector<std::string>& removed);
  // Records encoded by _alarm_json so far (the cache's misses).
  std::uint64_t alarm_encodings() const { return alarm_encodings_; }
  asio::awaitable<void> sender_loop(SessionPtr s);

  // --- broadcasts (the number of sessions reached) ---------------------------
  asio::awaitable<int> project_disabled(std::string project);
  asio::awaitable<int> project_changed(std::string project, std::string what, std::string path = {},
                                       std::string mode = "notify");
  asio::awaitable<int> session_message(std::string name, Json payload = nullptr,
                                       std::optional<std::string> project = std::nullopt,
                                       std::optional<std::string> user = std::nullopt);
  asio::awaitable<int> server_renamed(std::string name);

  // Sessions cut off because they fell behind (queue full or a write that
  // took longer than send_limit), since the hub was made.
  std::uint64_t sessions_cut() const { return sessions_cut_; }

  // Sessions currently subscribed to a tag (for tests and status).
  std::size_t subscriber_count(std::int64_t tag_id) const;

 private:
  struct Alive {};
  asio::awaitable<void> writer_loop(SessionPtr s);
  asio::awaitable<void> rights_loop();
  // Re-reads the user's rights through the session's token; ends the
  // session (4401) and answers false when they are gone.
  bool refresh_rights(Session& s);
  bool still_signed_in(const Session& s) const;
  // Queues one frame; the returned frame completes when it was written.
  std::shared_ptr<Session::Frame> enqueue(Session& s, std::string data, bool binary);
  asio::awaitable<void> wait_frame(std::shared_ptr<Session::Frame> f);
  asio::awaitable<void> send_rows(SessionPtr s, std::string_view op,
                                  const std::vector<RowPtr>& rows);
  asio::awaitable<int> broadcast(const Json& msg, const std::function<bool(const Session&)>& filter,
                                 std::string_view failure_text);
  void subscribe_id(Session& s, std::int64_t id);
  void unsubscribe_id(Session& s, std::int64_t id);
  void drop_subscriber(std::int64_t id, Session* s);

  asio::awaitable<void> op_subscribe(SessionPtr s, const Json& msg, const Json& req);
  asio::awaitable<void> op_write(SessionPtr s, const Json& msg, const Json& req);
  asio::awaitable<void> op_alarms_subscribe(SessionPtr s, const Json& req);
  asio::awaitable<void> op_hello(SessionPtr s, const Json& msg, const Json& req);

  asio::awaitable<void> on_start() override;
  asio::awaitable<void> on_stop() override;

  Executor ex_;
  std::atomic<std::int64_t> batch_ms_;
  // Tag id -> the sessions subscribed to it: a value change costs the number
  // of its subscribers, not the number of sessions.
  std::unordered_map<std::int64_t, std::vector<std::pair<Session*, std::uint32_t>>> subscribers_;
  // The alarm JSON cache: record identity -> (record kept alive, its text);
  // emptied whole 2 s after its first entry.
  std::unordered_map<const Json*, std::pair<AlarmRecord, std::string>> _acache;
  std::uint64_t alarm_encodings_ = 0;
  std::uint64_t sessions_cut_ = 0;
  bool rights_running_ = false;
  bool stopped_ = false;
  std::vector<std::uint64_t> listener_ids_;
  std::uint64_t struct_listener_id_ = 0;
  std::shared_ptr<Alive> alive_ = std::make_shared<Alive>();
};

}  // namespace ox::realtime
