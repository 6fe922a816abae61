#include "orvantix/https/manager.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "orvantix/http/server.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/base/text.hpp"

namespace ox::https {

namespace fs = std::filesystem;

namespace {

log::Logger& https_log() { return log::get("orvantix.https"); }

// --- OpenSSL helpers -------------------------------------------------------------------

struct Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "erro desconhecido do OpenSSL";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

[[noreturn]] void fail(const std::string& what) { throw HttpsError("internal", what + ": " + ssl_error_text()); }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Write-then-rename; key files get owner-only rights before they take the
// target's place.
void write_file(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) throw std::system_error(errno, std::generic_category(), "não foi possível gravar " + tmp.string());
  }
  if (path.extension() == ".key") fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(tmp, path);
}

std::string pem_of(X509* cert) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) fail("PEM do certificado");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem_of(EVP_PKEY* key) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) fail("PEM da chave");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Ptr<EVP_PKEY> new_rsa_key() {
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
    fail("geração da chave RSA");
  }
  return Ptr<EVP_PKEY>(key);
}

// commonName (first 64 characters) and organizationName "Orvantix".
Ptr<X509_NAME> make_name(std::string_view common_name) {
  std::string cn;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < common_name.size() && chars < 64; ++chars) {
    auto c = static_cast<unsigned char>(common_name[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    cn.append(common_name.substr(i, len));
    i += len;
  }
  Ptr<X509_NAME> name(X509_NAME_new());
  if (!X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                  -1, -1, 0) ||
      !X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Orvantix"),
                                  -1, -1, 0)) {
    fail("nome do certificado");
  }
  return name;
}

void random_serial(X509* cert) {
  unsigned char bytes[20];
  if (RAND_bytes(bytes, sizeof bytes) != 1) fail("número de série");
  Ptr<BIGNUM> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  BN_rshift1(bn.get(), bn.get());
  if (!BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) fail("número de série");
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("extensão do certificado");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Ptr<X509> new_cert(EVP_PKEY* key, X509_NAME* subject, X509_NAME* issuer, long days) {
  Ptr<X509> cert(X509_new());
  X509_set_version(cert.get(), 2);
  random_serial(cert.get());
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L);
  X509_time_adj_ex(X509_getm_notAfter(cert.get()), static_cast<int>(days) - 1, 0, nullptr);
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), issuer);
  X509_set_pubkey(cert.get(), key);
  return cert;
}

std::string host_name() {
  char buf[256] = {0};
  if (gethostname(buf, sizeof buf - 1) != 0) throw std::system_error(errno, std::generic_category(), "gethostname");
  return buf;
}

std::string iso_utc(const ASN1_TIME* t) {
  std::tm tm{};
  if (!ASN1_TIME_to_tm(t, &tm)) return {};
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buf;
}

std::string name_text(X509_NAME* name) {
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx >= 0) {
    ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0) {
      std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
      OPENSSL_free(utf8);
      return out;
    }
  }
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::vector<std::string> san_names(X509* cert) {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  Ptr<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return {};
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type == GEN_DNS) {
      const auto* s = g->d.dNSName;
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                       static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const auto* s = g->d.iPAddress;
      char buf[INET6_ADDRSTRLEN] = {0};
      int len = ASN1_STRING_length(s);
      int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
      if (family && inet_ntop(family, ASN1_STRING_get0_data(s), buf, sizeof buf)) ips.emplace_back(buf);
    }
  }
  dns.insert(dns.end(), ips.begin(), ips.end());
  return dns;
}

std::string thumbprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(cert, EVP_sha256(), md, &n)) fail("impressão digital");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex.push_back(kHex[md[i] >> 4]);
    hex.push_back(kHex[md[i] & 0xF]);
  }
  return pretty(hex);
}

std::string to_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return json::dump_compact(v);
}

}  // namespace

// --- settings ----------------------------------------------------------------------------------

Json HttpsSettings::to_json() const {
  Json j = Json::object();
  j["mode"] = mode;
  j["port"] = port;
  j["cert"] = cert;
  j["require_https_login"] = require_https_login;
  j["extra_names"] = extra_names;
  return j;
}

bool is_ip(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    // inet_pton accepts no leading zeros already; keep dotted form only.
    return true;
  }
  auto pct = s.find('%');
  std::string addr = pct == std::string::npos ? s : s.substr(0, pct);
  if (pct != std::string::npos && pct + 1 >= s.size()) return false;
  return inet_pton(AF_INET6, addr.c_str(), buf) == 1;
}

