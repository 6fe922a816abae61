#include "orvantix/secrets/pki.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "tests/drivers/python_peer.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::secrets {
namespace {

namespace fs = std::filesystem;

struct NameEntry {
  std::string field;
  std::string value;
  int set = 0;  // -1: joins the previous relative name
};

// A small self-signed certificate with the given subject, validity start and
// SAN URI, as a peer would present it.
std::string make_cert(const std::vector<NameEntry>& subject, std::time_t not_before,
                      const std::string& uri = "urn:peer:app") {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  ASN1_TIME_set(X509_getm_notBefore(x.get()), not_before);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), not_before + 86400 * 30);
  X509_NAME* name = X509_get_subject_name(x.get());
  for (const auto& e : subject) {
    X509_NAME_add_entry_by_txt(name, e.field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(e.value.data()),
                               static_cast<int>(e.value.size()), -1, e.set);
  }
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  if (!uri.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    const std::string san = "DNS:peer,URI:" + uri;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509(x.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

std::string peer_cert(const std::string& cn) { return make_cert({{"CN", cn}}, 1740816900); }

struct Capture : log::Handler {
  void emit(const log::Record& r) override { lines.push_back(r.message); }
  std::vector<std::string> lines;
};

class PkiTest : public ::testing::Test {
 protected:
  PkiTest() {
    logger.set_level(log::DEBUG);
    logger.add_handler(capture);
  }
  ~PkiTest() override {
    logger.remove_handler(capture.get());
    logger.set_level(log::NOTSET);
  }
  std::vector<std::string> take_lines() { return std::exchange(capture->lines, {}); }
  fs::path folder() const { return tmp / "pki"; }
  void set_mtime(const fs::path& p, std::time_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  test::TempDir tmp;
  Pki pki{tmp / "pki"};
  log::Logger& logger = log::get("orvantix.drivers.opcua");
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
};

TEST(PkiFunctions, ThumbprintAndFirstCertificate) {
  const std::string tp = thumbprint("abc");
  EXPECT_EQ(tp, "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_TRUE(is_thumbprint(tp));

  std::string long_form = "\x30\x82\x01\x0A";
  long_form += std::string(300, 'x');
  struct Case {
    std::string in;
    std::size_t out;
  };
  const Case cases[] = {
      {"", 0},
      {"\x30\x01\x00", 3},                             // shorter than 4 bytes
      {"\x31\x02\x00\x00\x00", 5},                     // not a SEQUENCE
      {long_form, 270},                                // 4 + 0x010A
      {std::string("\x30\x82\xFF\xFF", 4) + "xx", 6},  // declared beyond the input
      {std::string("\x30\x80\x00\x00", 4), 2},         // length byte 0x80
      {std::string("\x30\x05\x01\x02\x03\x04\x05\x30\x00", 9), 7},
  };
  for (const auto& c : cases) EXPECT_EQ(first_cert(c.in), c.in.substr(0, c.out)) << c.in.size();

  const std::string one = peer_cert("a");
  EXPECT_EQ(first_cert(one + peer_cert("b")), one);
  EXPECT_NE(thumbprint(one + peer_cert("b")), thumbprint(one));
}

TEST(PkiFunctions, DescribeSummarisesACertificate) {
  // 2025-03-01T08:15:00Z
  const std::string der = make_cert(
      {{"C", "BR"}, {"O", "KT7 Zedazorozi"}, {"CN", "Orvantix@h1"}, {"emailAddress", "a@b"}},
      1740816900, "urn:h1:KT7:Orvantix");
  const CertSummary s = describe(der);
  EXPECT_EQ(
      json::dump_compact(Json(s)),
      fmt::format(
          R"({{"thumbprint":"{}","subject":"1.2.840.113549.1.9.1=a@b,CN=Orvantix@h1,O=KT7 Zedazorozi,C=BR",)"
          R"("not_before":"2025-03-01T08:15:00+00:00","not_after":"2025-03-31T08:15:00+00:00",)"
          R"("app_uri":"urn:h1:KT7:Orvantix"}})",
          thumbprint(der)));

  EXPECT_EQ(describe(make_cert({{"CN", "x"}}, 1740816900, "")).app_uri, "");

  for (const std::string& junk : {std::string("0123456789"), der + der}) {
    const CertSummary bad = describe(junk);
    EXPECT_EQ(json::dump_compact(Json(bad)),
              fmt::format(R"x({{"thumbprint":"{}","subject":"(não foi possível ler: ValueError)",)x"
                          R"("not_before":null,"not_after":null,"app_uri":""}})",
                          thumbprint(junk)));
  }
}

TEST_F(PkiTest, SubjectTextMatchesAnIndependentReader) {
  // Values that need escaping, non-ASCII text and an attribute without a
  // short name.
  const std::string der = make_cert({{"C", "BR"},
                                     {"O", "A+B, \"C\"; <D> \\E"},
                                     {"OU", "#lead"},
                                     {"L", " São Paulo "},
                                     {"serialNumber", "=42="},
                                     {"CN", "Orvantix@h1"}},
                                    1740816900);
  tmp.write("cert.der", der);
  const std::string script = R"(
import sys
from cryptography import x509
from datetime import timezone
c = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
print(c.subject.rfc4514_string())
print(c.not_valid_before.replace(tzinfo=timezone.utc).isoformat())
)";
  auto r = test::run_python(tmp.path(), script, {(tmp / "cert.der").string()});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const CertSummary s = describe(der);
  EXPECT_EQ(s.not_before, "2025-03-01T08:15:00+00:00");
  EXPECT_EQ(s.subject + "\n" + *s.not_before + "\n", r.out);

  // A multi-valued name joins its attributes with "+" (in their encoded order).
  EXPECT_EQ(
      describe(make_cert({{"C", "BR"}, {"OU", "mid"}, {"OU", "#lead", -1}}, 1740816900)).subject,
      "OU=mid+OU=\\#lead,C=BR");
}

TEST_F(PkiTest, KindsNameTheirFilesAndPeers) {
  struct Case {
    std::string kind, cert_name, peer;
  };
  for (const auto& c :
       {Case{"client", "orvantix_client", "servidor"}, Case{"server", "orvantix_server", "cliente"},
        Case{"other", "orvantix_server", "cliente"}}) {
    Pki p(folder(), c.kind);
    EXPECT_EQ(p.cert_name(), c.cert_name);
    EXPECT_EQ(p.peer(), c.peer);
    EXPECT_EQ(p.own_cert(), folder() / "own" / (c.cert_name + ".der"));
    EXPECT_EQ(p.own_key(), folder() / "own" / (c.cert_name + ".pem"));
  }
  EXPECT_FALSE(fs::exists(folder()));
}

struct OwnCert {
  std::string subject, uri, dns;
  uint32_t eku = 0;
};

OwnCert read_own(const fs::path& file) {
  const std::string der = test::read_file(file);
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<X509, decltype(&X509_free)> x(
      d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  OwnCert out;
  if (!x) return out;
  out.subject = describe(der).subject;
  out.uri = describe(der).app_uri;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS)
      out.dns = reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName));
  }
  GENERAL_NAMES_free(names);
  out.eku = X509_get_extended_key_usage(x.get());
  return out;
}

