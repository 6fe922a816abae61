#include "orvantix/auth/model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "orvantix/auth/internal.hpp"
#include "orvantix/base/text.hpp"

namespace ox::auth {

namespace {

// Catalogue indexes in ascending order of their ids.
const std::array<int, PERMISSIONS.size()>& sorted_indexes() {
  static const auto order = [] {
    std::array<int, PERMISSIONS.size()> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<int>(i);
    std::sort(a.begin(), a.end(), [](int x, int y) { return PERMISSIONS[x].id < PERMISSIONS[y].id; });
    return a;
  }();
  return order;
}

}  // namespace

std::string_view perm_label(std::string_view id) {
  int i = perm_index(id);
  return i < 0 ? std::string_view() : PERMISSIONS[static_cast<std::size_t>(i)].label;
}

std::size_t PermSet::size() const { return static_cast<std::size_t>(std::popcount(bits_)); }

std::vector<std::string> PermSet::ids() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (int i : sorted_indexes())
    if ((bits_ >> i) & 1u) out.emplace_back(PERMISSIONS[static_cast<std::size_t>(i)].id);
  return out;
}

Json PermSet::to_json() const {
  Json a = Json::array();
  for (auto& id : ids()) a.push_back(id);
  return a;
}

bool is_builtin_role(std::string_view name) {
  return std::any_of(DEFAULT_ROLES.begin(), DEFAULT_ROLES.end(),
                     [&](const DefaultRole& r) { return r.name == name; });
}

std::optional<std::vector<std::string>> clean_projects(const Json& v) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>() == "*")) return std::nullopt;
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const auto& e : v) {
    std::string t = text::strip(detail::py_str(e));
    if (t.empty() || !seen.insert(t).second) continue;
    names.push_back(std::move(t));
  }
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& n : names) keyed.emplace_back(text::lower(n), std::move(n));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(keyed.size());
  for (auto& k : keyed) out.push_back(std::move(k.second));
  return out;
}

// ---------------------------------------------------------------- User

Json User::to_record() const {
  Json r = Json::object();
  r["username"] = username;
  r["name"] = name;
  r["roles"] = roles;
  r["password_hash"] = password_hash;
  r["enabled"] = enabled;
  r["must_change_password"] = must_change_password;
  r["last_login"] = last_login ? Json(*last_login) : Json(nullptr);
  r["password_changed"] = password_changed ? Json(*password_changed) : Json(nullptr);
  r["password_history"] = password_history;
  if (!network.empty()) r["network"] = network;
  return r;
}

User User::from_record(const Json& rec) {
  if (!rec.is_object()) throw Error("bad_value", "usuário inválido no arquivo: não é um objeto");
  auto it = rec.find("username");
  if (it == rec.end() || !it->is_string())
    throw Error("bad_value", "usuário inválido no arquivo: falta username");
  User u;
  u.username = it->get<std::string>();
  auto bad = [&](std::string_view field) {
    return Error("bad_value", fmt::format("usuário {} inválido no arquivo: campo {}", u.username, field));
  };
  auto text_field = [&](const char* key, std::string& out) {
    auto f = rec.find(key);
    if (f == rec.end() || f->is_null()) return;
    if (!f->is_string()) throw bad(key);
    out = f->get<std::string>();
  };
  auto bool_field = [&](const char* key, bool& out) {
    auto f = rec.find(key);
    if (f == rec.end()) return;
    if (!f->is_boolean()) throw bad(key);
    out = f->get<bool>();
  };
  auto list_field = [&](const char* key, std::vector<std::string>& out) {
    auto f = rec.find(key);
    if (f == rec.end() || f->is_null()) return;
    if (!f->is_array()) throw bad(key);
    for (const auto& e : *f) {
      if (!e.is_string()) throw bad(key);
      out.push_back(e.get<std::string>());
    }
  };
  text_field("name", u.name);
  list_field("roles", u.roles);
  text_field("password_hash", u.password_hash);
  bool_field("enabled", u.enabled);
  bool_field("must_change_password", u.must_change_password);
  if (auto f = rec.find("last_login"); f != rec.end() && !f->is_null()) {
    if (!f->is_string()) throw bad("last_login");
    u.last_login = f->get<std::string>();
  }
  if (auto f = rec.find("password_changed"); f != rec.end() && !f->is_null()) {
    if (!f->is_number()) throw bad("password_changed");
    u.password_changed = f->get<double>();
  }
  list_field("password_history", u.password_history);
  text_field("network", u.network);
  return u;
}

