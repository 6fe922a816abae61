#include "orvantix/secrets/pki.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "orvantix/secrets/fernet.hpp"
#include "orvantix/secrets/pki_files.hpp"
#include "orvantix/async/blocking.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/base/text.hpp"

namespace ox::secrets {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMissingKey = "chave das senhas (data/pki/secret.key) não encontrada";
constexpr std::string_view kOtherKey = "senha guardada com outra chave (data/pki/secret.key)";
constexpr std::string_view kBadKey = "chave das senhas (data/pki/secret.key) inválida";
constexpr std::size_t kMaxKeyFileBytes = 4096;

log::Logger& logger() { return log::get("orvantix.drivers.opcua"); }

[[noreturn]] void throw_errno(const char* what, const fs::path& p, int err) {
  throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void write_all(int fd, std::string_view data, const fs::path& p) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("write", p, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void fsync_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());  // best effort: the data itself is already on disk
}

// A temporary name beside `target` that no other writer (thread or process)
// uses and that no listing of "*.der" or "secret.key" picks up.
fs::path temp_beside(const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  return target.parent_path() /
         fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), counter.fetch_add(1));
}

// Writes `data` into a new temporary file with `mode` from the start, on disk.
fs::path write_temp(const fs::path& target, std::string_view data, mode_t mode) {
  const fs::path tmp = temp_beside(target);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (fd.get() < 0) throw_errno("open", tmp, errno);
  try {
    write_all(fd.get(), data, tmp);
    if (::fsync(fd.get()) != 0) throw_errno("fsync", tmp, errno);
    if (::close(fd.release()) != 0) throw_errno("close", tmp, errno);
  } catch (const fs::filesystem_error&) {
    ::unlink(tmp.c_str());
    throw;
  }
  return tmp;
}

}  // namespace

namespace detail {

void write_atomic(const fs::path& target, std::string_view data, unsigned mode) {
  const fs::path tmp = write_temp(target, data, mode);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw_errno("rename", target, err);
  }
  fsync_dir(target.parent_path());
}

