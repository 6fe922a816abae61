#pragma once
// Edit presence: which design client has unsaved work in which project (so
// others are told), and the last save of every project path (so a PUT made
// from an older copy is refused with 409 "changed" instead of overwriting a
// newer save). Memory only: a restart forgets both tables.
//
// Thread safety: one mutex guards both tables; no method calls out while
// holding it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvantix/http/application.hpp"
#include "orvantix/base/json.hpp"

namespace ox::app {
struct AppState;
}

namespace ox::realtime {

inline constexpr int EXPIRE_S = 60;
inline constexpr std::size_t MAX_DOCS = 200;
inline constexpr std::size_t MAX_CLIENT_ID = 64;
inline constexpr std::size_t MAX_DOC_KEY = 300;
inline constexpr std::size_t MAX_SAVES = 20000;
inline constexpr std::size_t SAVES_TRIM = 5000;

// Wall-clock milliseconds since the Unix epoch, truncated.
std::int64_t _now_ms();

// Who made a request: login name, display name and network address ("" when
// unknown).
struct Requester {
  std::string user;
  std::string name;
  std::string station;
};

struct LastSave {
  std::string client;
  std::string user;
  std::string name;
  std::string station;
  std::int64_t at = 0;
};

class EditPresence {
 public:
  struct Clocks {
    std::function<double()> monotonic_s;    // default: steady clock
    std::function<std::int64_t()> wall_ms;  // default: _now_ms
  };
  EditPresence();
  explicit EditPresence(Clocks clocks);

  // Records one client's report and returns the unsaved documents of the
  // other live clients of the project ({key, user, name, station, since}).
  // Throws ox::Error "bad_value" (400) for a document whose `since` is not
  // an integer; nothing changes then.
  Json heartbeat(std::string_view project, const Json& client, const Requester& who,
                 const Json& docs);
  void leave(const Json& client);
  // The last save of the path when another client made it after `since`
  // (a number or a text holding a decimal integer; anything else: none).
  std::optional<LastSave> conflict(std::string_view path, std::string_view client,
                                   const Json& since) const;
  void saved(std::string_view path, std::string_view client, const Requester& who);

  std::size_t save_count() const;
  std::size_t client_count() const;
  std::int64_t now_ms() const { return clocks_.wall_ms(); }

 private:
  struct EditorEntry {
    std::string project;
    double seen = 0;
    std::string user;
    std::string name;
    std::string station;
    std::vector<std::pair<std::string, std::int64_t>> docs;
  };
  template <class V>
  struct Ordered {
    std::list<std::pair<std::string, V>> items;
    std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index;
    void set(const std::string& key, V value);
    void erase(const std::string& key);
  };

  Clocks clocks_;
  mutable std::mutex _lock;
  Ordered<EditorEntry> _clients;
  Ordered<LastSave> _saves;
};

// The requester of an HTTP request: the user of its session token (none
// when it resolves to nobody) and the client's address.
Requester requester(app::AppState& app, const http::Request& req);

// The edit-conflict guard of PUT requests under "/api/projects/". The test
// runs only for a request whose user may edit that project, so the details
// of another person's save are never shown to one who could not save.
http::Layer edit_conflict(app::AppState& app, EditPresence& presence);

// Creates the one EditPresence, puts it in the application state and
// registers the guard as the (new) outermost request layer. The caller keeps
// the returned owner alive as long as the application.
std::unique_ptr<EditPresence> install(http::Application& application, app::AppState& app);

// POST /api/projects/{name}/presence (permission "read").
void add_presence_route(http::Router& r, app::AppState& app);

}  // namespace ox::realtime
