#pragma once
// The certificate store of one OPC UA party (own certificate and key, trusted
// and pending peer certificates) and the protection of stored secrets under
// the installation's one key file, which lives in the client store's folder.
//
// Folder layout:
//   own/<cert_name>.der   own certificate (DER)
//   own/<cert_name>.pem   own private key (PEM, owner-only)
//   trusted/<TP>.der      trusted peer certificates
//   rejected/<TP>.der     pending peer certificates (presented, not trusted)
//   secret.key            key of the stored secrets (client store only)
// TP is the thumbprint: SHA-1 of the DER bytes, 40 upper-case hex digits.
//
// Bytes (certificates) are passed as std::string / std::string_view.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvantix/async/asio.hpp"
#include "orvantix/base/error.hpp"

namespace ox {
class WorkerPool;
}

namespace ox::secrets {

class Fernet;
using Json = nlohmann::ordered_json;

inline constexpr std::string_view CERT_NAME = "orvantix_client";
inline constexpr std::string_view ENC_PREFIX = "enc:";
// Pending certificates kept at most; the oldest go first. Any client that
// reaches the OPC UA port can present a certificate, so the folder must not
// grow without bound.
inline constexpr std::size_t MAX_PENDING = 100;
// A presented certificate larger than this is not stored as pending.
inline constexpr std::size_t MAX_CERT_BYTES = 64 * 1024;

// A stored secret could not be opened, or the key file holds no valid key.
// Callers catch it and apply their own rule (empty password, re-entry, ...).
class SecretError : public Error {
 public:
  explicit SecretError(std::string message);
};

// trust() found no pending certificate; the message is the thumbprint.
class CertNotFound : public Error {
 public:
  explicit CertNotFound(std::string thumbprint);
};

// What the store shows of a certificate.
struct CertSummary {
  std::string thumbprint;
  std::string subject;                    // RFC 4514; an error text when unreadable
  std::optional<std::string> not_before;  // "2025-03-01T08:15:00+00:00"
  std::optional<std::string> not_after;
  std::string app_uri;                   // first SAN URI, or empty
  std::optional<std::int64_t> received;  // listing only: file time in ms
};

// "thumbprint", "subject", "not_before", "not_after", "app_uri" and, when
// set, "received".
void to_json(Json& j, const CertSummary& s);

struct CertListing {
  std::vector<CertSummary> trusted;  // newest first
  std::vector<CertSummary> pending;
};

void to_json(Json& j, const CertListing& l);

// What the certificate generator is asked for.
struct CertRequest {
  std::filesystem::path key_file;
  std::filesystem::path cert_file;
  std::string uri;
  std::string host;
  std::vector<std::string> usages;                           // "serverAuth", "clientAuth"
  std::vector<std::pair<std::string, std::string>> subject;  // ("C", "BR"), ("O", ...), ("CN", ...)
};

// Makes or renews the own certificate and key; blocking (RSA key generation).
// Leaves both files alone while the certificate is valid, matches the key and
// still names the requested host and URI.
using CertGenerator = std::function<void(const CertRequest&)>;

// The generator of this build, on OpenSSL: RSA-2048 with SHA-256, X.509 v3
// with the subject, SAN URI and DNS (IP for an address), key usages for an
// OPC UA application instance and one year of validity.
void generate_own_certificate(const CertRequest& req);

class Pki {
 public:
  explicit Pki(std::filesystem::path folder = "data/pki", std::string kind = "client",
               std::optional<std::string> uri = std::nullopt,
               std::optional<std::string> host = std::nullopt);
  ~Pki();
  Pki(const Pki&) = delete;
  Pki& operator=(const Pki&) = delete;

  std::filesystem::path dir() const;
  void set_dir(std::filesystem::path folder);
  // "client", or any other value, which behaves as "server".
  const std::string& kind() const { return kind_; }
  const std::optional<std::string>& uri() const { return uri_; }
  const std::optional<std::string>& host() const { return host_; }
  // "servidor" for the client kind, "cliente" otherwise.
  const std::string& peer() const { return peer_; }

