#pragma once
// The access-control vocabulary of the server: permission ids and their
// labels, the built-in roles, the user and session records, the two special
// users, the policy settings and the error of the users subsystem.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/base/error.hpp"

namespace ox::auth {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------- permissions

struct Permission {
  std::string_view id;
  std::string_view label;
};

// Catalogue order: the users API lists permissions in exactly this order.
inline constexpr std::array<Permission, 14> PERMISSIONS = {{
    {"read", "Ver tags, telas e projetos"},
    {"write_tags", "Escrever em tags (setpoints e comandos)"},
    {"ack_alarms", "Reconhecer alarmes"},
    {"shelve_alarms", "Arquivar alarmes (tirar da lista por um tempo, com motivo)"},
    {"write_notes", "Escrever comentários nas telas (Lista de Comentários)"},
    {"edit_tags", "Criar, editar e excluir tags"},
    {"edit_devices",
     "Cadastrar e alterar dispositivos de comunicação (Modbus, OPC-UA, S7, EtherNet/IP, "
     "Mitsubishi, MQTT)"},
    {"edit_projects", "Criar e editar projetos e telas"},
    {"logs", "Ver logs do Server"},
    {"audit", "Ver a Auditoria (quem fez o quê)"},
    {"manage_users", "Gerenciar usuários e perfis"},
    {"write_db", "Gravar no banco de dados (consultas de gravação nas telas)"},
    {"reports", "Gerar relatórios (PDF e Excel)"},
    {"admin", "Configuração do Server, Device Update Rates, backup e redundância (acesso total)"},
}};

// Index of a permission id in the catalogue, or -1.
constexpr int perm_index(std::string_view id) {
  for (std::size_t i = 0; i < PERMISSIONS.size(); ++i)
    if (PERMISSIONS[i].id == id) return static_cast<int>(i);
  return -1;
}

// The label of a permission id ("" for an unknown id).
std::string_view perm_label(std::string_view id);

// A set of permission ids of the catalogue. Ids outside the catalogue cannot
// be members: they are dropped or refused before a set is built.
class PermSet {
 public:
  constexpr PermSet() = default;
  constexpr PermSet(std::initializer_list<std::string_view> ids) {
    for (auto id : ids) {
      int i = perm_index(id);
      if (i >= 0) bits_ |= static_cast<std::uint16_t>(1u << i);
    }
  }
  static constexpr PermSet from_bits(std::uint16_t bits) {
    PermSet s;
    s.bits_ = bits & kAll;
    return s;
  }
  static constexpr PermSet all() { return from_bits(kAll); }

  constexpr bool contains(std::string_view id) const {
    int i = perm_index(id);
    return i >= 0 && (bits_ >> i) & 1u;
  }
  // False (and no change) for an id outside the catalogue.
  constexpr bool insert(std::string_view id) {
    int i = perm_index(id);
    if (i < 0) return false;
    bits_ |= static_cast<std::uint16_t>(1u << i);
    return true;
  }
  constexpr void erase(std::string_view id) {
    int i = perm_index(id);
    if (i >= 0) bits_ &= static_cast<std::uint16_t>(~(1u << i));
  }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr std::uint16_t bits() const { return bits_; }
  std::size_t size() const;
  // True when every member of `other` is a member of this set.
  constexpr bool includes(PermSet other) const { return (other.bits_ & ~bits_) == 0; }

  // The ids in ascending code-point order (the order of every written list).
  std::vector<std::string> ids() const;
  Json to_json() const;

  constexpr PermSet operator&(PermSet o) const { return from_bits(bits_ & o.bits_); }
  constexpr PermSet operator|(PermSet o) const { return from_bits(bits_ | o.bits_); }
  constexpr PermSet operator-(PermSet o) const { return from_bits(bits_ & ~o.bits_); }
  constexpr PermSet& operator|=(PermSet o) {
    bits_ |= o.bits_;
    return *this;
  }
  constexpr bool operator==(const PermSet&) const = default;