TEST_F(PkiTest, EnsureOwnMakesTheCertificateOfEachKindAndKeepsIt) {
  const std::string host = host_name();
  auto [cert, key] = test::run_co(pki.ensure_own());
  EXPECT_EQ(cert, pki.own_cert());
  EXPECT_EQ(key, pki.own_key());
  OwnCert c = read_own(cert);
  EXPECT_EQ(c.subject, "CN=Orvantix@" + host + ",O=KT7 Zedazorozi,C=BR");
  EXPECT_EQ(c.uri, app_uri());
  EXPECT_EQ(c.uri, "urn:" + host + ":KT7:Orvantix");
  EXPECT_EQ(c.dns, host);
  EXPECT_EQ(c.eku, static_cast<uint32_t>(XKU_SSL_CLIENT));
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(test::read_file(key).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);

  // Unchanged on the next call, so peers keep trusting its thumbprint.
  const auto info = pki.own_info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->thumbprint, thumbprint(test::read_file(cert)));
  test::run_co(pki.ensure_own());
  EXPECT_EQ(pki.own_info()->thumbprint, info->thumbprint);

  // The server kind, with its own host, beside it.
  Pki server(folder() / "server", "server", std::nullopt, "h1");
  test::run_co(server.ensure_own());
  c = read_own(server.own_cert());
  EXPECT_EQ(c.subject, "CN=Orvantix Server@h1,O=KT7 Zedazorozi,C=BR");
  EXPECT_EQ(c.uri, "urn:h1:KT7:Orvantix:Server");
  EXPECT_EQ(c.dns, "h1");
  EXPECT_EQ(c.eku, static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));

  // Another host name renews it.
  const std::string before = server.own_info()->thumbprint;
  Pki moved(folder() / "server", "server", std::nullopt, "h2");
  test::run_co(moved.ensure_own());
  EXPECT_NE(moved.own_info()->thumbprint, before);
  EXPECT_EQ(read_own(moved.own_cert()).dns, "h2");

  // A client store with another host keeps the computer's URI.
  Pki other(tmp / "other", "client", std::nullopt, "h3");
  test::run_co(other.ensure_own());
  c = read_own(other.own_cert());
  EXPECT_EQ(c.subject, "CN=Orvantix@h3,O=KT7 Zedazorozi,C=BR");
  EXPECT_EQ(c.uri, app_uri());
}

