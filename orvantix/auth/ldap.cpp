#include "orvantix/auth/ldap.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "orvantix/auth/internal.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/base/text.hpp"

namespace ox::auth {

namespace {

// The switch rule of the network-login settings: true, or a text form that
// is one of the listed words.
bool settings_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null() || v.is_object() || v.is_array()) return false;
  const std::string t = text::lower(text::strip(detail::py_str(v)));
  return t == "1" || t == "true" || t == "sim" || t == "yes" || t == "on";
}

std::string settings_text(const Json& v) {
  if (v.is_string()) return text::strip(v.get_ref<const std::string&>());
  if (v.is_number()) return text::strip(detail::py_str(v));
  return {};
}

bool acceptable_account(std::string_view account) {
  if (account.empty()) return false;
  const auto cps = detail::code_points(account);
  if (cps.size() > 64) return false;
  static constexpr std::u32string_view kRefused = U"\"/\\[]:;|=,+*?<>@";
  for (char32_t c : cps)
    if (detail::is_space(c) || kRefused.find(c) != std::u32string_view::npos) return false;
  return true;
}

std::string first_label(std::string_view domain) {
  auto dot = domain.find('.');
  return std::string(dot == std::string_view::npos ? domain : domain.substr(0, dot));
}

}  // namespace

LdapError::LdapError(std::string code, std::string message) : Error(std::move(code), std::move(message)) {}

std::optional<std::string> split_login(std::string_view login, std::string_view domain) {
  const std::string l = text::strip(login);
  const std::string dom = text::lower(text::strip(domain));
  std::string account;
  if (auto bs = l.find('\\'); bs != std::string::npos) {
    const std::string typed = text::lower(text::strip(std::string_view(l).substr(0, bs)));
    if (typed != dom && typed != first_label(dom)) return std::nullopt;
    account = l.substr(bs + 1);
  } else if (auto at = l.rfind('@'); at != std::string::npos) {
    const std::string typed = text::lower(text::strip(std::string_view(l).substr(at + 1)));
    if (!dom.empty() && typed != dom && first_label(typed) != first_label(dom)) return std::nullopt;
    account = l.substr(0, at);
  } else {
    account = l;
  }
  account = text::strip(account);
  if (!acceptable_account(account)) return std::nullopt;
  return account;
}

LdapAuth::LdapAuth(std::filesystem::path path)
    : path_(std::move(path)), settings_(std::make_shared<LdapSettings>()) {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return;
  try {
    Json data = json::parse(detail::read_file(path_));
    if (!text::truthy(data)) data = Json::object();
    if (!data.is_object()) throw Error("bad_value", "o conteúdo não é um objeto JSON");
    LdapSettings s;
    if (auto it = data.find("enabled"); it != data.end()) s.enabled = settings_bool(*it);
    if (auto it = data.find("domain"); it != data.end()) s.domain = settings_text(*it);
    if (auto it = data.find("only_groups"); it != data.end()) s.only_groups = settings_bool(*it);
    if (auto it = data.find("default_role"); it != data.end())
      s.default_role = detail::cut_code_points(settings_text(*it), 64);
    settings_ = std::make_shared<const LdapSettings>(std::move(s));
  } catch (const std::exception& e) {
    log::get("orvantix.ldap").warning("data/ldap.json inválido ({}): login da rede desligado", e.what());
  }
}

bool LdapAuth::enabled() const { return settings()->enabled; }

std::shared_ptr<const LdapSettings> LdapAuth::settings() const {
  std::lock_guard g(mutex_);
  return settings_;
}

void LdapAuth::set_settings(LdapSettings settings) {
  auto s = std::make_shared<const LdapSettings>(std::move(settings));
  std::lock_guard g(mutex_);
  settings_ = std::move(s);
}

void LdapAuth::set_client(Client client) {
  auto c = client ? std::make_shared<const Client>(std::move(client)) : nullptr;
  std::lock_guard g(mutex_);
  client_ = std::move(c);
}

LdapAccount LdapAuth::check(std::string_view login, std::string_view password) const {
  std::shared_ptr<const Client> client;
  std::shared_ptr<const LdapSettings> settings;
  {
    std::lock_guard g(mutex_);
    client = client_;
    settings = settings_;
  }
  if (!client)
    throw LdapError("missing",
                    "o login da rede precisa da biblioteca cliente LDAP, que não está instalada neste Server");
  return (*client)(*settings, login, password);
}

}  // namespace ox::auth
