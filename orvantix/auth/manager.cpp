#include "orvantix/auth/manager.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "orvantix/async/blocking.hpp"
#include "orvantix/auth/passwords.hpp"
#include "orvantix/auth/manager_state.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/base/text.hpp"

namespace ox::auth {

namespace fs = std::filesystem;

namespace {

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

// ---------------------------------------------------------------- State readers

std::shared_ptr<const User> AuthManager::State::find_user(std::string_view lower_key) const {
  if (lower_key.empty()) return nullptr;
  auto* u = users.find(std::string(lower_key));
  return u ? *u : nullptr;
}

void AuthManager::State::put_user(const std::string& key, std::shared_ptr<const User> u) {
  std::unique_lock data(data_mutex);
  users.set(key, std::move(u));
}

Json AuthManager::State::users_json() const {
  std::vector<const std::pair<std::string, std::shared_ptr<const User>>*> items;
  for (const auto& it : users) items.push_back(&it);
  std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json out = Json::array();
  for (auto* it : items) out.push_back(it->second->to_record());
  return out;
}

Json AuthManager::State::roles_json() const {
  Json out = Json::object();
  out["_perms"] = ALL_PERMS.to_json();
  for (const auto& [name, r] : roles) {
    Json e = Json::object();
    e["description"] = r.description;
    e["permissions"] = r.permissions.to_json();
    if (r.projects) e["projects"] = *r.projects;
    out[name] = std::move(e);
  }
  return out;
}

Json AuthManager::State::security_json() const {
  Json out = policy.to_json();
  if (bad_zones) {
    out["zones"] = bad_zones->value("zones", Json());
    out["zone_other"] = bad_zones->value("zone_other", Json());
    return out;
  }
  auto z = zones.load();
  Json list = Json::array();
  for (const auto& rec : z->zones) list.push_back(rec.to_json());
  out["zones"] = std::move(list);
  out["zone_other"] = z->other ? Json(*z->other) : Json(nullptr);
  return out;
}

// ---------------------------------------------------------------- construction

AuthManager::AuthManager(fs::path users_file, bool enabled, double session_hours,
                         std::optional<fs::path> roles_file, std::optional<fs::path> policy_file,
                         std::optional<fs::path> ldap_file, AuthOptions options)
    : s_(std::make_unique<State>()) {
  State& s = *s_;
  const fs::path folder = users_file.parent_path();
  s.users_file = users_file;
  s.roles_file = roles_file ? *roles_file : folder / "roles.json";
  s.policy_file = policy_file ? *policy_file : folder / "security.json";
  s.sessions_file = folder / "sessoes.json";
  s.enabled = enabled;
  s.max_fail_keys = options.max_fail_keys;
  s.hash_threads = options.hash_threads;
  s.hash_queue = options.hash_queue;
  s.clock = options.clock ? std::move(options.clock) : std::function<double()>(detail::system_now);
  s.env = options.env ? std::move(options.env) : [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto& log = s.log();

  Json seed = Json::object();
  seed["session_hours"] = std::max(0.1, session_hours);
  const Policy seeded = clean_policy(seed, nullptr);
  s.policy = seeded;

  // The security file holds the policy and the zones; each half is accepted
  // or refused on its own.
  s.zones.store(std::make_shared<const ZoneState>());
  if (file_exists(s.policy_file)) {
    std::optional<Json> content;
    std::string read_error;
    try {
      content = json::parse(detail::read_file(s.policy_file));
      if (!content->is_object()) throw Error("bad_value", "o conteúdo não é um objeto JSON");
    } catch (const std::exception& e) {
      content.reset();
      read_error = e.what();
    }
    if (content) {
      try {
        s.policy = clean_policy(*content, &seeded);
      } catch (const std::exception& e) {
        log.warning("data/security.json inválido ({}): usando a política padrão", e.what());
      }
    } else {
      log.warning("data/security.json inválido ({}): usando a política padrão", read_error);
    }
    try {
      if (!content) throw Error("bad_value", read_error);
      auto clean = clean_zones(content->value("zones", Json()), content->value("zone_other", Json()));
      s.zones.store(std::make_shared<const ZoneState>(ZoneState::build(std::move(clean))));
    } catch (const std::exception& e) {
      // Zones that cannot be read must not lift every restriction: until they
      // are repaired only the server's own computer keeps its permissions.
      CleanZones closed;
      closed.other = std::vector<std::string>{};
      s.zones.store(std::make_shared<const ZoneState>(ZoneState::build(std::move(closed))));
      if (content) {
        Json raw = Json::object();
        raw["zones"] = content->value("zones", Json());
        raw["zone_other"] = content->value("zone_other", Json());
        s.bad_zones = std::move(raw);
      }
      log.error("zonas inválidas em data/security.json ({}): acesso negado fora deste computador até "
                "que as zonas sejam corrigidas",
                e.what());
    }
  }
  s.session_s = s.policy.session_hours * 3600.0;

  s.ldap = std::make_unique<LdapAuth>(ldap_file ? *ldap_file : folder / "ldap.json");
  for (const auto& r : DEFAULT_ROLES)
    s.roles.set(std::string(r.name), Role{std::string(r.description), r.permissions, std::nullopt});
  s.load();
}

AuthManager::~AuthManager() {
  // Queued derivations finish first: they use the state.
  if (s_->hashing) s_->hashing->stop();
}

void AuthManager::State::load() {
  auto& lg = log();
  std::lock_guard w(write_mutex);

  if (file_exists(roles_file)) {
    Json data = json::parse(detail::read_file(roles_file));
    if (!data.is_object())
      throw Error("bad_value", fmt::format("{}: o conteúdo não é um objeto JSON", roles_file.string()));
    PermSet known;
    bool have_known = false;
    if (auto it = data.find("_perms"); it != data.end() && it->is_array() && !it->empty()) {
      have_known = true;
      for (const auto& id : *it)
        if (id.is_string()) known.insert(id.get_ref<const std::string&>());
    }
    if (!have_known) {
      known = ALL_PERMS;
      for (const auto& up : NEW_PERMS_FROM) known.erase(up.added);
    }
    for (const auto& [key, value] : data.items()) {
      if (!key.empty() && key[0] == '_') continue;
      if (!value.is_object()) continue;
      PermSet p;
      if (auto it = value.find("permissions"); it != value.end() && it->is_array())
        for (const auto& id : *it)
          if (id.is_string()) p.insert(id.get_ref<const std::string&>());
      for (const auto& up : NEW_PERMS_FROM)
        if (!known.contains(up.added) && p.contains(up.from)) p.insert(up.added);
      Role r;
      if (auto it = value.find("description"); it != value.end() && !it->is_null())
        r.description = it->is_string() ? it->get<std::string>() : detail::py_str(*it);
      r.permissions = p;
      r.projects = clean_projects(value.value("projects", Json()));
      roles.set(key, std::move(r));
    }
    roles.find(std::string(ADMIN_ROLE))->permissions = ALL_PERMS;
    const PermSet missing = ALL_PERMS - known;
    if (!missing.empty()) {
      save_roles();
      lg.info("permissões novas aplicadas aos perfis: {}", fmt::join(missing.ids(), ", "));
    }
  } else {
    save_roles();
  }

  if (file_exists(users_file)) {
    Json data = json::parse(detail::read_file(users_file));
    if (!data.is_array())
      throw Error("bad_value", fmt::format("{}: o conteúdo não é uma lista JSON", users_file.string()));
    const double t = now();
    for (const auto& rec : data) {
      User u = User::from_record(rec);
      const std::string key = text::lower(u.username);
      if (key == SYSTEM_USERNAME) {
        // Sessions of that name act as the report scheduler with every right.
        lg.warning("usuário reservado ignorado em {}: {}", users_file.filename().string(), u.username);
        continue;
      }
      if (!u.password_changed) u.password_changed = t;
      users.set(key, std::make_shared<const User>(std::move(u)));
    }
  }

  if (users.empty()) {
    const auto flag = env("ORVANTIX_DEFAULT_ADMIN");
    const auto initial = env("ORVANTIX_DEFAULT_ADMIN_PASSWORD");
    if (flag && *flag == "1" && initial && !initial->empty()) {
      auto u = std::make_shared<User>();
      u->username = "admin";
      u->name = "Administrador";
      u->roles = {std::string(ADMIN_ROLE)};
      u->must_change_password = true;
      u->password_hash = hash_password(*initial);
      users.set("admin", std::move(u));
      save_users();
      lg.warning(
          "Nenhum usuário cadastrado: criado admin com a senha inicial da instalação (troca de senha "
          "obrigatória no 1º acesso)");
    } else {
      std::string code;
      {
        std::lock_guard l(lock);
        if (!setup_code) setup_code = new_setup_code();
        code = *setup_code;
      }
      lg.warning(
          "Nenhum usuário cadastrado: configuração inicial pendente. Abra a página do Server no próprio "
          "computador (localhost) ou, de outro computador, informe o código de configuração {}",
          code);
    }
  }
  lg.info("{} usuário(s) e {} perfil(is) carregado(s)", users.size(), roles.size());
}

// ---------------------------------------------------------------- plain state

bool AuthManager::enabled() const { return s_->enabled; }
const fs::path& AuthManager::users_file() const { return s_->users_file; }
const fs::path& AuthManager::roles_file() const { return s_->roles_file; }
const fs::path& AuthManager::policy_file() const { return s_->policy_file; }
const fs::path& AuthManager::sessions_file() const { return s_->sessions_file; }
LdapAuth& AuthManager::ldap() { return *s_->ldap; }
double AuthManager::now() const { return s_->now(); }

Policy AuthManager::policy() const {
  std::shared_lock data(s_->data_mutex);
  return s_->policy;
}

double AuthManager::session_s() const {
  std::shared_lock data(s_->data_mutex);
  return s_->session_s;
}

bool AuthManager::needs_setup() const {
  if (!s_->enabled) return false;
  std::shared_lock data(s_->data_mutex);
  return s_->users.empty();
}

std::string AuthManager::setup_code() {
  std::lock_guard l(s_->lock);
  if (!s_->setup_code) s_->setup_code = new_setup_code();
  return *s_->setup_code;
}

std::shared_ptr<const User> AuthManager::get_user(std::string_view username) const {
  std::shared_ptr<const User> u;
  if (!username.empty()) {
    const std::string key = text::lower(username);
    std::shared_lock data(s_->data_mutex);
    u = s_->find_user(key);
  }
  if (!u) throw AuthError("not_found", fmt::format("usuário não encontrado: {}", username));
  return u;
}

std::vector<std::shared_ptr<const User>> AuthManager::users() const {
  std::shared_lock data(s_->data_mutex);
  std::vector<std::shared_ptr<const User>> out;
  out.reserve(s_->users.size());
  for (const auto& [k, u] : s_->users) out.push_back(u);
  return out;
}

std::optional<Role> AuthManager::role(std::string_view exact_name) const {
  std::shared_lock data(s_->data_mutex);
  const Role* r = s_->roles.find(std::string(exact_name));
  return r ? std::optional<Role>(*r) : std::nullopt;
}

// ---------------------------------------------------------------- off the loop
// Each job is named before the co_await (see orvantix/async/asio.hpp).

WorkerPool& AuthManager::hashing_pool() {
  State& s = *s_;
  std::call_once(s.hashing_once,
                 [&s] { s.hashing = std::make_unique<WorkerPool>("orvantix-hash", s.hash_threads, s.hash_queue); });
  return *s.hashing;
}

asio::awaitable<Session> AuthManager::login_async(std::string username, std::string password,
                                                  std::string station) {
  // Refused without a derivation: no need to queue for a thread.
  if (!login_name_fits(username)) co_return login(username, password, station);
  auto job = [this, u = std::move(username), p = std::move(password), st = std::move(station)] {
    return login(u, p, st);
  };
  co_return co_await run_blocking(hashing_pool(), std::move(job));
}

asio::awaitable<std::shared_ptr<const User>> AuthManager::authenticate_async(std::string username,
                                                                             std::string password,
                                                                             std::string origin) {
  if (!login_name_fits(username)) co_return authenticate(username, password, origin);
  auto job = [this, u = std::move(username), p = std::move(password), o = std::move(origin)] {
    return authenticate(u, p, o);
  };
  co_return co_await run_blocking(hashing_pool(), std::move(job));
}

asio::awaitable<void> AuthManager::change_password_async(std::string username, std::string current,
                                                         std::string new_password,
                                                         std::optional<std::string> keep_token) {
  // The derivations run on the pool with copies of the stored texts; the
  // change itself takes the users' lock only for its short checks and the
  // write, so the loop never waits for a derivation behind that lock.
  std::string stored;
  std::vector<std::string> recent;
  {
    std::shared_lock d(s_->data_mutex);
    if (auto user = s_->find_user(text::lower(username))) {
      stored = user->password_hash;
      recent.push_back(user->password_hash);
      recent.insert(recent.end(), user->password_history.begin(), user->password_history.end());
      const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(s_->policy.history, 0));
      if (recent.size() > keep) recent.resize(keep);
    }
  }
  using Derived = std::pair<PreparedPassword, PreparedPassword>;
  auto job = [c = current, n = new_password, stored = std::move(stored), recent = std::move(recent)] {
    Derived out;
    if (stored.empty()) return out;
    const bool same = verify_password(c, stored);
    out.first.compared.emplace_back(stored, same);
    // A wrong current password ends the change: nothing more to derive.
    if (!same) return out;
    for (const std::string& h : recent)
      if (!h.empty()) out.second.compared.emplace_back(h, verify_password(n, h));
    out.second.hash = hash_password(n);
    return out;
  };
  const Derived derived = co_await run_blocking(hashing_pool(), std::move(job));
  change_password(username, current, new_password, keep_token ? std::optional<std::string_view>(*keep_token) : std::nullopt,
                  &derived.first, &derived.second);
}

asio::awaitable<Session> AuthManager::initial_setup_async(std::string username, std::string password,
                                                          std::string name, std::string code, bool local,
                                                          std::string station) {
  auto job = [this, u = std::move(username), p = std::move(password), n = std::move(name), c = std::move(code),
              local, st = std::move(station)] { return initial_setup(u, p, n, c, local, st); };
  co_return co_await run_blocking(hashing_pool(), std::move(job));
}

asio::awaitable<std::string> AuthManager::hash_password_async(std::string password) {
  auto job = [p = std::move(password)] { return hash_password(p); };
  co_return co_await run_blocking(hashing_pool(), std::move(job));
}

asio::awaitable<bool> AuthManager::save_sessions_async(WorkerPool& pool) {
  co_return co_await run_blocking(pool, [this] { return save_sessions(); });
}

asio::awaitable<PreparedPassword> AuthManager::prepare_password_async(std::string password, std::string username) {
  // The stored texts are read here (the maps are the manager's), the
  // derivations happen on the pool with copies only.
  std::vector<std::string> recent;
  if (!username.empty()) {
    std::shared_lock d(s_->data_mutex);
    if (auto user = s_->find_user(text::lower(username))) {
      recent.push_back(user->password_hash);
      recent.insert(recent.end(), user->password_history.begin(), user->password_history.end());
      const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(s_->policy.history, 0));
      if (recent.size() > keep) recent.resize(keep);
    }
  }
  auto job = [pw = std::move(password), recent = std::move(recent)] {
    PreparedPassword out;
    for (const std::string& stored : recent)
      if (!stored.empty()) out.compared.emplace_back(stored, verify_password(pw, stored));
    out.hash = hash_password(pw);
    return out;
  };
  co_return co_await run_blocking(hashing_pool(), std::move(job));
}

}  // namespace ox::auth