 private:
  static constexpr std::uint16_t kAll = (1u << PERMISSIONS.size()) - 1;
  std::uint16_t bits_ = 0;
};

inline constexpr PermSet ALL_PERMS = PermSet::all();

// ---------------------------------------------------------------- roles

inline constexpr std::string_view ADMIN_ROLE = "Administrador";

struct DefaultRole {
  std::string_view name;
  std::string_view description;
  PermSet permissions;
};

inline constexpr std::array<DefaultRole, 5> DEFAULT_ROLES = {{
    {"Administrador", "Acesso total", ALL_PERMS},
    {"Desenvolvedor", "Desenvolve projetos e cadastra usuários",
     PermSet{"read", "write_tags", "ack_alarms", "write_notes", "edit_tags", "edit_devices",
             "edit_projects", "logs", "audit", "manage_users", "reports"}},
    {"Operador", "Opera o processo pelas telas",
     PermSet{"read", "write_tags", "ack_alarms", "write_notes", "reports"}},
    {"Supervisor", "Opera, autoriza comandos e vê a Auditoria",
     PermSet{"read", "write_tags", "ack_alarms", "shelve_alarms", "write_notes", "audit",
             "reports"}},
    {"Visualizador", "Somente leitura", PermSet{"read", "reports"}},
}};

// True for the five names of DEFAULT_ROLES (compared exactly).
bool is_builtin_role(std::string_view name);

// Permissions added to the catalogue after roles files existed, with the
// older permission whose holders receive them, in the order they apply.
struct PermUpgrade {
  std::string_view added;
  std::string_view from;
};
inline constexpr std::array<PermUpgrade, 5> NEW_PERMS_FROM = {{
    {"ack_alarms", "write_tags"},
    {"write_notes", "write_tags"},
    {"audit", "logs"},
    {"reports", "read"},
    {"shelve_alarms", "audit"},
}};

struct Role {
  std::string description;
  PermSet permissions;
  // Empty: every project. A list (possibly empty) limits the role's holders.
  std::optional<std::vector<std::string>> projects;
};

// A project list as written by an administrator or read from a file:
// null, "*" or anything but a list -> every project (nullopt); otherwise the
// elements' text, trimmed, without empty ones and exact repeats, sorted by
// their lower-case form (a stable sort).
std::optional<std::vector<std::string>> clean_projects(const Json& v);

// ---------------------------------------------------------------- users

// One stored user.
struct User {
  std::string username;
  std::string name;
  std::vector<std::string> roles;
  std::string password_hash;
  bool enabled = true;
  bool must_change_password = false;
  std::optional<std::string> last_login;       // "%Y-%m-%dT%H:%M:%S", local time
  std::optional<double> password_changed;      // seconds since the epoch
  std::vector<std::string> password_history;   // newest first, at most 24
  std::string network;                         // domain of a network user, upper case

  // The persisted form: nine keys in field order, then `network` only when
  // it is not empty.
  Json to_record() const;
  // Reads a stored record, ignoring keys that are no fields. Throws
  // ox::Error("bad_value") for a record without a text `username` or with a
  // field of the wrong kind.
  static User from_record(const Json& record);
};

// A user as one request sees it: the stored record (shared, never changed
// once published) plus the network zone of the client when zones are in
// force. The two special users are recognised by what they are, never by
// their names.
class UserView {
 public:
  explicit UserView(std::shared_ptr<const User> record) : record_(std::move(record)) {}

  const User& user() const { return *record_; }
  const std::shared_ptr<const User>& record() const { return record_; }
  const std::string& username() const { return record_->username; }

  bool is_anonymous_admin() const { return special_ == Special::anonymous_admin; }
  bool is_system_user() const { return special_ == Special::system; }
  bool is_special() const { return special_ != Special::none; }

  // Zone annotation (set by the zone check on a per-request copy).
  std::optional<std::string> zone;     // name of the zone of the client
  std::optional<PermSet> zone_perms;   // what the zone allows; empty: no limit
  std::string station;                 // the client address it was judged for

 private:
  enum class Special { none, anonymous_admin, system };
  UserView(std::shared_ptr<const User> record, Special s) : record_(std::move(record)), special_(s) {}
  friend UserView make_special_user(int which);

  std::shared_ptr<const User> record_;
  Special special_ = Special::none;
};

// The acting user of every request while authentication is off.
extern const UserView ANONYMOUS_ADMIN;
// The identity of the short sessions of scheduled report rendering.
extern const UserView SYSTEM_USER;
// The user name reserved for SYSTEM_USER: no stored user, network user or
// imported session may carry it.
inline constexpr std::string_view SYSTEM_USERNAME = "__agendador__";

// ---------------------------------------------------------------- sessions

struct Session {
  std::string token;
  std::string username;  // lower case
  double created = 0;    // seconds since the epoch
  double expires = 0;
  std::string station;   // client address at opening, "" for the server itself
};

inline constexpr std::string_view SESSION_HEADER = "x-ox-session";
inline constexpr std::string_view SESSION_QUERY = "sid";
inline constexpr std::string_view COOKIE = "orvantix_session";

// The token a request carries: the header, else the query parameter `sid`,
// else the cookie, whichever comes first and is not empty.
std::optional<std::string> request_token(std::string_view header, std::string_view query_sid,
                                         std::string_view cookie);

// ---------------------------------------------------------------- policy

struct Policy {
  std::int64_t min_length = 6;
  bool require_upper = false;
  bool require_digit = false;
  bool require_symbol = false;
  std::int64_t max_age_days = 0;
  std::int64_t history = 0;
  std::int64_t lock_after = 5;
  std::int64_t lock_minutes = 1;
  double session_hours = 8.0;

  // The nine keys in the order of the security file.
  Json to_json() const;
  bool operator==(const Policy&) const = default;
};

inline constexpr std::int64_t MIN_PASSWORD = 6;
inline constexpr std::int64_t MAX_FAILS = 5;
inline const Policy POLICY_DEFAULTS{};

// Proposed values laid over `base` (the defaults when null): keys that are no
// policy keys and null values are skipped; booleans take the truth of the
// value; the numbers are converted and checked against their limits in the
// order of `data`. Throws AuthError("bad_value") at the first bad value.
Policy clean_policy(const Json& data, const Policy* base = nullptr);

// ---------------------------------------------------------------- errors

// The error of the users subsystem; its HTTP status is its code's row in the
// shared code table (invalid 401, locked 429, setup_required 409, bad_code
// 403, ...).
class AuthError : public Error {
 public:
  AuthError(std::string code, std::string message);
};

}  // namespace ox::auth
