#pragma once
// AuthManager: the one holder of users, roles, the password and session
// policy, the network zones, the open sessions and the failed-login counts,
// with their files (users, roles, security, sessions).
//
// Thread safety: every operation may run on any thread. Locks, always taken
// in this order: the write lock (serialises every change of users, roles,
// policy and zones together with its file write), the data lock (shared by
// readers of users, roles and policy), the sessions lock, the failure-count
// lock. No lock is held while a password is derived, except by the rare
// administrative changes that hold the write lock. Zones are an immutable
// snapshot swapped whole. Records handed out (User, UserView) are snapshots
// that later changes never touch.
//
// Derivations take tens of milliseconds and much memory: code on the event
// loop calls the *_async forms, which run them on the manager's own hashing
// pool (HASH_THREADS threads, at most HASH_QUEUE waiting). A login flood then
// meets a full queue and answers 503 at once, and never reaches the server's
// shared worker pool.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/async/asio.hpp"
#include "orvantix/auth/model.hpp"
#include "orvantix/auth/ldap.hpp"
#include "orvantix/auth/zones.hpp"

namespace ox {
class WorkerPool;
}

namespace ox::auth {

// The longest login name accepted, in characters. Directory names
// ("DOMAIN\user", "user@domain") run longer than local ones (32 at most);
// a longer name is refused before it becomes a key or a log line.
inline constexpr std::size_t MAX_LOGIN_NAME = 256;
// How much of a refused name a log line shows.
inline constexpr std::size_t SHOWN_LOGIN_NAME = 64;
// Names that keep a count of recent failed logins. Past this many, expired
// counts go first, then the count whose last failure is the oldest.
inline constexpr std::size_t MAX_FAIL_KEYS = 4096;
// The pool of password derivations: each takes 16 MiB, so few run at once.
inline constexpr std::size_t HASH_THREADS = 2;
inline constexpr std::size_t HASH_QUEUE = 32;

// True when `name` is at most MAX_LOGIN_NAME characters (a stray byte
// counts as one). Reads at most a bounded prefix of the text.
bool login_name_fits(std::string_view name);
// `name` as a log line shows it: whole up to SHOWN_LOGIN_NAME characters,
// else that many followed by "…".
std::string shown_login_name(std::string_view name);

// What the manager takes from its surroundings besides its files, so that
// tests can drive time and the environment.
struct AuthOptions {
  // Wall-clock time, seconds since the Unix epoch. Default: the system clock.
  std::function<double()> clock;
  // Environment variables (ORVANTIX_DEFAULT_ADMIN...). Default: the process's.
  std::function<std::optional<std::string>(const char*)> env;
  // The bounds below, smaller in tests.
  std::size_t max_fail_keys = MAX_FAIL_KEYS;
  std::size_t hash_threads = HASH_THREADS;
  std::size_t hash_queue = HASH_QUEUE;
};

// The failed-login counts: names kept, and counts dropped while still
// recent to keep the bound.
struct FailStats {
  std::size_t keys = 0;
  std::uint64_t dropped = 0;
};

// Why a token gave no user.
enum class TokenRefusal { none, no_token, unknown, expired, user_missing, user_disabled };

struct TokenCheck {
  std::optional<UserView> user;
  TokenRefusal refusal = TokenRefusal::none;
  explicit operator bool() const { return user.has_value(); }
};

// The role lists (read or write) of a tag's write chain: the tag itself
// first, then the tags it refers to (at most 16). A null entry is a tag
// without that list. A tag that is no reference gives a chain of one.
using RoleList = std::vector<std::string>;
using RoleChain = std::span<const RoleList* const>;

// The derivations a new password needs, made before the change that stores
// it: its stored text and, for an existing user, whether it matches each of
// that user's latest stored passwords. A stored text missing here (the user
// changed in between) is compared at the change itself.
struct PreparedPassword {
  std::string hash;
  std::vector<std::pair<std::string, bool>> compared;  // stored text, matches
};

class AuthManager {
 public:
  AuthManager(std::filesystem::path users_file, bool enabled = true, double session_hours = 8,
              std::optional<std::filesystem::path> roles_file = std::nullopt,
              std::optional<std::filesystem::path> policy_file = std::nullopt,
              std::optional<std::filesystem::path> ldap_file = std::nullopt,
              AuthOptions options = {});
  ~AuthManager();
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  // ------------------------------------------------------------ state
  bool enabled() const;
  const std::filesystem::path& users_file() const;
  const std::filesystem::path& roles_file() const;
  const std::filesystem::path& policy_file() const;
  const std::filesystem::path& sessions_file() const;
  LdapAuth& ldap();
  Policy policy() const;
  double session_s() const;
  // True while login is required and no user exists.
  bool needs_setup() const;
  // The first set-up code, made on first use; kept until a set-up succeeds.
  std::string setup_code();
  double now() const;

