// X.509 side of the certificate store: thumbprints, summaries of certificates
// and the generator of the own application instance certificate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "orvantix/secrets/pki.hpp"
#include "orvantix/secrets/pki_files.hpp"

namespace ox::secrets {

namespace fs = std::filesystem;

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

void free_general_names(GENERAL_NAMES* n) { GENERAL_NAMES_free(n); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, free_general_names>>;

// Reading a certificate failed; the summary names the kind of error with the
// word the store has always shown.
struct CertReadError : std::runtime_error {
  CertReadError() : std::runtime_error("ValueError") {}
};

X509Ptr parse_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes (a chain, say) are not one certificate.
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size())
    throw CertReadError();
  return x;
}

std::string iso_time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) throw CertReadError();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view short_name(int nid) {
  switch (nid) {
    case NID_commonName:
      return "CN";
    case NID_localityName:
      return "L";
    case NID_stateOrProvinceName:
      return "ST";
    case NID_organizationName:
      return "O";
    case NID_organizationalUnitName:
      return "OU";
    case NID_countryName:
      return "C";
    case NID_streetAddress:
      return "STREET";
    case NID_domainComponent:
      return "DC";
    case NID_userId:
      return "UID";
    default:
      return {};
  }
}

std::string escape_dn_value(std::string v) {
  if (v.empty()) return v;
  std::string out;
  out.reserve(v.size() + 4);
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '+':
        out += "\\+";
        break;
      case ',':
        out += "\\,";
        break;
      case ';':
        out += "\\;";
        break;
      case '<':
        out += "\\<";
        break;
      case '>':
        out += "\\>";
        break;
      case '\0':
        out += "\\00";
        break;
      default:
        out += c;
    }
  }
  if (out.front() == '#' || out.front() == ' ') out.insert(out.begin(), '\\');
  if (out.back() == ' ') out.insert(out.end() - 1, '\\');
  return out;
}

std::string attribute_text(const X509_NAME_ENTRY* e) {
  const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
  std::string name(short_name(OBJ_obj2nid(obj)));
  if (name.empty()) {
    char buf[128];
    const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    if (n <= 0 || n >= static_cast<int>(sizeof buf)) throw CertReadError();
    name = buf;
  }
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
  std::string value;
  if (ASN1_STRING_type(data) == V_ASN1_BIT_STRING) {
    // Binary values are written as '#' and their hex digits.
    value = "#";
    const unsigned char* p = ASN1_STRING_get0_data(data);
    for (int i = 0; i < ASN1_STRING_length(data); ++i) value += fmt::format("{:02x}", p[i]);
    return name + "=" + value;
  }
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) throw CertReadError();
  value.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return name + "=" + escape_dn_value(std::move(value));
}

// RFC 4514: relative names last to first, joined by ","; the attributes of
// one multi-valued name joined by "+".
std::string rfc4514(const X509_NAME* name) {
  std::vector<std::string> rdns;
  int current = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(e);
    if (rdns.empty() || set != current) {
      rdns.emplace_back();
      current = set;
    } else {
      rdns.back() += "+";
    }
    rdns.back() += attribute_text(e);
  }
  std::string out;
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    if (!out.empty()) out += ",";
    out += *it;
  }
  return out;
}

std::string ia5_text(const ASN1_IA5STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

NamesPtr san_of(const X509* x) {
  return NamesPtr(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
}

std::string first_uri(const X509* x) {
  NamesPtr names = san_of(x);
  if (!names) return {};
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type == GEN_URI) return ia5_text(g->d.uniformResourceIdentifier);
  }
  return {};
}

// The host as an IP address (4 or 16 bytes), or empty for a DNS name.
std::string ip_bytes(const std::string& host) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1)
    return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1)
    return std::string(reinterpret_cast<char*>(buf), 16);
  return {};
}

bool san_matches(const X509* x, const CertRequest& req) {
  NamesPtr names = san_of(x);
  if (!names) return false;
  const std::string ip = ip_bytes(req.host);
  bool uri_ok = false;
  bool host_ok = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type == GEN_URI && ia5_text(g->d.uniformResourceIdentifier) == req.uri) uri_ok = true;
    if (ip.empty() && g->type == GEN_DNS && ia5_text(g->d.dNSName) == req.host) host_ok = true;
    if (!ip.empty() && g->type == GEN_IPADD &&
        std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.iPAddress)),
                         static_cast<std::size_t>(ASN1_STRING_length(g->d.iPAddress))) == ip) {
      host_ok = true;
    }
  }
  return uri_ok && host_ok;
}

NamePtr build_subject(const CertRequest& req) {
  NamePtr name(X509_NAME_new());
  for (const auto& [field, value] : req.subject) {
    if (X509_NAME_add_entry_by_txt(name.get(), field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      throw std::runtime_error("certificado: campo de nome inválido: " + field);
    }
  }
  return name;
}

// The present certificate and key can stay: readable, matching, not expired,
// and still naming the requested subject, host and URI.
bool current_is_good(const CertRequest& req) {
  X509Ptr x;
  try {
    x = parse_der(detail::read_file(req.cert_file));
  } catch (const std::exception&) {
    return false;
  }
  if (X509_cmp_current_time(X509_get0_notAfter(x.get())) <= 0) return false;
  if (X509_NAME_cmp(X509_get_subject_name(x.get()), build_subject(req).get()) != 0) return false;
  if (!san_matches(x.get(), req)) return false;
  std::string pem;
  try {
    pem = detail::read_file(req.key_file);
  } catch (const std::exception&) {
    return false;
  }
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  OPENSSL_cleanse(pem.data(), pem.size());
  return key && X509_check_private_key(x.get(), key.get()) == 1;
}

void add_ext(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1)
    throw std::runtime_error("certificado: extensão inválida");
}

