#pragma once
// How the HTTP side writes the audit trail: who acted and from where, the
// record function the routes call, the per-call audit context (the acting
// user, the reason the user gave and the events made during the call), the
// layer that opens that context and records every other successful changing
// API call, the readable texts of a change, and the /api/audit routes.
//
//   api::record(app, req, "write", {.target = path, .before = old_value, .after = new_value});
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/async/context.hpp"
#include "orvantix/audit/audit.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/router.hpp"

namespace ox::auth {
class UserView;
}
namespace ox::app {
struct AppState;
}

namespace ox::api {

using Json = nlohmann::ordered_json;

// --- actor ------------------------------------------------------------------------

// The actor fields stored with every event.
struct Actor {
  std::string user;     // login name; empty when no user is known
  std::string name;     // the user's full name now; empty when none
  std::string station;  // peer address of the request; empty when unknown
  std::string client;   // "studio", "view" or "server"
};

// Which user acted: the request's session user (the default), nobody, or a
// given user.
class AuditUser {
 public:
  AuditUser() = default;
  AuditUser(const auth::UserView& user) : user_(&user) {}  // NOLINT: implicit on purpose
  static AuditUser none() {
    AuditUser u;
    u.none_ = true;
    return u;
  }
  bool from_session() const { return !none_ && user_ == nullptr; }
  bool is_none() const { return none_; }
  const auth::UserView* user() const { return user_; }

 private:
  const auth::UserView* user_ = nullptr;
  bool none_ = false;
};

// "studio" when the referring page contains "/studio", else "view" when it
// contains "/view", else "server".
std::string client_kind(std::string_view referer);

// The actor of a request. The session user is looked up through app.auth
// (a failed look-up gives no user); throws ox::Error when the application
// has no users service.
Actor who(app::AppState& app, const http::Request& req, const AuditUser& user = {});

// The audit store of the server; 503 "unavailable" "auditoria indisponível"
// when there is none.
audit::AuditStore& store(app::AppState& app);

// What a route says about its event. name, station and client, when set,
// replace what who() found.
struct AuditDetails {
  std::string target;
  audit::MaybeJson before;
  audit::MaybeJson after;
  std::string detail;
  std::string by;
  std::int64_t t = 0;  // 0: now
  std::optional<std::string> name;
  std::optional<std::string> station;
  std::optional<std::string> client;
};

// One event of `kind` with the actor of the request filled in. Writes nothing
// (and raises nothing) when the server has no audit store.
void record(app::AppState& app, const http::Request& req, std::string kind, AuditDetails details = {},
            const AuditUser& user = {});

// One event with an actor the caller names (a login refused for a typed name,
// an event on behalf of another client). Writes nothing when the server has
// no audit store. name, station and client of `details` still override.
void record_as(app::AppState& app, std::string kind, Actor actor, AuditDetails details = {});

// --- audit context of one API call ------------------------------------------------

// The actor of the changing API call in progress, the reason the user sent
// with it (at most 300 characters) and the events made while it runs, stored
// when the call ends. Shared by reference by everything that runs for the call.
struct ActorRecord {
  std::string user;
  std::string name;
  std::string station;
  std::string client;
  std::string reason;
  std::vector<audit::Event> pending;
};

// The audit context of the work now running on this thread; null outside an
// audited API call. Code running for a request (synchronously or in
// coroutines started from it) sees that request's context.
std::shared_ptr<ActorRecord> current_actor();

// Makes `actor` the context for the life of the scope and puts the previous
// one back. For synchronous code only; a coroutine uses run_with_actor.
class ActorScope {
 public:
  explicit ActorScope(std::shared_ptr<ActorRecord> actor);

 private:
  ContextScope scope_;
};

// Runs `work` so that every step of it, also after each suspension, sees
// `actor` as the current context.
asio::awaitable<http::Response> run_with_actor(std::shared_ptr<ActorRecord> actor,
                                               std::function<asio::awaitable<http::Response>()> work);

// The hook through which the alarm engine reports changes of alarm
// definitions: `changes` is a list of maps with target, before, after and
// detail. Inside an audited call the events join its pending list; outside
// one they are stored at once without a user. A change missing one of the
// four keys fails the whole call (ox::Error) and nothing of it is kept.
std::function<void(const Json& changes)> alarm_change_recorder(audit::AuditStore& store);

// --- the audit layer --------------------------------------------------------------

// The request layer that opens the audit context of every POST, PUT, PATCH and
// DELETE under /api/, stores the call's pending events when it ends, and
// records a `config` event for a successful call that no route records itself.
http::Layer audit_middleware(app::AppState& app);

// Whether a path (decoded, without the query) is left to routes that record
// their own events.
bool audit_skipped(std::string_view path);

// The one-line Portuguese description of a changing call ("Excluiu:
// Dispositivo PLC1"). `path` starts with "/api/" and may still be
// percent-encoded.
std::string describe(std::string_view method, std::string_view path);

// --- change texts -----------------------------------------------------------------

// Nested maps as dotted field paths; identity keys (id, path, name, folder)
// left out, `source` kept whole. Anything but an object gives {}.
Json flat_fields(const Json& d, std::string_view pre = {});

// The fields that differ between two configuration records, with old and new
// values ("Unidade: — → °C · Permite escrita: False → True"); empty when
// nothing differs. Null or empty records stand for an empty record.
std::string diff_text(const Json& before, const Json& after, int max_items = 6);

// --- /api/audit --------------------------------------------------------------------

// GET /api/audit/query, /stats, /csv and /settings need the permission
// "audit"; PUT /api/audit/settings needs "admin". Reads run on app.workers.
void add_audit_routes(http::Router& r, app::AppState& app);

// The window of a listing in epoch milliseconds: a non-empty `period` (one of
// 1h 8h 24h 7d 30d 90d 365d) ends now, whatever start and end say; otherwise
// start and end are epoch seconds (default: 24 hours before now, and now).
// 400 bad_value for an unknown period or an end before the start; 422 for
// times whose milliseconds do not fit 64 bits.
std::pair<std::int64_t, std::int64_t> audit_range(const std::string& period, std::optional<double> start,
                                                  std::optional<double> end, std::int64_t now_ms);

// The CSV file of listed events (byte-order mark, ";" fields, CR LF records).
std::string audit_csv(const Json& items);

}  // namespace ox::api