std::string read_file(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw_errno("open", p, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read", p, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace detail

namespace {

using detail::read_file;
using detail::write_atomic;

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view strip_ascii(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The key file's text, or nullopt when there is none.
std::optional<std::string> read_key_file(const fs::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw_errno("open", p, errno);
  }
  std::string out(kMaxKeyFileBytes + 1, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("read", p, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// Creates the key file with a new key unless one appears meanwhile. The key is
// written owner-only into a temporary file and linked to its final name, which
// fails when another creator was first: every caller then reads the one key.
void create_key_file(const fs::path& key_file) {
  fs::create_directories(key_file.parent_path());
  std::string key = Fernet::generate_key();
  const fs::path tmp = write_temp(key_file, key, 0600);
  std::fill(key.begin(), key.end(), '\0');
  int rc = ::link(tmp.c_str(), key_file.c_str());
  int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err != EEXIST) {
    // File systems without hard links: an exclusive rename does the same.
    rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, key_file.c_str(), RENAME_NOREPLACE);
    err = rc == 0 ? 0 : errno;
  }
  ::unlink(tmp.c_str());
  if (err != 0 && err != EEXIST) throw_errno("link", key_file, err);
  if (err == 0) fsync_dir(key_file.parent_path());
}

std::int64_t mtime_ms(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw_errno("stat", p, errno);
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// The "*.der" files of a folder, in path order; an absent folder gives none.
std::vector<fs::path> der_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (name.empty() || name.front() == '.' || p.extension() != ".der") continue;
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

SecretError::SecretError(std::string message) : Error("bad_value", std::move(message)) {}

CertNotFound::CertNotFound(std::string thumbprint) : Error("not_found", std::move(thumbprint)) {}

void to_json(Json& j, const CertSummary& s) {
  auto opt = [](const std::optional<std::string>& o) { return o ? Json(*o) : Json(nullptr); };
  j = Json::object();
  j["thumbprint"] = s.thumbprint;
  j["subject"] = s.subject;
  j["not_before"] = opt(s.not_before);
  j["not_after"] = opt(s.not_after);
  j["app_uri"] = s.app_uri;
  if (s.received) j["received"] = *s.received;
}

void to_json(Json& j, const CertListing& l) {
  j = Json::object();
  j["trusted"] = l.trusted;
  j["pending"] = l.pending;
}

// ---------------------------------------------------------------------------

Pki::Pki(fs::path folder, std::string kind, std::optional<std::string> uri,
         std::optional<std::string> host)
    : dir_(std::move(folder)),
      kind_(std::move(kind)),
      uri_(std::move(uri)),
      host_(std::move(host)),
      peer_(kind_ == "client" ? "servidor" : "cliente"),
      generator_(generate_own_certificate) {}

Pki::~Pki() = default;

fs::path Pki::dir() const {
  std::lock_guard lock(mu_);
  return dir_;
}

void Pki::set_dir(fs::path folder) {
  std::lock_guard lock(mu_);
  dir_ = std::move(folder);
}

std::string Pki::cert_name() const {
  return is_client() ? std::string(CERT_NAME) : "orvantix_server";
}

fs::path Pki::own_cert() const { return dir() / "own" / (cert_name() + ".der"); }

fs::path Pki::own_key() const { return dir() / "own" / (cert_name() + ".pem"); }

fs::path Pki::file_in(std::string_view folder, std::string_view tp) const {
  return dir() / folder / (std::string(tp) + ".der");
}

fs::path Pki::sub(std::string_view name) const {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw Error("bad_value", fmt::format("nome de pasta inválido: {}", name));
  }
  fs::path p = dir() / name;
  fs::create_directories(p);
  return p;
}

void Pki::set_generator(CertGenerator generator) {
  std::lock_guard lock(mu_);
  generator_ = std::move(generator);
}

asio::awaitable<std::pair<fs::path, fs::path>> Pki::ensure_own() {
  CertGenerator gen;
  WorkerPool* pool = nullptr;
  {
    std::lock_guard lock(mu_);
    gen = generator_;
    // Key generation takes a noticeable time: it runs on a thread of the
    // store's own, never on the caller's loop.
    if (!pool_) pool_ = std::make_unique<WorkerPool>("pki", 1);
    pool = pool_.get();
  }
  const fs::path cert = own_cert();
  const fs::path key = own_key();
  fs::create_directories(cert.parent_path());

  CertRequest req;
  req.key_file = key;
  req.cert_file = cert;
  req.host = host_ && !host_->empty() ? *host_ : host_name();
  std::string cn;
  if (is_client()) {
    req.uri = uri_ && !uri_->empty() ? *uri_ : app_uri();
    req.usages = {"clientAuth"};
    cn = "Orvantix@" + req.host;
  } else {
    req.uri = uri_ && !uri_->empty() ? *uri_ : "urn:" + req.host + ":KT7:Orvantix:Server";
    req.usages = {"serverAuth", "clientAuth"};
    cn = "Orvantix Server@" + req.host;
  }
  req.subject = {{"C", "BR"}, {"O", "KT7 Zedazorozi"}, {"CN", std::move(cn)}};

  // A named job: GCC 12 mishandles a temporary lambda with captures passed
  // by value to a coroutine inside a co_await (it is destroyed twice).
  auto job = [gen = std::move(gen), req] { gen(req); };
  co_await run_blocking(*pool, std::move(job));
  restrict_file(key);
  co_return std::pair{cert, key};
}

std::optional<CertSummary> Pki::own_info() const {
  std::string der;
  try {
    der = read_file(own_cert());
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
  return describe(der);
}

CertListing Pki::listing() const {
  CertListing out;
  const fs::path base = dir();
  auto collect = [&](const char* folder, std::vector<CertSummary>& list) {
    for (const auto& p : der_files(base / folder)) {
      try {
        std::string der = read_file(p);
        CertSummary s = describe(der);
        s.received = mtime_ms(p);
        list.push_back(std::move(s));
      } catch (const fs::filesystem_error&) {
        // vanished or unreadable between listing and reading: left out
      }
    }
    std::stable_sort(list.begin(), list.end(), [](const CertSummary& a, const CertSummary& b) {
      return *a.received > *b.received;
    });
  };
  collect("trusted", out.trusted);
  collect("rejected", out.pending);
  return out;
}

bool Pki::is_trusted(std::string_view der) const {
  const fs::path p = file_in("trusted", thumbprint(der));
  if (!is_file(p)) return false;
  // The name is a SHA-1 digest; the stored bytes must be the presented ones
  // too, so that a colliding certificate is not taken for a trusted one.
  try {
    return read_file(p) == der;
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

std::optional<std::string> Pki::status(std::string_view tp) const {
  if (!is_thumbprint(tp)) return std::nullopt;
  if (is_file(file_in("trusted", tp))) return "trusted";
  if (is_file(file_in("rejected", tp))) return "pending";
  return std::nullopt;
}

std::string Pki::reject(std::string_view der) {
  std::string tp = thumbprint(der);
  if (der.size() > MAX_CERT_BYTES) {
    logger().warning("OPC-UA: certificado de {} grande demais, não guardado: {}", peer_, tp);
    return tp;
  }
  const fs::path p = sub("rejected") / (tp + ".der");
  if (is_file(p)) return tp;
  write_atomic(p, der, 0644);
  logger().warning("OPC-UA: certificado de {} aguardando confiança: {}", peer_, tp);
  prune_pending(p);
  return tp;
}

void Pki::prune_pending(const fs::path& keep) {
  struct Entry {
    std::int64_t mtime;
    fs::path path;
  };
  std::vector<Entry> entries;
  for (const auto& p : der_files(keep.parent_path())) {
    try {
      entries.push_back({mtime_ms(p), p});
    } catch (const fs::filesystem_error&) {
      // Gone since the listing: nothing left to prune.
    }
  }
  if (entries.size() <= MAX_PENDING) return;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime < b.mtime; });
  std::size_t excess = entries.size() - MAX_PENDING;
  for (const auto& e : entries) {
    if (excess == 0) break;
    if (e.path == keep) continue;
    std::error_code ec;
    if (fs::remove(e.path, ec)) {
      pending_dropped_.fetch_add(1);
      logger().warning("OPC-UA: certificado de {} pendente descartado (limite de {}): {}", peer_,
                       MAX_PENDING, e.path.stem().string());
    }
    --excess;
  }
}

CertSummary Pki::trust(std::string_view tp) {
  std::string t = ascii_upper(tp);
  if (!is_thumbprint(t)) throw CertNotFound(t);
  const fs::path src = file_in("rejected", t);
  if (!is_file(src)) throw CertNotFound(t);
  const fs::path dst = sub("trusted") / (t + ".der");
  // A rename keeps the file's time: "received" stays the first presentation.
  fs::rename(src, dst);
  fsync_dir(dst.parent_path());
  logger().info("OPC-UA: certificado de {} confiável: {}", peer_, t);
  return describe(read_file(dst));
}

std::string Pki::trust_der(std::string_view der) {
  std::string tp = thumbprint(der);
  write_atomic(sub("trusted") / (tp + ".der"), der, 0644);
  const fs::path pending = file_in("rejected", tp);
  if (is_file(pending)) fs::remove(pending);
  logger().info("OPC-UA: certificado de {} confiável: {}", peer_, tp);
  return tp;
}

bool Pki::untrust(std::string_view tp) {
  const std::string t = ascii_upper(tp);
  if (!is_thumbprint(t)) return false;
  const fs::path p = file_in("trusted", t);
  if (!is_file(p)) return false;
  fs::remove(p);
  logger().info("OPC-UA: certificado de {} deixou de ser confiável: {}", peer_, t);
  return true;
}

bool Pki::drop(std::string_view tp) {
  const std::string t = ascii_upper(tp);
  if (!is_thumbprint(t)) return false;
  bool removed = false;
  for (const char* folder : {"trusted", "rejected"}) {
    const fs::path p = file_in(folder, t);
    if (is_file(p)) {
      fs::remove(p);
      removed = true;
    }
  }
  if (removed) logger().info("OPC-UA: certificado de {} removido: {}", peer_, t);
  return removed;
}

// --- stored secrets ----------------------------------------------------------

std::optional<Fernet> Pki::fernet(bool create) const {
  const fs::path key_file = dir() / "secret.key";
  auto text = read_key_file(key_file);
  if (!text) {
    if (!create) return std::nullopt;
    create_key_file(key_file);
    text = read_key_file(key_file);
    if (!text) throw_errno("open", key_file, ENOENT);
  }
  auto f = Fernet::from_key(strip_ascii(*text));
  std::fill(text->begin(), text->end(), '\0');
  if (!f) throw SecretError(std::string(kBadKey));
  return f;
}

std::string Pki::encrypt(std::string_view text) const {
  if (text.empty()) return {};
  // A value that is a stored secret already (read from a file and written
  // back) is kept as it is; a password that only begins with the prefix is
  // still a password and gets protected.
  if (text.starts_with(ENC_PREFIX) && Fernet::is_token_shaped(text.substr(ENC_PREFIX.size()))) {
    return std::string(text);
  }
  return encrypt_plain(text);
}

std::string Pki::encrypt_plain(std::string_view text) const {
  if (text.empty()) return {};
  auto f = fernet(true);
  return std::string(ENC_PREFIX) + f->encrypt(text);
}

std::string Pki::decrypt(std::string_view text) const {
  if (text.empty()) return {};
  if (!text.starts_with(ENC_PREFIX)) return std::string(text);
  auto f = fernet(false);
  if (!f) throw SecretError(std::string(kMissingKey));
  auto plain = f->decrypt(text.substr(ENC_PREFIX.size()));
  if (!plain || !text::is_valid_utf8(*plain)) throw SecretError(std::string(kOtherKey));
  return std::move(*plain);
}

// ---------------------------------------------------------------------------

Pki PKI;

void configure(fs::path folder) { PKI.set_dir(std::move(folder)); }

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::string app_uri() { return "urn:" + host_name() + ":KT7:Orvantix"; }

void restrict_file(const fs::path& file) {
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
}

}  // namespace ox::secrets
