#pragma once
// HTTPS settings and certificates: the settings record kept in https.json,
// the server's own certificate authority and server certificate, the
// company's certificate pair, and the record of the HTTPS listener as it was
// actually started.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/base/error.hpp"

namespace ox::http {
class Server;
}

namespace ox::https {

using Json = nlohmann::ordered_json;

class HttpsError : public Error {
 public:
  HttpsError(std::string code, std::string message) : Error(std::move(code), std::move(message)) {}
};

struct HttpsSettings {
  std::string mode = "http";  // "http", "both", "https"
  int port = 8443;
  std::string cert = "orvantix";  // "orvantix", "company"
  bool require_https_login = false;
  std::vector<std::string> extra_names;

  Json to_json() const;
};

// The settings record from `raw` over `old` (or the defaults); HttpsError
// "bad_value" with the first bad field's message.
HttpsSettings clean_settings(const Json& raw, const HttpsSettings* old = nullptr);
// Extra names from a text (split at "," ";" and line breaks), a list or null.
std::vector<std::string> clean_names(const Json& raw);
bool is_ip(std::string_view text);
// "ab12cd" -> "AB:12:CD"
std::string pretty(std::string_view hex);
// The computer's DNS names (host name, fully qualified name, "localhost") and
// IPv4 addresses ("127.0.0.1" first).
std::pair<std::vector<std::string>, std::vector<std::string>> machine_names();

class HttpsManager {
 public:
  static constexpr int DEFAULT_PORT = 8443;
  static constexpr const char* SETTINGS = "https.json";
  static constexpr const char* CA_CERT = "ca.crt";
  static constexpr const char* CA_KEY = "ca.key";
  static constexpr const char* SRV_CERT = "server.crt";
  static constexpr const char* SRV_KEY = "server.key";

  // Reads https.json (a missing file gives the defaults; a damaged one the
  // defaults and an error line). Creates nothing on disk.
  explicit HttpsManager(std::filesystem::path folder, std::function<std::string()> server_name = {});
  ~HttpsManager();
  HttpsManager(const HttpsManager&) = delete;
  HttpsManager& operator=(const HttpsManager&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path settings_file() const { return dir_ / SETTINGS; }

  // The stored settings.
  HttpsSettings settings;
  // The HTTP port in effect, written by the server runner.
  std::optional<int> http_port;
  // The HTTPS listener, while there is one (not owned).
  http::Server* server = nullptr;

  // The listener as started: {"mode", "port", "active", "error"} at first;
  // the runner adds "cert" and "thumbprint".
  Json& running();
  const Json& running() const;

  // (certificate file, key file) of `source` ("" for the settings' cert).
  std::pair<std::filesystem::path, std::filesystem::path> cert_paths(std::string_view source = {}) const;
  bool has_orvantix_cert() const;
  bool has_company_cert() const;

  // Creates the own authority and server certificate when HTTPS is on, the
  // own source is chosen and a file is missing. Throws on failure.
  void ensure();
  // Creates the authority when missing and writes a new server key and
  // certificate; answers info().
  Json generate(const std::vector<std::string>* extra_names = nullptr);

  // (ok, reason): false and "" in mode "http"; true when both files of
  // cert_paths() exist; otherwise the reason.
  std::pair<bool, std::string> can_start() const;

  // The certificate of `source`: null when its file does not exist;
  // {"error": "certificado ilegível: ..."} when it cannot be read; otherwise
  // subject, issuer, names, not_before, not_after, thumbprint, expired.
  Json info(std::string_view source = {}) const;

  // The listener is serving: running "active", a server, and its started flag.
  bool active() const;
  // "https://" + host (+ ":" + port unless 443).
  std::string https_base(std::string_view host) const;
  // The HTTPS address of `path_qs` on this server as the client named it in
  // its Host header: the host without its port ("localhost" when empty), the
  // listener's port unless 443, then the path and query.
  std::string redirect_url(std::string_view host, std::string_view path_qs) const;
  // A request from the server computer itself over loopback: the client is
  // exactly 127.0.0.1 or ::1 and the Host header names the loopback address.
  static bool is_internal(std::optional<std::string_view> client, std::optional<std::string_view> host);

 private:
  std::filesystem::path f(std::string_view name) const { return dir_ / std::string(name); }
  HttpsSettings load();

  std::filesystem::path dir_;
  std::function<std::string()> server_name_;
  std::unique_ptr<Json> running_;
};

}  // namespace ox::https