std::vector<std::string> clean_names(const Json& raw) {
  std::vector<std::string> items;
  if (raw.is_string()) {
    std::string t = raw.get<std::string>();
    for (auto& c : t) {
      if (c == ';' || c == '\n' || c == '\r') c = ',';
    }
    std::size_t pos = 0;
    while (pos <= t.size()) {
      auto comma = t.find(',', pos);
      items.push_back(t.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  } else if (raw.is_array()) {
    for (const auto& v : raw) items.push_back(to_text(v));
  } else if (!raw.is_null() && text::truthy(raw)) {
    items.push_back(to_text(raw));
  }
  std::vector<std::string> out;
  for (const auto& item : items) {
    std::string s = text::strip(item);
    if (!is_ip(s)) s = text::lower(s);
    if (s.empty()) continue;
    if (!is_ip(s)) {
      bool ok = true;
      for (std::int32_t i = 0; i < static_cast<std::int32_t>(s.size()) && ok;) {
        UChar32 c = 0;
        U8_NEXT(s.data(), i, static_cast<std::int32_t>(s.size()), c);
        ok = c >= 0 && (u_isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*');
      }
      if (!ok) throw HttpsError("bad_value", "nome inválido para o certificado: " + text::lower(s));
    }
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  if (out.size() > 20) throw HttpsError("bad_value", "no máximo 20 nomes extras");
  return out;
}

HttpsSettings clean_settings(const Json& raw, const HttpsSettings* old) {
  HttpsSettings cur = old ? *old : HttpsSettings{};
  HttpsSettings out;
  auto field = [&](const char* key) -> const Json* {
    auto it = raw.find(key);
    return it == raw.end() ? nullptr : &*it;
  };
  // mode
  out.mode = field("mode") ? to_text(*field("mode")) : cur.mode;
  if (out.mode != "http" && out.mode != "both" && out.mode != "https") {
    throw HttpsError("bad_value", "modo deve ser http, both ou https");
  }
  // port
  if (const Json* p = field("port")) {
    std::optional<long long> v;
    if (p->is_boolean()) {
      v = p->get<bool>() ? 1 : 0;
    } else if (p->is_number_integer()) {
      v = p->get<long long>();
    } else if (p->is_number_float() && std::isfinite(p->get<double>()) && std::abs(p->get<double>()) < 1e15) {
      v = static_cast<long long>(std::trunc(p->get<double>()));
    } else if (p->is_string()) {
      std::string s = text::strip(p->get<std::string>());
      std::size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
      bool digits = s.size() > start && s.size() < 18 &&
                    std::all_of(s.begin() + static_cast<long>(start), s.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) v = std::stoll(s);
    }
    if (!v) throw HttpsError("bad_value", "porta HTTPS inválida");
    if (*v < 1 || *v > 65535) throw HttpsError("bad_value", "porta HTTPS deve estar entre 1 e 65535");
    out.port = static_cast<int>(*v);
  } else {
    out.port = cur.port;
  }
  // cert
  out.cert = field("cert") ? to_text(*field("cert")) : cur.cert;
  if (out.cert != "orvantix" && out.cert != "company") {
    throw HttpsError("bad_value", "certificado deve ser orvantix ou company");
  }
  out.require_https_login =
      field("require_https_login") ? text::truthy(*field("require_https_login")) : cur.require_https_login;
  out.extra_names = field("extra_names") ? clean_names(*field("extra_names")) : cur.extra_names;
  return out;
}

std::string pretty(std::string_view hex) {
  std::string up;
  for (char c : hex) up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  std::string out;
  for (std::size_t i = 0; i < up.size(); i += 2) {
    if (i) out.push_back(':');
    out.append(up.substr(i, 2));
  }
  return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> machine_names() {
  std::vector<std::string> names;
  std::vector<std::string> ips;
  std::string host = host_name();
  std::string fqdn;
  {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
      if (res->ai_canonname) fqdn = res->ai_canonname;
      freeaddrinfo(res);
    }
    if (fqdn.empty()) fqdn = host;
  }
  for (const std::string& v : {host, fqdn, std::string("localhost")}) {
    std::string s = text::lower(text::strip(v));
    if (s.empty() || is_ip(s) || std::find(names.begin(), names.end(), s) != names.end()) continue;
    names.push_back(s);
  }
  ips.push_back("127.0.0.1");
  {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      for (addrinfo* a = res; a; a = a->ai_next) {
        char buf[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) &&
            std::find(ips.begin(), ips.end(), buf) == ips.end()) {
          ips.emplace_back(buf);
        }
      }
      freeaddrinfo(res);
    }
  }
  {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd >= 0) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(1);
      inet_pton(AF_INET, "10.255.255.255", &to.sin_addr);
      sockaddr_in me{};
      socklen_t len = sizeof me;
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
          getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
        char buf[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf) && std::string_view(buf).substr(0, 2) != "0." &&
            std::find(ips.begin(), ips.end(), buf) == ips.end()) {
          ips.emplace_back(buf);
        }
      }
      close(fd);
    }
  }
  return {names, ips};
}