  std::string cert_name() const;
  std::filesystem::path own_cert() const;
  std::filesystem::path own_key() const;

  // Creates or renews the own certificate and key (generation on a worker
  // thread) and keeps the key file owner-only. Returns (own_cert, own_key).
  asio::awaitable<std::pair<std::filesystem::path, std::filesystem::path>> ensure_own();
  // Replaces the generator (the OPC UA stack's, or a test's).
  void set_generator(CertGenerator generator);

  // Summary of the own certificate; nullopt when it is missing or unreadable.
  std::optional<CertSummary> own_info() const;
  CertListing listing() const;

  bool is_trusted(std::string_view der) const;
  // "trusted", "pending" or nullopt; takes the thumbprint in upper case.
  std::optional<std::string> status(std::string_view tp) const;
  // Stores der as pending unless it is pending already; returns its thumbprint.
  std::string reject(std::string_view der);
  // Moves a pending certificate to trusted (any letter case); CertNotFound
  // when none is pending under that thumbprint.
  CertSummary trust(std::string_view tp);
  std::string trust_der(std::string_view der);
  bool untrust(std::string_view tp);
  bool drop(std::string_view tp);
  // dir / name, created with missing parents.
  std::filesystem::path sub(std::string_view name) const;

  // Pending certificates removed by the MAX_PENDING bound since start.
  std::uint64_t pending_dropped() const { return pending_dropped_.load(); }

  // --- stored secrets (one key file: dir / "secret.key") ---

  // The text to store: "enc:" + a token. Empty stays empty; a value that is
  // already a stored secret (the prefix followed by a token-shaped text) is
  // not protected twice; any other text, one that merely begins with "enc:"
  // included, is protected.
  std::string encrypt(std::string_view text) const;
  // Always protects a non-empty plain value, whatever it begins with.
  std::string encrypt_plain(std::string_view text) const;
  // The plain value; a text without the prefix passes unchanged. Throws
  // SecretError when there is no key file or the token does not open.
  std::string decrypt(std::string_view text) const;
  // The cipher from the key file; nullopt without one unless `create`, which
  // makes the key file (owner-only from the start; concurrent first creations
  // agree on one key). Throws SecretError for a file without a valid key.
  std::optional<Fernet> fernet(bool create) const;

 private:
  bool is_client() const { return kind_ == "client"; }
  std::filesystem::path file_in(std::string_view folder, std::string_view tp) const;
  void prune_pending(const std::filesystem::path& keep);

  mutable std::mutex mu_;  // guards dir_, generator_ and pool_
  std::filesystem::path dir_;
  std::string kind_;
  std::optional<std::string> uri_;
  std::optional<std::string> host_;
  std::string peer_;
  CertGenerator generator_;
  std::unique_ptr<WorkerPool> pool_;
  std::atomic<std::uint64_t> pending_dropped_{0};
};

// The client store shared by the whole program; it also carries the key of
// the stored secrets. Starts on "data/pki" and is pointed elsewhere by
// configure() before anything uses it.
extern Pki PKI;

// Points PKI at `folder`; nothing is moved.
void configure(std::filesystem::path folder);

// "urn:" + the computer's host name + ":KT7:Orvantix".
std::string app_uri();
// The computer's host name.
std::string host_name();
// SHA-1 of der, 40 upper-case hex digits.
std::string thumbprint(std::string_view der);
// Whether `tp` is a thumbprint as thumbprint() writes it (40 digits 0-9A-F).
bool is_thumbprint(std::string_view tp);
// The first certificate of a DER chain (by its outer length).
std::string first_cert(std::string_view der);
// Never fails for bytes: an unreadable certificate gives an error text as subject.
CertSummary describe(std::string_view der);
// Owner-only read and write.
void restrict_file(const std::filesystem::path& file);

}  // namespace ox::secrets