  // ------------------------------------------------------------ users
  // The stored user whose lower-cased name equals the lower-cased argument.
  // Throws AuthError("not_found").
  std::shared_ptr<const User> get_user(std::string_view username) const;
  // All stored users in the users map's order.
  std::vector<std::shared_ptr<const User>> users() const;
  std::optional<Role> role(std::string_view exact_name) const;

  // ------------------------------------------------------------ password policy
  // Throws AuthError("bad_value") at the first rule `pw` breaks; with a user
  // also against the user's latest passwords. Derives up to `history` hashes.
  void check_password(std::string_view pw, const User* user) const;
  std::string password_rules() const;
  Policy update_policy(const Json& data, const UserView& actor);
  // Wrong current passwords count as failed logins of that user and lead to
  // the same lock-out. `current_check` holds the comparison of `current`
  // with the stored password made beforehand, `prepared` the derivations of
  // the new one (see PreparedPassword); what they miss is derived here.
  void change_password(std::string_view username, std::string_view current, std::string_view new_password,
                       std::optional<std::string_view> keep_token = std::nullopt,
                       const PreparedPassword* current_check = nullptr, const PreparedPassword* prepared = nullptr);

  // ------------------------------------------------------------ login and lock-out
  std::shared_ptr<const User> authenticate(std::string_view username, std::string_view password,
                                           std::string_view origin = {});
  Session login(std::string_view username, std::string_view password, std::string_view station = {});
  // Time the name's lock ends (seconds since the epoch), 0 when not locked.
  double locked_until(std::string_view username) const;
  bool unlock(std::string_view username);
  FailStats fail_stats() const;

  // ------------------------------------------------------------ sessions
  // The acting user of a request: the token's session, its expiry, its user
  // (enabled), the sliding renewal and, while zones are in force, the zone
  // limit. `station` is the address of the client presenting the token: the
  // limit is that of the station recorded at login combined with that of the
  // presenting station, so a token never carries more rights than either.
  TokenCheck check_token(std::optional<std::string_view> token, std::string_view station);
  std::optional<UserView> user_for_token(std::optional<std::string_view> token, std::string_view station);
  std::string temp_session(std::string_view username, double seconds = 300);
  std::string system_session(double seconds = 300);
  void logout(std::optional<std::string_view> token);
  Json active_sessions() const;
  // Open user sessions: not expired, the scheduler's own ones left out.
  std::size_t open_session_count() const;
  void drop_sessions(std::string_view username, std::optional<std::string_view> keep = std::nullopt);
  // Writes the sessions file when its text changed; false when nothing was
  // written (unchanged, authentication off or a write error, which is logged).
  bool save_sessions();
  int restore_sessions();
  Json export_sessions() const;
  // Sessions of the partner server. Rows carrying a reserved user name are
  // refused.
  void import_sessions(const Json& rows);
  std::optional<Session> lookup(std::string_view token);
  static std::string tok_hash(std::string_view token);

  // ------------------------------------------------------------ zones
  std::pair<std::string, std::optional<PermSet>> zone_for(std::string_view station) const;
  UserView in_zone(const UserView& user, std::string_view station) const;
  Json zones_info() const;
  Json update_zones(const Json& zones, const Json& other, const UserView& actor,
                    std::string_view station = {});
  std::shared_ptr<const ZoneState> zone_state() const;

  // ------------------------------------------------------------ access
  PermSet perms(const UserView& user) const;
  // Lower-case project names, or nullopt for every project.
  std::optional<std::set<std::string>> projects_for(const UserView* user) const;
  bool can_project(const UserView* user, std::string_view project) const;
  bool in_roles(const UserView* user, const RoleList* roles) const;
  bool tag_roles_ok(const UserView* user, RoleChain write_roles) const;
  bool can_read_tag(const UserView* user, RoleChain read_roles) const;
  bool can_write_tag(const UserView* user, RoleChain write_roles) const;
  // The tag's snapshot, masked when the user may not read the tag.
  Json tag_view(const UserView* user, Json snapshot, RoleChain read_roles) const;