// --- manager ---------------------------------------------------------------------------------

HttpsManager::HttpsManager(fs::path folder, std::function<std::string()> server_name)
    : dir_(std::move(folder)), server_name_(std::move(server_name)) {
  if (!server_name_) server_name_ = [] { return host_name(); };
  settings = load();
  running_ = std::make_unique<Json>(Json::object());
  (*running_)["mode"] = "http";
  (*running_)["port"] = nullptr;
  (*running_)["active"] = false;
  (*running_)["error"] = "";
}

HttpsManager::~HttpsManager() = default;

Json& HttpsManager::running() { return *running_; }
const Json& HttpsManager::running() const { return *running_; }

HttpsSettings HttpsManager::load() {
  fs::path file = settings_file();
  std::error_code ec;
  if (!fs::exists(file, ec)) return HttpsSettings{};
  try {
    Json raw = json::parse(read_all(file));
    if (!raw.is_object()) throw HttpsError("bad_value", "o arquivo não contém um objeto JSON");
    return clean_settings(raw);
  } catch (const std::exception& e) {
    std::string why = e.what();
    if (const auto* oe = dynamic_cast<const Error*>(&e)) why = oe->message();
    https_log().error("HTTPS: configuração inválida ({}): usando só HTTP", why);
    return HttpsSettings{};
  }
}

std::pair<fs::path, fs::path> HttpsManager::cert_paths(std::string_view source) const {
  std::string src = source.empty() ? settings.cert : std::string(source);
  fs::path folder = src == "orvantix" ? dir_ : dir_ / "empresa";
  return {folder / SRV_CERT, folder / SRV_KEY};
}

bool HttpsManager::has_orvantix_cert() const {
  std::error_code ec;
  for (const char* n : {CA_CERT, CA_KEY, SRV_CERT, SRV_KEY}) {
    if (!fs::exists(f(n), ec)) return false;
  }
  return true;
}

bool HttpsManager::has_company_cert() const {
  auto [cert, key] = cert_paths("company");
  std::error_code ec;
  return fs::exists(cert, ec) && fs::exists(key, ec);
}

void HttpsManager::ensure() {
  if (settings.mode != "http" && settings.cert == "orvantix" && !has_orvantix_cert()) {
    generate(&settings.extra_names);
  }
}

