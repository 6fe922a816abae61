// The figures the refreshers write, from the records their sources give:
// the external-copy block, the audit and log statistics, the transfer
// history, the performance window and one device's diagnostics.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "orvantix/system_tags/system_tags.hpp"

namespace {

using namespace ox;
using namespace ox::system_tags;

Json as_object(const Values& v) {
  Json out = Json::object();
  for (const auto& [k, x] : v) out[k] = x;
  return out;
}

// Local time is the server's: the tests fix the zone.
class FiguresUtc : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    old_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> old_;
};

TEST(Figures, ExternalCopyBlock) {
  struct Case {
    const char* ext;
    const char* want;
  };
  const Case cases[] = {
      {"null",
       R"({"CopiaExterna": false, "CopiaNoAr": true, "CopiaEsperando": 0, "CopiaUltimoErro": ""})"},
      {"{}",
       R"({"CopiaExterna": false, "CopiaNoAr": true, "CopiaEsperando": 0, "CopiaUltimoErro": ""})"},
      {R"({"online": false, "vantbuffer": {"rows": 37}, "error": "timeout"})",
       R"({"CopiaExterna": true, "CopiaNoAr": false, "CopiaEsperando": 37, "CopiaUltimoErro": "timeout"})"},
      {R"({"connection": "pg"})",
       R"({"CopiaExterna": true, "CopiaNoAr": true, "CopiaEsperando": 0, "CopiaUltimoErro": ""})"},
      {R"({"online": null, "vantbuffer": null, "error": null})",
       R"({"CopiaExterna": true, "CopiaNoAr": true, "CopiaEsperando": 0, "CopiaUltimoErro": ""})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(as_object(ext_copy(Json::parse(c.ext))), Json::parse(c.want)) << c.ext;
}

TEST(Figures, AuditAndLogStatistics) {
  const Json audit =
      Json::parse(R"({"today": 4, "refused_today": 1, "days_kept": 2.5, "size_bytes": 5242880,
      "windows": {"h24": {"events": 9, "refused": 1}}, "external": null})");
  EXPECT_EQ(as_object(audit_values(audit)),
            Json::parse(R"({"EventosHoje": 4, "RecusadosHoje": 1, "Eventos24h": 9,
      "DiasGuardados": 2.5, "Tamanho_MB": 5.0, "CopiaExterna": false, "CopiaNoAr": true, "CopiaEsperando": 0,
      "CopiaUltimoErro": ""})"));
  Json no_windows = audit;
  no_windows.erase("windows");
  no_windows["size_bytes"] = 1572864;
  EXPECT_EQ(as_object(audit_values(no_windows))["Eventos24h"], 0);
  EXPECT_EQ(as_object(audit_values(no_windows))["Tamanho_MB"], 1.5);
  for (const char* key : {"today", "refused_today", "days_kept", "size_bytes"}) {
    Json missing = audit;
    missing.erase(key);
    EXPECT_THROW(audit_values(missing), std::invalid_argument) << key;
  }
  Json text_days = audit;
  text_days["days_kept"] = "muitos";
  EXPECT_THROW(audit_values(text_days), std::invalid_argument);

  const Json logs = Json::parse(R"({"today": 120, "errors_today": 3, "dropped": 2, "bytes": 1048575,
      "external": {"online": true, "vantbuffer": {"rows": 5}}})");
  EXPECT_EQ(as_object(diag_values(logs)), Json::parse(R"({"MensagensHoje": 120, "ErrosHoje": 3,
      "MensagensPerdidas": 2, "Tamanho_MB": 1.0, "CopiaExterna": true, "CopiaNoAr": true, "CopiaEsperando": 5,
      "CopiaUltimoErro": ""})"));
  for (const char* key : {"today", "errors_today", "dropped", "bytes"}) {
    Json missing = logs;
    missing.erase(key);
    EXPECT_THROW(diag_values(missing), std::invalid_argument) << key;
  }
}

