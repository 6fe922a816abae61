#pragma once
// The inside of AuthManager, shared by the .cpp files that implement it.
// Not for other modules.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvantix/async/blocking.hpp"
#include "orvantix/auth/internal.hpp"
#include "orvantix/auth/manager.hpp"
#include "orvantix/logging/logging.hpp"

namespace ox::auth {

// A change under test that the administrator rule must see before it is
// made: a role with other permissions, or a user with other roles or flag.
struct AdminOverride {
  std::string_view role;               // empty: none
  std::optional<PermSet> role_perms;
  std::string_view user_key;           // empty: none
  const User* user = nullptr;          // nullptr with a key: the user is gone
};

struct AuthManager::State {
  std::filesystem::path users_file, roles_file, policy_file, sessions_file;
  bool enabled = true;
  std::function<double()> clock;
  std::function<std::optional<std::string>(const char*)> env;
  std::unique_ptr<LdapAuth> ldap;

  // Write lock: held by every change of users, roles, policy and zones from
  // its first test to its file write. Holders may read the maps below
  // without the data lock (nobody else changes them) and take the data lock
  // exclusively only to publish a change.
  std::mutex write_mutex;
  mutable detail::RwLock data_mutex;
  Policy policy;
  double session_s = 8 * 3600.0;
  detail::OrderedMap<std::shared_ptr<const User>> users;  // key: lower-case user name
  detail::OrderedMap<Role> roles;
  // The zones of the security file as read when they failed validation;
  // written back unchanged until the zones are replaced, so a policy save
  // neither loses them nor makes the refusal permanent.
  std::optional<Json> bad_zones;

  detail::Snapshot<ZoneState> zones;

  // Sessions lock (`_lock`): the live and restored tables and the set-up code.
  mutable std::mutex lock;
  detail::OrderedMap<Session> sessions;  // token -> session
  detail::OrderedMap<Session> saved;     // token hash -> restored session
  std::unordered_set<std::string> peer_tokens;
  std::optional<std::string> setup_code;

  // One save of the sessions file at a time.
  std::mutex save_mutex;
  std::string saved_text;

  // Failed logins per login key; two keys may share one list. At most
  // max_fail_keys keys (see fail_slot_locked).
  mutable std::mutex fails_mutex;
  std::unordered_map<std::string, std::shared_ptr<std::vector<double>>> fails;
  std::size_t max_fail_keys = MAX_FAIL_KEYS;
  std::uint64_t fails_dropped = 0;  // recent counts evicted to keep the bound
  std::vector<double> setup_fails;  // wrong first set-up codes

  // The derivations of requests; made on first use, stopped by the
  // manager's destructor before anything they touch goes away.
  std::size_t hash_threads = HASH_THREADS;
  std::size_t hash_queue = HASH_QUEUE;
  std::once_flag hashing_once;
  std::unique_ptr<WorkerPool> hashing;

  double now() const { return clock(); }
  log::Logger& log() const { return log::get("orvantix.auth"); }

  // ---- readers: the caller holds the data lock (shared or exclusive) or the write lock
  std::shared_ptr<const User> find_user(std::string_view lower_key) const;
  PermSet role_union(const std::vector<std::string>& role_names, const AdminOverride* o = nullptr) const;
  PermSet perms(const UserView& user) const;
  std::string find_role(std::string_view name) const;              // not_found
  std::vector<std::string> check_roles(const std::vector<std::string>* roles) const;
  bool can_grant(const UserView& actor, PermSet p) const;
  void check_grant(const UserView& actor, PermSet p, std::string_view what) const;
  std::vector<std::string> admins(const AdminOverride& o = {}) const;  // user keys
  Json role_summary(const std::string& name) const;
  Json users_json() const;
  Json roles_json() const;
  Json security_json() const;

  // ---- writers: the caller holds the write lock (not the data lock)
  void save_users() const { detail::write_json_file(users_file, users_json()); }
  void save_roles() const { detail::write_json_file(roles_file, roles_json()); }
  void save_security() const { detail::write_json_file(policy_file, security_json()); }
  void put_user(const std::string& key, std::shared_ptr<const User> u);
  // `prepared`, when given, holds the stored text made for `pw`.
  void set_password(User& u, std::string_view pw, const PreparedPassword* prepared = nullptr) const;

  // ---- failure counts (the caller holds no lock of its own here)
  void record_failure(const std::string& key, double when, double window);
  void clear_failures(const std::string& key);
  // The failures of `key` younger than `window`, stored back under the key
  // as a new list; with their count and oldest time read under the lock.
  struct Failures {
    std::shared_ptr<std::vector<double>> list;
    std::size_t count = 0;
    double first = 0;
  };
  Failures pruned_failures(const std::string& key, double now, double window);
  // The list stored under `key`, made (null) when missing. A new key past
  // the bound first removes the counts that left the window, then the one
  // whose last failure is the oldest. The caller holds fails_mutex.
  std::shared_ptr<std::vector<double>>& fail_slot_locked(const std::string& key, double now, double window);

  // ---- sessions (the caller holds no session lock)
  void load();
};

// The message of a lock-out after `count` recent failures, the oldest at `first`.
std::string lock_message(double window, double now, double first);

// "^[A-Za-z0-9_.\-]{3,32}$"
bool valid_username(std::string_view name);
// "^[\w\- ]{2,40}$" in Unicode
bool valid_role_name(std::string_view name);

// The password rules of `policy` applied to `pw`, with the history of `user`
// (compared through `prepared` where it already holds the answer).
void check_password_with(const Policy& policy, std::string_view pw, const User* user,
                         const PreparedPassword* prepared = nullptr);

}  // namespace ox::auth
