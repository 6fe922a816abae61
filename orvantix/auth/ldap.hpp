#pragma once
// Network (directory) login as the users subsystem sees it: the settings it
// reads, the login form of a directory account, and the directory check
// behind an exchangeable client. The settings pages and the real directory
// client belong to the network-login subsystem.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvantix/base/error.hpp"

namespace ox::auth {

// Directory refusals: code config, invalid, denied, unavailable or missing;
// the message is the Portuguese sentence for the user.
class LdapError : public Error {
 public:
  LdapError(std::string code, std::string message);
};

// What the users subsystem reads of the network-login settings.
struct LdapSettings {
  bool enabled = false;
  std::string domain;
  bool only_groups = true;
  std::string default_role;
};

// A directory account that passed the check.
struct LdapAccount {
  std::string username;                 // sAMAccountName as the directory holds it
  std::string name;                     // display name
  std::string dn;
  std::vector<std::string> groups;
  std::vector<std::string> group_names;
  std::vector<std::string> roles;       // server roles mapped from the groups
  std::string server;
};

// The account name of a login typed for `domain`, or nullopt when the login
// names another domain or the account name is not acceptable.
std::optional<std::string> split_login(std::string_view login, std::string_view domain);

class LdapAuth {
 public:
  // Talks to the directory (blocking): binds with the typed login and
  // password and returns the account, or throws LdapError.
  using Client = std::function<LdapAccount(const LdapSettings&, std::string_view login,
                                           std::string_view password)>;

  // Reads the settings file when it exists; a file that cannot be used is
  // logged and leaves network login off. Never throws for the file.
  explicit LdapAuth(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }
  bool enabled() const;
  std::shared_ptr<const LdapSettings> settings() const;

  // Blocking directory check through the client. Without a client the LDAP
  // client library counts as missing (LdapError "missing").
  LdapAccount check(std::string_view login, std::string_view password) const;

  void set_client(Client client);
  // Replaces the settings (the settings routes and tests).
  void set_settings(LdapSettings settings);

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::shared_ptr<const LdapSettings> settings_;
  std::shared_ptr<const Client> client_;
};

}  // namespace ox::auth