TEST_F(FiguresUtc, TransferHistoryNewestOfEachKind) {
  struct Case {
    const char* history;
    const char* exp;
    const char* imp;
  };
  const Case cases[] = {
      {R"([{"t": 1700000000000, "op": "import"}, {"t": 1600000000000, "op": "export"},
           {"t": 1500000000000, "op": "import"}])",
       "13/09/2020 12:26:40", "14/11/2023 22:13:20"},
      {R"([{"t": 1700000000000}])", "14/11/2023 22:13:20", ""},
      {R"([{"t": 0, "op": "export"}])", "", ""},
      {"[]", "", ""},
      {R"({"t": 1700000000000, "op": "import"})", "", ""},
  };
  for (const Case& c : cases) {
    const Json v = as_object(transfer_values(Json::parse(c.history)));
    EXPECT_EQ(v["UltimaExportacao"], c.exp) << c.history;
    EXPECT_EQ(v["UltimaImportacao"], c.imp) << c.history;
  }
  EXPECT_THROW(transfer_values(Json::parse(R"([5])")), std::invalid_argument);
}

TEST(Figures, PerformanceWindow) {
  EXPECT_FALSE(perf_values(Json::parse(R"({"ready": false, "loop": {"avg_ms": 3}})")));
  EXPECT_FALSE(perf_values(Json::object()));
  auto v = perf_values(Json::parse(R"({"ready": true, "loop": {"avg_ms": 0.4, "max_ms": 12},
      "process": {"cpu": 150.0, "rss": 314572800, "extra_rss": 52428800}, "top": null,
      "modules": [{"key": "logs", "name": "Registros", "pct": 3.5}, {"key": "nada", "pct": 9}]})"));
  ASSERT_TRUE(v);
  const Json o = as_object(*v);
  EXPECT_EQ(o["MemoriaMB"], 350.0);
  EXPECT_EQ(o["ModuloMaiorUso"], "");
  EXPECT_EQ(o["Processamento"], 150.0);
  EXPECT_EQ(o["TempoDeRespostaMaximo"], 12.0);
  for (const auto& [key, label] : PERF_KEYS)
    EXPECT_EQ(o["Modulos/" + label], key == "logs" ? 3.5 : 0.0) << key;
}

TEST(Figures, OneDevice) {
  struct Case {
    const char* diag;
    bool enabled;
    const char* want;
  };
  const Case cases[] = {
      {R"({"status": "Conectado", "requests": 10, "errors": 1, "timeouts": 1, "avg_response_ms": 4.25,
           "last_error": "timeout"})",
       true,
       R"({"Conectado": true, "Habilitado": true, "Status": "Conectado", "Requisicoes": 10, "Erros": 1,
           "Timeouts": 1, "TempoResposta_ms": 4.25, "UltimoErro": "timeout", "Variaveis": 12, "VariaveisBad": 3})"},
      {R"({"status": "Conectando", "last_error": null})", false,
       R"({"Conectado": false, "Habilitado": false, "Status": "Conectando", "Requisicoes": 0, "Erros": 0,
           "Timeouts": 0, "TempoResposta_ms": 0, "UltimoErro": "", "Variaveis": 12, "VariaveisBad": 3})"},
      {"{}", true,
       R"({"Conectado": false, "Habilitado": true, "Status": "", "Requisicoes": 0, "Erros": 0,
           "Timeouts": 0, "TempoResposta_ms": 0, "UltimoErro": "", "Variaveis": 12, "VariaveisBad": 3})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(as_object(device_values(Json::parse(c.diag), c.enabled, 12, 3)), Json::parse(c.want))
        << c.diag;
}

TEST_F(FiguresUtc, LocalTimeText) {
  EXPECT_EQ(local_time_text(nullptr), "");
  EXPECT_EQ(local_time_text(0), "");
  EXPECT_EQ(local_time_text(1700000000000), "14/11/2023 22:13:20");
  EXPECT_EQ(local_time_text(86400000.0 + 1500), "02/01/1970 00:00:01");
}

}  // namespace
