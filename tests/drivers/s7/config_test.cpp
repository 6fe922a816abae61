// S7 device settings: tolerant reading, defaults, the ordered checks with
// their messages, TSAPs, and the variable record.
#include "drivers/s7/config.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"

namespace ox::drivers::s7 {
namespace {

Json dev(Json extra = Json::object()) {
  Json d = {{"name", "X"}, {"host", "127.0.0.1"}};
  for (const auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

std::string refusal(const Json& d) {
  try {
    S7DeviceConfig::from_dict(d);
  } catch (const DriverError& e) {
    return e.message();
  }
  return "<accepted>";
}

TEST(S7Config, DefaultsAndStoredForm) {
  const auto c = S7DeviceConfig::from_dict(
      Json{{"name", "CLP1"}, {"host", "127.0.0.1"}, {"variables", Json::array()}});
  EXPECT_EQ(
      json::dump_compact(c.to_dict(), true),
      R"({"name": "CLP1", "driver": "s7", "enabled": true, "description": "", "host": "127.0.0.1", )"
      R"("port": 102, "model": "S7-1200", "rack": 0, "slot": 1, "connection_type": "PG", "timeout": 2.0, )"
      R"("reconnect_delay": 5.0, "pdu_size": 480, "max_gap": 16, "plc_tsap": "", "local_tsap": ""})");
  EXPECT_EQ(S7DeviceConfig::from_dict(c.to_dict()), c);
}

TEST(S7Config, FieldsAreReadByTheKindOfTheirDefault) {
  struct Case {
    Json extra;
    const char* key;
    Json want;
  };
  const Case cases[] = {
      {{{"port", "102,0"}}, "port", 102},
      {{{"port", 102.9}}, "port", 102},
      {{{"rack", "1,9"}}, "rack", 1},
      {{{"pdu_size", "2.4e2"}}, "pdu_size", 240},
      {{{"timeout", "0,5"}}, "timeout", 0.5},
      {{{"timeout", 3}}, "timeout", 3.0},
      {{{"enabled", "Sim"}}, "enabled", true},
      {{{"enabled", "yes"}}, "enabled", false},
      {{{"enabled", 1}}, "enabled", true},
      {{{"enabled", 1.0}}, "enabled", false},
      {{{"enabled", " ON "}}, "enabled", true},
      {{{"description", nullptr}}, "description", ""},
      {{{"host", " 127.0.0.1 "}}, "host", "127.0.0.1"},
      {{{"model", "S7-300"}}, "slot", 2},
      {{{"model", "S7-400"}}, "slot", 3},
      {{{"model", "S7-1500"}}, "slot", 1},
      {{{"model", "Outro"}}, "slot", 1},
      {{{"model", "S7-300"}, {"slot", 0}}, "slot", 0},
      {{{"model", "S7-200"}, {"plc_tsap", " 10.0a "}}, "plc_tsap", "10.0A"},
      {{{"plc_tsap", "xyz"}}, "plc_tsap", "xyz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    const Json d = S7DeviceConfig::from_dict(dev(c.extra)).to_dict();
    EXPECT_EQ(d[c.key], c.want);
    EXPECT_EQ(d.size(), 16u);
  }
}

TEST(S7Config, RefusalsInOrder) {
  const std::pair<Json, const char*> cases[] = {
      {Json{{"host", "h"}}, "Dispositivo sem nome"},
      {Json{{"name", "  "}, {"host", ""}, {"port", 0}}, "Dispositivo sem nome"},
      {Json{{"name", nullptr}}, "Dispositivo sem nome"},
      {dev({{"port", "abc"}}), "Campo 'port' com valor inválido: 'abc'"},
      {dev({{"port", nullptr}}), "Campo 'port' com valor inválido: None"},
      {dev({{"port", true}}), "Campo 'port' com valor inválido: True"},
      {dev({{"port", Json::array({1})}}), "Campo 'port' com valor inválido: [1]"},
      {dev({{"port", "1e999"}}), "Campo 'port' com valor inválido: '1e999'"},
      {dev({{"port", "nan"}}), "Campo 'port' com valor inválido: 'nan'"},
      // A time setting that is no finite number would stop reconnection
      // for good (infinity) or never hold (NaN).
      {dev({{"reconnect_delay", "inf"}}), "Campo 'reconnect_delay' com valor inválido: 'inf'"},
      {dev({{"reconnect_delay", "nan"}}), "Campo 'reconnect_delay' com valor inválido: 'nan'"},
      {dev({{"timeout", "-inf"}}), "Campo 'timeout' com valor inválido: '-inf'"},
      {dev({{"timeout", "NaN"}}), "Campo 'timeout' com valor inválido: 'NaN'"},
      {dev({{"port", "x"}, {"rack", "y"}}), "Campo 'port' com valor inválido: 'x'"},
      {dev({{"rack", "y"}, {"port", "x"}}), "Campo 'rack' com valor inválido: 'y'"},
      {dev({{"driver", "S7"}}), "X: driver S7 deve ser 's7'"},
      {dev({{"host", ""}, {"port", 0}}), "X: informe o IP do CLP (ex.: 192.168.0.1)"},
      {dev({{"host", "192.168.0.1/24"}}), "X: informe o IP do CLP (ex.: 192.168.0.1)"},
      {dev({{"host", "plc 1"}}), "X: informe o IP do CLP (ex.: 192.168.0.1)"},
      {dev({{"port", 0}}), "X: porta TCP inválida (padrão S7: 102)"},
      {dev({{"port", 65536}}), "X: porta TCP inválida (padrão S7: 102)"},
      {dev({{"port", "1e20"}}), "X: porta TCP inválida (padrão S7: 102)"},
      {dev({{"model", "s7-1200"}}),
       "X: modelo 's7-1200' inválido (S7-300, S7-400, S7-1200, S7-1500, Outro, S7-200, LOGO!)"},
      {dev({{"rack", 8}}), "X: rack deve estar entre 0 e 7"},
      {dev({{"slot", 32}}), "X: slot deve estar entre 0 e 31"},
      {dev({{"connection_type", "pg"}}), "X: tipo de conexão deve ser PG, OP, S7Basic"},
      {dev({{"timeout", 0.09}}), "X: timeout deve estar entre 0,1 e 60 s"},
      {dev({{"timeout", 60.5}}), "X: timeout deve estar entre 0,1 e 60 s"},
      {dev({{"reconnect_delay", -0.1}}), "X: reconexão não pode ser negativa"},
      {dev({{"pdu_size", 239}}), "X: tamanho da PDU deve estar entre 240 e 960 bytes"},
      {dev({{"pdu_size", 961}}), "X: tamanho da PDU deve estar entre 240 e 960 bytes"},
      {dev({{"max_gap", 257}}), "X: buraco máximo deve estar entre 0 e 256 bytes"},
      {dev({{"model", "S7-200"}, {"plc_tsap", "1001"}}),
       "X: TSAP do CLP inválido '1001' (ex.: 10.01 ou 02.00)"},
      {dev({{"model", "LOGO!"}, {"local_tsap", "10.000"}}),
       "X: TSAP do Orvantix inválido '10.000' (ex.: 10.01 ou 02.00)"},
  };
  for (const auto& [d, msg] : cases) {
    SCOPED_TRACE(d.dump());
    EXPECT_EQ(refusal(d), msg);
  }
}

TEST(S7Config, ARecordBuiltInCodeIsHeldToFiniteTimes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::tuple<double, double, const char*> cases[] = {
      {2.0, inf, "Campo 'reconnect_delay' com valor inválido: inf"},
      {2.0, nan, "Campo 'reconnect_delay' com valor inválido: nan"},
      {nan, 5.0, "X: timeout deve estar entre 0,1 e 60 s"},
      {inf, 5.0, "X: timeout deve estar entre 0,1 e 60 s"},
  };
  for (const auto& [timeout, delay, msg] : cases) {
    S7DeviceConfig c;
    c.name = "X";
    c.host = "127.0.0.1";
    c.timeout = timeout;
    c.reconnect_delay = delay;
    try {
      c.validate();
      ADD_FAILURE() << "accepted " << msg;
    } catch (const DriverError& e) {
      EXPECT_EQ(e.message(), msg);
    }
  }
}

TEST(S7Config, EdgesOfEveryRangeAreAccepted) {
  const Json edges[] = {
      {{"host", "plc-1.local"}},
      {{"host", "fe80::1"}},
      {{"port", 65535}},
      {{"rack", 7}},
      {{"slot", 31}},
      {{"timeout", 0.1}},
      {{"timeout", 60}},
      {{"reconnect_delay", 0}},
      {{"pdu_size", 240}},
      {{"pdu_size", 960}},
      {{"max_gap", 0}},
      {{"max_gap", 256}},
  };
  for (const auto& e : edges) EXPECT_EQ(refusal(dev(e)), "<accepted>") << e.dump();
}

TEST(S7Config, Tsaps) {
  auto c = S7DeviceConfig::from_dict(dev({{"model", "S7-200"}, {"plc_tsap", " 10.0a "}}));
  EXPECT_TRUE(c.uses_tsap());
  EXPECT_EQ(c.tsaps(), std::make_pair(0x100A, 0x1000));
  EXPECT_EQ(S7DeviceConfig::from_dict(dev({{"model", "S7-200"}})).tsaps(),
            std::make_pair(0x1001, 0x1000));
  EXPECT_EQ(S7DeviceConfig::from_dict(dev({{"model", "LOGO!"}})).tsaps(),
            std::make_pair(0x2000, 0x1000));
  EXPECT_EQ(S7DeviceConfig::from_dict(dev({{"model", "LOGO!"}, {"local_tsap", "1.2"}})).tsaps(),
            std::make_pair(0x2000, 0x0102));
  EXPECT_FALSE(S7DeviceConfig::from_dict(dev({{"plc_tsap", "xyz"}})).uses_tsap());
  const std::tuple<const char*, int, int, int> remote[] = {
      {"PG", 0, 2, 0x0102}, {"OP", 1, 3, 0x0223}, {"S7Basic", 0, 1, 0x0301}};
  for (const auto& [type, rack, slot, want] : remote)
    EXPECT_EQ(
        S7DeviceConfig::from_dict(dev({{"connection_type", type}, {"rack", rack}, {"slot", slot}}))
            .remote_tsap(),
        want);
}

TEST(S7Config, TagBuildPrefixesItsErrorsWithThePath) {
  const S7Tag t = S7Tag::build("Nivel", "DB1.DBD8", Json());
  EXPECT_EQ(t.s7_type, "Real");
  EXPECT_EQ(t.key(), (S7Key{"DB", 1, 8, 4}));
  EXPECT_EQ(S7Tag::build("S", "DB1.STRING10.20", Json("string")).key(), (S7Key{"DB", 1, 10, 22}));
  const std::pair<std::pair<const char*, Json>, const char*> bad[] = {
      {{"DB1.DBX4", Json()},
       "B: endereço S7 inválido 'DB1.DBX4': informe o bit (0 a 7), ex.: DB1.DBX4.0"},
      {{"MW0", Json("Real")},
       "B: MW0: o tipo Real não cabe em palavra (W) (use Int, UInt, Word, ou troque o endereço)"},
  };
  for (const auto& [in, msg] : bad) {
    try {
      S7Tag::build("B", in.first, in.second);
      ADD_FAILURE() << "built";
    } catch (const DriverError& e) {
      EXPECT_EQ(e.message(), msg);
    }
  }
}

}  // namespace
}  // namespace ox::drivers::s7
