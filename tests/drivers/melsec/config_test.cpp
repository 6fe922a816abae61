#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "drivers/melsec/config.hpp"
#include "orvantix/base/json.hpp"

namespace ox::test::melsec_config {

using namespace ox::drivers::melsec;
using ox::drivers::DriverError;
using J = nlohmann::ordered_json;

J with(J extra) {
  J d = {{"name", "P"}, {"host", "192.168.3.250"}};
  for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
  return d;
}

std::string refusal(const J& data) {
  try {
    MelsecDeviceConfig::from_dict(data);
  } catch (const DriverError& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(MelsecConfig, DefaultsWriteBackAndReadAgain) {
  const auto c = MelsecDeviceConfig::from_dict(with(J::object()));
  EXPECT_EQ(json::dump_compact(c.to_dict(), true),
            R"({"name": "P", "driver": "melsec", "enabled": true, "description": "", "host": "192.168.3.250", "port": 5000, "plc_type": "iQ-F", "protocol": "tcp", "timeout": 2.0, "reconnect_delay": 5.0, "network": 0, "station": 0, "module_io": 1023, "max_gap": 20})");
  EXPECT_EQ(MelsecDeviceConfig::from_dict(c.to_dict()), c);
  EXPECT_EQ(c.frame(), "3E");
  EXPECT_EQ(MelsecDeviceConfig::from_dict(with({{"plc_type", "FX3"}})).frame(), "1E");
  const auto hex = MelsecDeviceConfig::from_dict(with({{"module_io", "03FF"}, {"variables", J::array()}, {"id", 4}}));
  EXPECT_EQ(hex.to_dict()["module_io"], J(1023));
  EXPECT_EQ(MelsecDeviceConfig::from_dict(hex.to_dict()), hex);
}

TEST(MelsecConfig, TolerantFieldReading) {
  struct Case {
    J extra;
    const char* field;
    J want;
  };
  const Case cases[] = {
      {{{"port", "5000"}}, "port", 5000},
      {{{"port", 5000.9}}, "port", 5000},
      {{{"port", " 5000 "}}, "port", 5000},
      {{{"port", "1e3"}}, "port", 1000},
      {{{"max_gap", "2,9"}}, "max_gap", 2},
      {{{"timeout", "0,5"}}, "timeout", 0.5},
      {{{"timeout", 2}}, "timeout", 2.0},
      {{{"timeout", 0.2}}, "timeout", 0.2},
      {{{"timeout", 60}}, "timeout", 60.0},
      {{{"module_io", "03ff"}}, "module_io", 1023},
      {{{"module_io", "0x3FF"}}, "module_io", 1023},
      {{{"module_io", 1023}}, "module_io", 1023},
      {{{"module_io", ""}}, "module_io", 0},
      {{{"module_io", true}}, "module_io", 1},
      {{{"enabled", "Sim"}}, "enabled", true},
      {{{"enabled", "On"}}, "enabled", true},
      {{{"enabled", 1}}, "enabled", true},
      {{{"enabled", "yes"}}, "enabled", false},
      {{{"enabled", 2}}, "enabled", false},
      {{{"enabled", 1.0}}, "enabled", false},
      {{{"enabled", nullptr}}, "enabled", false},
      {{{"protocol", "UDP"}}, "protocol", "udp"},
      {{{"host", "  plc-1.local "}}, "host", "plc-1.local"},
      {{{"description", nullptr}}, "description", ""},
      {{{"max_gap", 256}}, "max_gap", 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    EXPECT_EQ(MelsecDeviceConfig::from_dict(with(c.extra)).to_dict()[c.field], c.want);
  }
}

TEST(MelsecConfig, RefusalsInCheckOrder) {
  const std::pair<J, std::string> cases[] = {
      {J{{"host", "x"}}, "Dispositivo sem nome"},
      {with({{"name", "   "}}), "Dispositivo sem nome"},
      {with({{"port", ""}}), "Campo 'port' com valor inválido: ''"},
      {with({{"port", nullptr}}), "Campo 'port' com valor inválido: None"},
      {with({{"port", true}}), "Campo 'port' com valor inválido: True"},
      {with({{"port", "inf"}}), "Campo 'port' com valor inválido: 'inf'"},
      {with({{"module_io", "XYZ"}}), "Campo 'module_io' com valor inválido: 'XYZ'"},
      {with({{"module_io", 1023.0}}), "Campo 'module_io' com valor inválido: 1023.0"},
      {with({{"timeout", "abc"}}), "Campo 'timeout' com valor inválido: 'abc'"},
      {with({{"driver", "modbus"}}), "P: driver Mitsubishi deve ser 'melsec'"},
      {with({{"host", ""}}), "P: informe o IP do CLP (ex.: 192.168.3.250)"},
      {with({{"host", "192.168.0.1 x"}}), "P: informe o IP do CLP (ex.: 192.168.3.250)"},
      {with({{"host", "h:1"}}), "P: informe o IP do CLP (ex.: 192.168.3.250)"},
      {with({{"port", 0}}), "P: porta inválida (a configurada no CLP para o MC Protocol/SLMP, ex.: 5000)"},
      {with({{"port", 65536}}), "P: porta inválida (a configurada no CLP para o MC Protocol/SLMP, ex.: 5000)"},
      {with({{"plc_type", "iq-f"}}), "P: tipo de CLP 'iq-f' inválido (iQ-R, iQ-F, Q, L, QnA, FX3)"},
      {with({{"protocol", "serial"}}), "P: protocolo tcp ou udp"},
      {with({{"timeout", 0.1}}), "P: timeout deve estar entre 0,2 e 60 s"},
      {with({{"timeout", 61}}), "P: timeout deve estar entre 0,2 e 60 s"},
      {with({{"timeout", "nan"}}), "P: timeout deve estar entre 0,2 e 60 s"},
      {with({{"timeout", "inf"}}), "P: timeout deve estar entre 0,2 e 60 s"},
      {with({{"reconnect_delay", -1}}), "P: reconexão não pode ser negativa"},
      {with({{"reconnect_delay", "inf"}}), "P: reconexão deve ser um número finito de segundos"},
      {with({{"reconnect_delay", "nan"}}), "P: reconexão deve ser um número finito de segundos"},
      {with({{"network", 240}}), "P: rede 0 a 239 e estação 0 a 255"},
      {with({{"station", 256}}), "P: rede 0 a 239 e estação 0 a 255"},
      {with({{"module_io", "10000"}}), "P: módulo de destino inválido (padrão 03FF = CPU)"},
      {with({{"module_io", 18446744073709551615ULL}}), "P: módulo de destino inválido (padrão 03FF = CPU)"},
      {with({{"port", "1e300"}}), "P: porta inválida (a configurada no CLP para o MC Protocol/SLMP, ex.: 5000)"},
      {with({{"max_gap", 257}}), "P: buraco máximo de 0 a 256 palavras"},
  };
  for (const auto& [data, message] : cases) {
    SCOPED_TRACE(data.dump());
    EXPECT_EQ(refusal(data), message);
  }
}

TEST(MelsecConfig, VariablesBuildWithTheirSize) {
  struct Case {
    J address, type, length;
    std::string family;
    McTag::Key key;
    int words;
  };
  const Case cases[] = {
      {"D100", nullptr, nullptr, "iQ-F", {"D", 100, "Int16", 0}, 1},
      {"M10", nullptr, nullptr, "iQ-F", {"M", 10, "Bool", 0}, 1},
      {"D100.3", nullptr, nullptr, "iQ-F", {"D", 100, "Bool", 0}, 1},
      {"D200", "String", "10", "iQ-F", {"D", 200, "String", 10}, 5},
      {"D200", "String", 10.9, "iQ-F", {"D", 200, "String", 10}, 5},
      {"D200", "String", "10.9", "iQ-F", {"D", 200, "String", 10}, 5},
      {"D100", "Int16", 7, "iQ-F", {"D", 100, "Int16", 0}, 1},
      {"D100", "real", nullptr, "iQ-R", {"D", 100, "Float", 0}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.dump() + " " + c.type.dump());
    const McTag t = McTag::build("dev/v", c.address, c.type, c.length, c.family);
    EXPECT_EQ(t.path, "dev/v");
    EXPECT_EQ(t.key(), c.key);
    EXPECT_EQ(t.words(), c.words);
  }
  const std::tuple<J, J, J, std::string> bad[] = {
      {"D200", "String", nullptr, "v: D200: String precisa do tamanho em caracteres (1 a 1920)"},
      {"D200", "String", "abc", "v: tamanho 'abc' não é um número"},
      {"D200", "String", "10,5", "v: tamanho '10,5' não é um número"},
      {"Q5", "Nope", nullptr,
       "v: endereço Mitsubishi inválido 'Q5' (ex.: D100, M10, X1F, W1A, ZR1000, TN0, D100.3)"},
      {"D1", "Nope", "abc", "v: tipo 'Nope' inválido (Bool, Int16, UInt16, Int32, UInt32, Float, Double, String)"},
  };
  for (const auto& [address, type, length, message] : bad) {
    std::string got = "(accepted)";
    try {
      McTag::build("v", address, type, length, "iQ-F");
    } catch (const DriverError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, message);
  }
}

}  // namespace ox::test::melsec_config