UserView make_special_user(int which);

UserView make_special_user(int which) {
  auto u = std::make_shared<User>();
  u->roles = {std::string(ADMIN_ROLE)};
  if (which == 0) {
    u->username = "anonimo";
    u->name = "Sem login";
    return UserView(std::move(u), UserView::Special::anonymous_admin);
  }
  u->username = std::string(SYSTEM_USERNAME);
  u->name = "Relatórios agendados";
  return UserView(std::move(u), UserView::Special::system);
}

const UserView ANONYMOUS_ADMIN = make_special_user(0);
const UserView SYSTEM_USER = make_special_user(1);

std::optional<std::string> request_token(std::string_view header, std::string_view query_sid,
                                         std::string_view cookie) {
  for (auto v : {header, query_sid, cookie})
    if (!v.empty()) return std::string(v);
  return std::nullopt;
}

// ---------------------------------------------------------------- policy

Json Policy::to_json() const {
  Json p = Json::object();
  p["min_length"] = min_length;
  p["require_upper"] = require_upper;
  p["require_digit"] = require_digit;
  p["require_symbol"] = require_symbol;
  p["max_age_days"] = max_age_days;
  p["history"] = history;
  p["lock_after"] = lock_after;
  p["lock_minutes"] = lock_minutes;
  p["session_hours"] = session_hours;
  return p;
}

Policy clean_policy(const Json& data, const Policy* base) {
  Policy p = base ? *base : POLICY_DEFAULTS;
  if (data.is_null()) return p;
  if (!data.is_object()) throw AuthError("bad_value", "a política deve ser um objeto JSON");

  struct IntKey {
    std::string_view key;
    std::int64_t Policy::*field;
    std::int64_t lo, hi;
    std::string_view range;
  };
  static constexpr IntKey kInts[] = {
      {"min_length", &Policy::min_length, 4, 64, "min_length: entre 4 e 64"},
      {"max_age_days", &Policy::max_age_days, 0, 3650, "max_age_days: entre 0 e 3650"},
      {"history", &Policy::history, 0, 24, "history: entre 0 e 24"},
      {"lock_after", &Policy::lock_after, 1, 100, "lock_after: entre 1 e 100"},
      {"lock_minutes", &Policy::lock_minutes, 1, 1440, "lock_minutes: entre 1 e 1440"},
  };
  static constexpr std::pair<std::string_view, bool Policy::*> kBools[] = {
      {"require_upper", &Policy::require_upper},
      {"require_digit", &Policy::require_digit},
      {"require_symbol", &Policy::require_symbol},
  };

  for (const auto& [key, value] : data.items()) {
    if (value.is_null()) continue;
    bool done = false;
    for (const auto& [k, field] : kBools) {
      if (key == k) {
        p.*field = text::truthy(value);
        done = true;
      }
    }
    if (done) continue;
    if (key == "session_hours") {
      auto v = detail::py_float(value);
      if (!v) throw AuthError("bad_value", "valor inválido: session_hours");
      if (!(*v >= 0.1 && *v <= 720.0)) throw AuthError("bad_value", "session_hours: entre 0.1 e 720");
      p.session_hours = *v;
      continue;
    }
    for (const auto& k : kInts) {
      if (key != k.key) continue;
      auto v = detail::py_int(value);
      if (!v) throw AuthError("bad_value", fmt::format("valor inválido: {}", k.key));
      if (*v < k.lo || *v > k.hi) throw AuthError("bad_value", std::string(k.range));
      p.*(k.field) = *v;
    }
  }
  return p;
}

AuthError::AuthError(std::string code, std::string message) : Error(std::move(code), std::move(message)) {}

}  // namespace ox::auth
