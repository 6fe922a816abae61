// The HTTPS manager as the server runner uses it: settings loaded from
// https.json, certificate paths, the start condition, the generated
// authority and server certificate, and their description.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "orvantix/base/error.hpp"
#include "orvantix/https/manager.hpp"
#include "orvantix/base/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::https {
namespace {

TEST(HttpsSettings, LoadTable) {
  struct Case {
    const char* file;  // nullptr: no file
    std::string mode;
    int port;
    std::string cert;
  };
  const Case cases[] = {
      {nullptr, "http", 8443, "orvantix"},
      {R"({"mode": "both"})", "both", 8443, "orvantix"},
      {R"({"mode": "https", "port": "9443", "cert": "company", "other": 1})", "https", 9443, "company"},
      {R"({"mode": "both", "port": 8443.9})", "both", 8443, "orvantix"},
      // Damaged or invalid files fall back to the defaults.
      {R"({"mode": "BOTH"})", "http", 8443, "orvantix"},
      {R"({"mode": "both", "port": "abc"})", "http", 8443, "orvantix"},
      {R"({"mode": "both", "port": 0})", "http", 8443, "orvantix"},
      {R"([1, 2])", "http", 8443, "orvantix"},
      {"not json", "http", 8443, "orvantix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    test::TempDir dir;
    if (c.file) dir.write("https/https.json", c.file);
    HttpsManager m(dir / "https", [] { return std::string("Planta"); });
    EXPECT_EQ(m.settings.mode, c.mode);
    EXPECT_EQ(m.settings.port, c.port);
    EXPECT_EQ(m.settings.cert, c.cert);
    EXPECT_EQ(json::dump_compact(m.running()), R"({"mode":"http","port":null,"active":false,"error":""})");
    EXPECT_FALSE(m.http_port);
    EXPECT_EQ(m.server, nullptr);
  }
}

TEST(HttpsSettings, CleaningMessages) {
  struct Case {
    const char* raw;
    const char* message;
  };
  const Case cases[] = {
      {R"({"mode": "Both"})", "modo deve ser http, both ou https"},
      {R"({"port": null})", "porta HTTPS inválida"},
      {R"({"port": "8443.0"})", "porta HTTPS inválida"},
      {R"({"port": 65536})", "porta HTTPS deve estar entre 1 e 65535"},
      {R"({"cert": "outro"})", "certificado deve ser orvantix ou company"},
      {R"({"extra_names": "my host"})", "nome inválido para o certificado: my host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    try {
      clean_settings(json::parse(c.raw));
      ADD_FAILURE() << "accepted";
    } catch (const HttpsError& e) {
      EXPECT_EQ(e.code(), "bad_value");
      EXPECT_EQ(e.message(), c.message);
    }
  }
  auto s = clean_settings(json::parse(R"({"port": " 1 ", "require_https_login": "no",
      "extra_names": "Host1.Plant.Local;10.0.0.5\nhost1.plant.local,*.planta.local, ,FE80::1"})"));
  EXPECT_EQ(s.port, 1);
  EXPECT_TRUE(s.require_https_login);
  EXPECT_EQ(s.extra_names, (std::vector<std::string>{"host1.plant.local", "10.0.0.5", "*.planta.local", "FE80::1"}));
}

TEST(HttpsManager, CertPathsAndStartCondition) {
  test::TempDir dir;
  dir.write("https/https.json", R"({"mode": "both", "cert": "company"})");
  HttpsManager m(dir / "https");
  EXPECT_EQ(m.cert_paths().first, dir / "https/empresa/server.crt");
  EXPECT_EQ(m.cert_paths("orvantix").second, dir / "https/server.key");
  EXPECT_EQ(m.can_start(), std::make_pair(false, std::string("certificado da empresa não carregado")));
  m.settings.cert = "orvantix";
  EXPECT_EQ(m.can_start(), std::make_pair(false, std::string("certificado não encontrado")));
  m.settings.mode = "http";
  EXPECT_EQ(m.can_start(), std::make_pair(false, std::string()));
  // In mode "http" nothing is generated.
  m.ensure();
  EXPECT_FALSE(std::filesystem::exists(dir / "https/server.crt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "https/ca.key"));
}

TEST(HttpsManager, EnsureMakesAuthorityAndServerCertificate) {
  test::TempDir dir;
  dir.write("https/https.json", R"({"mode": "both", "extra_names": ["scada.planta.local", "10.9.8.7"]})");
  HttpsManager m(dir / "https", [] { return std::string("Planta Norte"); });
  EXPECT_TRUE(m.info().is_null());
  m.ensure();
  EXPECT_TRUE(m.has_orvantix_cert());
  EXPECT_TRUE(m.can_start().first);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "https/server.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "https/ca.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "https/server.key.tmp"));

  Json info = m.info();
  ASSERT_TRUE(info.is_object()) << info;
  Json keys = Json::array();
  for (auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, Json::array({"subject", "issuer", "names", "not_before", "not_after", "thumbprint", "expired"}));
  EXPECT_EQ(info["issuer"], "Autoridade Orvantix \xE2\x80\x93 Planta Norte");
  EXPECT_EQ(info["expired"], false);
  auto names = info["names"];
  EXPECT_NE(std::find(names.begin(), names.end(), Json("localhost")), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), Json("scada.planta.local")), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), Json("127.0.0.1")), names.end());
  EXPECT_EQ(names.back(), "10.9.8.7") << "addresses after the names, extras last";
  std::string tp = info["thumbprint"];
  EXPECT_EQ(tp.size(), 95u);
  EXPECT_EQ(std::count(tp.begin(), tp.end(), ':'), 31);
  EXPECT_EQ(std::string(info["not_before"]).substr(19), "+00:00");

  // Present files are kept: a second ensure changes nothing.
  std::string before = dir.read("https/server.crt");
  m.ensure();
  EXPECT_EQ(dir.read("https/server.crt"), before);
  // The served file is the chain: server certificate, then the authority.
  EXPECT_EQ(std::count(before.begin(), before.end(), '\n') > 0, true);
  EXPECT_NE(before.find("-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----"), std::string::npos);

  dir.write("https/server.crt", "not a certificate");
  EXPECT_EQ(std::string(m.info()["error"]).rfind("certificado ilegível: ", 0), 0u);
}

TEST(HttpsManager, PrettyAndBase) {
  EXPECT_EQ(pretty("ab12cd"), "AB:12:CD");
  EXPECT_EQ(pretty("abc"), "AB:C");
  EXPECT_EQ(pretty(""), "");
  test::TempDir dir;
  HttpsManager m(dir / "https");
  m.running()["port"] = 443;
  EXPECT_EQ(m.https_base("scada"), "https://scada");
  m.running()["port"] = 8443;
  EXPECT_EQ(m.https_base("[::1]"), "https://[::1]:8443");
  EXPECT_FALSE(m.active());
}

}  // namespace
}  // namespace ox::https