  // ------------------------------------------------------------ roles
  Json list_roles() const;
  std::size_t role_count() const;
  Json create_role(std::string_view name, std::optional<std::string_view> description,
                   const std::vector<std::string>& permissions, const UserView& actor,
                   const Json& projects);
  // `projects`: nullptr leaves the list; JSON null (or "*") means every
  // project; a list restricts the role.
  Json update_role(std::string_view name, const UserView& actor,
                   std::optional<std::string_view> description = std::nullopt,
                   std::optional<std::vector<std::string>> permissions = std::nullopt,
                   std::optional<std::string_view> new_name = std::nullopt, const Json* projects = nullptr);
  void delete_role(std::string_view name, const UserView& actor);
  void rename_project(std::string_view old_name, std::optional<std::string_view> new_name);

  // ------------------------------------------------------------ users administration
  Json public_(const UserView& user) const;
  Json list_users() const;
  // With `prepared` (made for this very password) the change derives
  // nothing itself.
  std::shared_ptr<const User> create_user(std::string_view username, std::string_view password,
                                          std::string_view name = {},
                                          const std::optional<std::vector<std::string>>& roles = std::nullopt,
                                          bool enabled = true, bool must_change_password = true,
                                          const UserView* actor = nullptr,
                                          const PreparedPassword* prepared = nullptr);
  std::shared_ptr<const User> update_user(std::string_view username, const UserView& actor,
                                          std::optional<std::string_view> name = std::nullopt,
                                          std::optional<std::vector<std::string>> roles = std::nullopt,
                                          std::optional<bool> enabled = std::nullopt,
                                          std::optional<std::string_view> password = std::nullopt,
                                          std::optional<bool> must_change_password = std::nullopt,
                                          const PreparedPassword* prepared = nullptr);
  void delete_user(std::string_view username, const UserView& actor);

  // ------------------------------------------------------------ first set-up
  Session initial_setup(std::string_view username, std::string_view password,
                        std::string_view name = {}, std::string_view code = {}, bool local = false,
                        std::string_view station = {});

  // ------------------------------------------------------------ off the loop
  // The operations that derive password hashes, run on the hashing pool.
  // A full queue throws ox::Error("unavailable") at once. A login name over
  // MAX_LOGIN_NAME is refused on the caller's thread, with the answer of a
  // wrong password and without a derivation.
  asio::awaitable<Session> login_async(std::string username, std::string password, std::string station);
  asio::awaitable<std::shared_ptr<const User>> authenticate_async(std::string username, std::string password,
                                                                  std::string origin);
  asio::awaitable<void> change_password_async(std::string username, std::string current,
                                              std::string new_password, std::optional<std::string> keep_token);
  asio::awaitable<Session> initial_setup_async(std::string username, std::string password, std::string name,
                                               std::string code, bool local, std::string station);
  // The stored form of `password` (hash_password), derived on the hashing
  // pool: for the user administration, which checks and applies the change
  // on the loop around it.
  asio::awaitable<std::string> hash_password_async(std::string password);
  // The pool every derivation of a request runs on, made on first use.
  WorkerPool& hashing_pool();
  asio::awaitable<bool> save_sessions_async(WorkerPool& pool);
  // The derivations of a new password for `username` (empty: a new user):
  // its stored form and the comparison with the user's latest passwords,
  // on the hashing pool.
  asio::awaitable<PreparedPassword> prepare_password_async(std::string password, std::string username = {});
  // User creation and change with the derivations on the hashing pool and
  // the change itself (checks, file, session revocation) on the caller's
  // thread, the loop: a change is never made from a worker thread.
  asio::awaitable<std::shared_ptr<const User>> create_user_async(
      std::string username, std::string password, std::string name,
      std::optional<std::vector<std::string>> roles, bool enabled, bool must_change_password,
      const UserView* actor);
  asio::awaitable<std::shared_ptr<const User>> update_user_async(
      std::string username, const UserView& actor, std::optional<std::string> name,
      std::optional<std::vector<std::string>> roles, std::optional<bool> enabled,
      std::optional<std::string> password, std::optional<bool> must_change_password);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace ox::auth