void add_san(X509* x, const CertRequest& req) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  auto push = [&](int type, const std::string& bytes) {
    GENERAL_NAME* g = GENERAL_NAME_new();
    ASN1_STRING* s = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size()));
    GENERAL_NAME_set0_value(g, type, s);
    sk_GENERAL_NAME_push(names.get(), g);
  };
  // Built as values, not as configuration text, so that a URI holding a
  // comma cannot add names of its own.
  push(GEN_URI, req.uri);
  const std::string ip = ip_bytes(req.host);
  if (ip.empty()) {
    push(GEN_DNS, req.host);
  } else {
    push(GEN_IPADD, ip);
  }
  if (X509_add1_ext_i2d(x, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    throw std::runtime_error("certificado: nomes alternativos inválidos");
  }
}

void make_certificate(const CertRequest& req) {
  PKeyPtr key(EVP_RSA_gen(2048));
  if (!key) throw std::runtime_error("certificado: falha ao gerar a chave RSA");
  X509Ptr x(X509_new());
  X509_set_version(x.get(), 2);

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1)
    throw std::runtime_error("certificado: sem bytes aleatórios");
  serial[0] &= 0x7F;  // positive
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()));

  // A day of margin at the start keeps peers with a slightly late clock from
  // seeing a certificate that is not valid yet.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  NamePtr subject = build_subject(req);
  X509_set_subject_name(x.get(), subject.get());
  X509_set_issuer_name(x.get(), subject.get());
  X509_set_pubkey(x.get(), key.get());

  add_ext(x.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(x.get(), NID_key_usage,
          "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment,keyCertSign");
  std::string eku;
  for (const auto& u : req.usages) {
    if (u != "serverAuth" && u != "clientAuth")
      throw std::runtime_error("certificado: uso desconhecido: " + u);
    eku += (eku.empty() ? "" : ",") + u;
  }
  if (!eku.empty()) add_ext(x.get(), NID_ext_key_usage, eku.c_str());
  add_san(x.get(), req);
  add_ext(x.get(), NID_subject_key_identifier, "hash");
  add_ext(x.get(), NID_authority_key_identifier, "keyid:always");

  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0)
    throw std::runtime_error("certificado: falha ao assinar");

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("certificado: falha ao escrever a chave");
  }
  char* pem_data = nullptr;
  const long pem_len = BIO_get_mem_data(bio.get(), &pem_data);
  unsigned char* der = nullptr;
  const int der_len = i2d_X509(x.get(), &der);
  if (der_len <= 0) throw std::runtime_error("certificado: falha ao codificar");
  std::string der_bytes(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_len));
  OPENSSL_free(der);

  // The key is owner-only from its first byte on disk.
  detail::write_atomic(req.key_file, std::string_view(pem_data, static_cast<std::size_t>(pem_len)),
                       0600);
  OPENSSL_cleanse(pem_data, static_cast<std::size_t>(pem_len));
  detail::write_atomic(req.cert_file, der_bytes, 0644);
}

}  // namespace

void generate_own_certificate(const CertRequest& req) {
  // Serialises makers of the same pair, in this process and in the other
  // one that shares the folder (the OPC UA server's child), so that the key
  // and the certificate on disk always belong together.
  const fs::path folder = req.cert_file.parent_path();
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    throw fs::filesystem_error("open", folder, std::error_code(errno, std::generic_category()));
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }  // closing releases the lock
  } unlock{fd};
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR)
      throw fs::filesystem_error("flock", folder, std::error_code(errno, std::generic_category()));
  }
  if (current_is_good(req)) return;
  make_certificate(req);
}

std::string thumbprint(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(der.data(), der.size(), md, &len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 indisponível");
  }
  std::string out;
  out.reserve(2 * len);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

bool is_thumbprint(std::string_view tp) {
  if (tp.size() != 40) return false;
  for (char c : tp) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string first_cert(std::string_view der) {
  if (der.size() < 4 || static_cast<unsigned char>(der[0]) != 0x30) return std::string(der);
  const auto n = static_cast<unsigned char>(der[1]);
  std::uint64_t size = 0;
  if (n < 0x80) {
    size = 2u + n;
  } else {
    const std::size_t k = n & 0x7F;
    std::uint64_t len = 0;
    bool huge = false;
    for (std::size_t i = 0; i < k && 2 + i < der.size(); ++i) {
      if (len >> 55) huge = true;  // beyond any input: the whole input
      len = (len << 8) | static_cast<unsigned char>(der[2 + i]);
    }
    size = huge ? UINT64_MAX : 2u + k + len;
  }
  return std::string(
      der.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, der.size()))));
}

CertSummary describe(std::string_view der) {
  CertSummary s;
  s.thumbprint = thumbprint(der);
  try {
    X509Ptr x = parse_der(der);
    s.subject = rfc4514(X509_get_subject_name(x.get()));
    auto nb = iso_time(X509_get0_notBefore(x.get()));
    auto na = iso_time(X509_get0_notAfter(x.get()));
    s.not_before = std::move(nb);
    s.not_after = std::move(na);
    // A subject-alternative-name extension that cannot be read only leaves
    // the URI empty.
    s.app_uri = first_uri(x.get());
  } catch (const CertReadError& e) {
    s.subject = fmt::format("(não foi possível ler: {})", e.what());
    s.not_before.reset();
    s.not_after.reset();
  }
  return s;
}

}  // namespace ox::secrets