TEST_F(PkiTest, ReadingOperationsCreateNothing) {
  const CertListing l = pki.listing();
  EXPECT_TRUE(l.trusted.empty());
  EXPECT_TRUE(l.pending.empty());
  EXPECT_EQ(json::dump_compact(Json(l)), R"({"trusted":[],"pending":[]})");
  EXPECT_FALSE(pki.own_info());
  EXPECT_FALSE(pki.is_trusted(peer_cert("a")));
  EXPECT_FALSE(pki.status(thumbprint("a")));
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(PkiTest, PeerCertificateMovesFromPendingToTrustedAndOut) {
  const std::string der = peer_cert("servidor-1");
  const std::string tp = pki.reject(der);
  const fs::path pending = folder() / "rejected" / (tp + ".der");
  EXPECT_EQ(test::read_file(pending), der);
  EXPECT_EQ(pki.status(tp), "pending");
  EXPECT_EQ(take_lines(), std::vector<std::string>{
                              "OPC-UA: certificado de servidor aguardando confiança: " + tp});
  set_mtime(pending, 1700000000);
  pki.reject(der);
  EXPECT_TRUE(take_lines().empty());

  // Trusted by its thumbprint in lower case; the first-seen time stays.
  std::string lower = tp;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const CertSummary s = pki.trust(lower);
  EXPECT_EQ(s.thumbprint, tp);
  EXPECT_EQ(s.subject, "CN=servidor-1");
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_EQ(pki.status(tp), "trusted");
  EXPECT_EQ(pki.status(lower), std::nullopt);
  EXPECT_TRUE(pki.is_trusted(der));
  EXPECT_EQ(take_lines(),
            std::vector<std::string>{"OPC-UA: certificado de servidor confiável: " + tp});
  const CertListing l = pki.listing();
  ASSERT_EQ(l.trusted.size(), 1u);
  EXPECT_EQ(l.trusted[0].received, 1700000000000);
  try {
    pki.trust(tp);
    ADD_FAILURE() << "second trust must fail";
  } catch (const CertNotFound& e) {
    EXPECT_EQ(e.message(), tp);
    EXPECT_EQ(e.code(), "not_found");
  }

  EXPECT_TRUE(pki.untrust(lower));
  EXPECT_EQ(take_lines(), std::vector<std::string>{
                              "OPC-UA: certificado de servidor deixou de ser confiável: " + tp});
  EXPECT_EQ(pki.status(tp), std::nullopt);  // not put back into pending
  EXPECT_FALSE(pki.untrust(tp));
  EXPECT_TRUE(take_lines().empty());
}

TEST_F(PkiTest, TrustDerAndDropCoverBothFolders) {
  const std::string der = peer_cert("cliente-1");
  const std::string tp = pki.reject(der);
  EXPECT_EQ(pki.trust_der(der), tp);
  EXPECT_FALSE(fs::exists(folder() / "rejected" / (tp + ".der")));
  EXPECT_EQ(pki.status(tp), "trusted");

  pki.reject(der);  // a trusted certificate presented again is still stored
  take_lines();
  EXPECT_TRUE(pki.drop(tp));
  EXPECT_EQ(take_lines(),
            std::vector<std::string>{"OPC-UA: certificado de servidor removido: " + tp});
  EXPECT_FALSE(pki.status(tp));
  EXPECT_FALSE(pki.drop(tp));
  EXPECT_TRUE(take_lines().empty());
}

TEST_F(PkiTest, TheFileNameAndTheBytesBothDecideTrust) {
  const std::string der = peer_cert("a");
  const std::string tp = thumbprint(der);
  // Copied under another name: listed by its content, trusted by nothing.
  tmp.write("pki/trusted/copia.der", der);
  EXPECT_FALSE(pki.is_trusted(der));
  EXPECT_FALSE(pki.drop(tp));
  ASSERT_EQ(pki.listing().trusted.size(), 1u);
  EXPECT_EQ(pki.listing().trusted[0].thumbprint, tp);
  // Other bytes under its name do not make it trusted either.
  tmp.write("pki/trusted/" + tp + ".der", peer_cert("b"));
  EXPECT_FALSE(pki.is_trusted(der));
  pki.trust_der(der);
  EXPECT_TRUE(pki.is_trusted(der));
}

TEST_F(PkiTest, ThumbprintsThatAreNoThumbprintsReachNoFile) {
  tmp.write("secret.txt", "x");
  tmp.write("pki/rejected/x.der", "x");
  const std::string cases[] = {"",
                               "../../secret",
                               "../rejected/x",
                               "x",
                               std::string(39, 'A'),
                               std::string(41, 'A'),
                               std::string(39, 'A') + "G",
                               std::string(20, 'A') + "/" + std::string(19, 'A')};
  for (const auto& tp : cases) {
    EXPECT_THROW(pki.trust(tp), CertNotFound) << tp;
    EXPECT_FALSE(pki.untrust(tp)) << tp;
    EXPECT_FALSE(pki.drop(tp)) << tp;
    EXPECT_FALSE(pki.status(tp)) << tp;
  }
  EXPECT_TRUE(fs::exists(tmp / "secret.txt"));
  EXPECT_TRUE(fs::exists(folder() / "rejected" / "x.der"));
  EXPECT_FALSE(fs::exists(folder() / "trusted"));
}

TEST_F(PkiTest, PendingFolderKeepsTheNewestCertificatesOnly) {
  const std::size_t total = MAX_PENDING + 5;
  std::vector<std::string> tps;
  for (std::size_t i = 0; i < total; ++i) {
    const std::string tp = pki.reject("peer certificate " + std::to_string(i));
    set_mtime(folder() / "rejected" / (tp + ".der"), 1700000000 + static_cast<std::time_t>(i));
    tps.push_back(tp);
  }
  const CertListing l = pki.listing();
  ASSERT_EQ(l.pending.size(), MAX_PENDING);
  EXPECT_EQ(pki.pending_dropped(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(pki.status(tps[i])) << i;
  EXPECT_EQ(pki.status(tps[5]), "pending");
  EXPECT_EQ(l.pending.front().thumbprint, tps.back());  // newest first
  EXPECT_EQ(l.pending.back().thumbprint, tps[5]);

  // A presented "certificate" too large to be one is not stored at all.
  pki.reject(std::string(MAX_CERT_BYTES + 1, 'x'));
  EXPECT_EQ(pki.listing().pending.size(), MAX_PENDING);
}

TEST_F(PkiTest, ListingIsNewestFirstAndStableWithinOneMillisecond) {
  std::vector<std::string> tps;
  for (const char* cn : {"a", "b", "c"}) tps.push_back(pki.reject(peer_cert(cn)));
  for (const auto& tp : tps) set_mtime(folder() / "rejected" / (tp + ".der"), 1700000000);
  set_mtime(folder() / "rejected" / (tps[1] + ".der"), 1700000001);
  tmp.write("pki/rejected/lixo.der", "not a certificate");
  set_mtime(folder() / "rejected" / "lixo.der", 1600000000);
  tmp.write("pki/rejected/ignored.txt", "x");

  std::vector<std::string> sorted = {tps[0], tps[2]};
  std::sort(sorted.begin(), sorted.end());
  const CertListing l = pki.listing();
  ASSERT_EQ(l.pending.size(), 4u);
  EXPECT_EQ(l.pending[0].thumbprint, tps[1]);
  EXPECT_EQ(l.pending[1].thumbprint, sorted[0]);
  EXPECT_EQ(l.pending[2].thumbprint, sorted[1]);
  EXPECT_EQ(l.pending[3].subject, "(não foi possível ler: ValueError)");
  EXPECT_EQ(
      json::dump_compact(Json(l.pending[3])),
      fmt::format(
          R"x({{"thumbprint":"{}","subject":"(não foi possível ler: ValueError)","not_before":null,)x"
          R"("not_after":null,"app_uri":"","received":1600000000000}})",
          thumbprint("not a certificate")));
}

TEST(PkiShared, ConfigurePointsTheSharedStoreElsewhere) {
  test::TempDir tmp;
  Pki& held = PKI;
  EXPECT_EQ(PKI.dir(), fs::path("data/pki"));
  configure(tmp / "pki");
  EXPECT_EQ(held.own_cert(), tmp / "pki" / "own" / "orvantix_client.der");
  const std::string stored = held.encrypt("abc");
  EXPECT_TRUE(fs::exists(tmp / "pki" / "secret.key"));
  EXPECT_EQ(PKI.decrypt(stored), "abc");
  configure("data/pki");
}

}  // namespace
}  // namespace ox::secrets