Json HttpsManager::generate(const std::vector<std::string>* extra_names) {
  // The authority: loaded when both files exist, created otherwise.
  Ptr<X509> ca_cert;
  Ptr<EVP_PKEY> ca_key;
  std::error_code ec;
  if (fs::exists(f(CA_CERT), ec) && fs::exists(f(CA_KEY), ec)) {
    std::string cpem = read_all(f(CA_CERT));
    std::string kpem = read_all(f(CA_KEY));
    Ptr<BIO> cb(BIO_new_mem_buf(cpem.data(), static_cast<int>(cpem.size())));
    Ptr<BIO> kb(BIO_new_mem_buf(kpem.data(), static_cast<int>(kpem.size())));
    ca_cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    ca_key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    if (!ca_cert || !ca_key) fail("autoridade ilegível");
  } else {
    std::string display = server_name_();
    if (display.empty()) display = host_name();
    ca_key = new_rsa_key();
    auto name = make_name("Autoridade Orvantix \xE2\x80\x93 " + display);
    ca_cert = new_cert(ca_key.get(), name.get(), name.get(), 7300);
    add_ext(ca_cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_ext(ca_cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign");
    add_ext(ca_cert.get(), ca_cert.get(), NID_subject_key_identifier, "hash");
    if (!X509_sign(ca_cert.get(), ca_key.get(), EVP_sha256())) fail("assinatura da autoridade");
    write_file(f(CA_KEY), pem_of(ca_key.get()));
    write_file(f(CA_CERT), pem_of(ca_cert.get()));
  }

  auto [names, ips] = machine_names();
  const std::vector<std::string>& extras = extra_names ? *extra_names : settings.extra_names;
  for (const auto& x : extras) {
    if (std::find(names.begin(), names.end(), x) != names.end() || std::find(ips.begin(), ips.end(), x) != ips.end()) {
      continue;
    }
    (is_ip(x) ? ips : names).push_back(x);
  }

  auto key = new_rsa_key();
  std::string host = host_name();
  auto subject = make_name(host.empty() ? "orvantix" : host);
  auto cert = new_cert(key.get(), subject.get(), X509_get_subject_name(ca_cert.get()), 3650);
  add_ext(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert.get(), ca_cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth");
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  for (const auto& ip : ips) san += (san.empty() ? "IP:" : ",IP:") + ip.substr(0, ip.find('%'));
  if (!san.empty()) add_ext(cert.get(), ca_cert.get(), NID_subject_alt_name, san.c_str());
  add_ext(cert.get(), ca_cert.get(), NID_subject_key_identifier, "hash");
  add_ext(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always");
  if (!X509_sign(cert.get(), ca_key.get(), EVP_sha256())) fail("assinatura do certificado");
  write_file(f(SRV_KEY), pem_of(key.get()));
  write_file(f(SRV_CERT), pem_of(cert.get()) + pem_of(ca_cert.get()));

  std::string all;
  for (const auto& n : names) all += (all.empty() ? "" : ", ") + n;
  for (const auto& ip : ips) all += (all.empty() ? "" : ", ") + ip;
  https_log().warning("HTTPS: certificado do Server gerado ({})", all);
  return info();
}

std::pair<bool, std::string> HttpsManager::can_start() const {
  if (settings.mode == "http") return {false, ""};
  auto [cert, key] = cert_paths();
  std::error_code ec;
  if (fs::exists(cert, ec) && fs::exists(key, ec)) return {true, ""};
  return {false, settings.cert == "orvantix" ? "certificado não encontrado" : "certificado da empresa não carregado"};
}

Json HttpsManager::info(std::string_view source) const {
  auto [path, key] = cert_paths(source);
  std::error_code ec;
  if (!fs::exists(path, ec)) return nullptr;
  Ptr<X509> cert;
  try {
    std::string pem = read_all(path);
    Ptr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) throw std::runtime_error(ssl_error_text());
  } catch (const std::exception& e) {
    return Json{{"error", std::string("certificado ilegível: ") + e.what()}};
  }
  Json out = Json::object();
  out["subject"] = name_text(X509_get_subject_name(cert.get()));
  out["issuer"] = name_text(X509_get_issuer_name(cert.get()));
  out["names"] = san_names(cert.get());
  out["not_before"] = iso_utc(X509_get0_notBefore(cert.get()));
  out["not_after"] = iso_utc(X509_get0_notAfter(cert.get()));
  out["thumbprint"] = thumbprint(cert.get());
  out["expired"] = X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0;
  return out;
}

bool HttpsManager::active() const {
  const Json& r = *running_;
  auto it = r.find("active");
  return it != r.end() && it->is_boolean() && it->get<bool>() && server != nullptr && server->started();
}

std::string HttpsManager::https_base(std::string_view host) const {
  const Json& r = *running_;
  auto it = r.find("port");
  int port = (it != r.end() && it->is_number_integer()) ? it->get<int>() : settings.port;
  std::string out = "https://" + std::string(host);
  if (port != 443) out += ":" + std::to_string(port);
  return out;
}

std::string HttpsManager::redirect_url(std::string_view host, std::string_view path_qs) const {
  std::string h = host.empty() ? std::string("localhost") : std::string(host);
  if (!h.empty() && h.front() == '[') {
    if (auto close = h.find(']'); close != std::string::npos) h.erase(close + 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    h.erase(h.find(':'));
  }
  return https_base(h) + std::string(path_qs);
}

bool HttpsManager::is_internal(std::optional<std::string_view> client, std::optional<std::string_view> host) {
  if (!client || (*client != "127.0.0.1" && *client != "::1")) return false;
  if (!host) return false;
  std::string h(*host);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h.starts_with("127.0.0.1") || h.starts_with("[::1]");
}

}  // namespace ox::https
