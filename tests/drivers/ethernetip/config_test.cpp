#include "drivers/ethernetip/config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "orvantix/base/json.hpp"

namespace ox::drivers::ethernetip {
namespace {

EipDeviceConfig eip_parse(const std::string& text) { return EipDeviceConfig::from_dict(json::parse(text)); }

std::string eip_refusal(const std::string& text) {
  try {
    eip_parse(text);
    return "accepted";
  } catch (const DriverError& e) {
    return e.message();
  }
}

TEST(EipDeviceConfig, DefaultsKeyOrderAndRoundTrip) {
  const auto c = eip_parse(R"({"name": "A", "host": "10.0.0.1", "variables": [1], "baudrate": 9600})");
  EXPECT_EQ(json::dump_compact(c.to_dict()),
            R"({"name":"A","driver":"ethernetip","enabled":true,"description":"","host":"10.0.0.1",)"
            R"("port":44818,"plc_type":"CompactLogix","slot":0,"route":"","timeout":3.0,)"
            R"("reconnect_delay":5.0,"program_tags":true})");
  EXPECT_EQ(json::dump_compact(EipDeviceConfig::from_dict(c.to_dict()).to_dict()), json::dump_compact(c.to_dict()));

  const auto texts = eip_parse(
      R"({"name": " A ", "host": "plc-1.local", "port": "44818,0", "enabled": "Sim", "timeout": "2,5",
          "slot": "3,9", "program_tags": "não", "description": null})");
  EXPECT_EQ(texts.name, "A");
  EXPECT_EQ(texts.port, 44818);
  EXPECT_TRUE(texts.enabled);
  EXPECT_EQ(texts.timeout, 2.5);
  EXPECT_EQ(texts.slot, 3);
  EXPECT_FALSE(texts.program_tags);
  EXPECT_EQ(texts.description, "");
}

TEST(EipDeviceConfig, ConvertsBooleansByTheirWords) {
  const std::pair<const char*, bool> cases[] = {
      {R"("Sim")", true}, {R"(" on ")", true}, {R"("TRUE")", true}, {"1", true},     {"true", true},
      {R"("yes")", false}, {R"("0")", false},  {R"("não")", false}, {"1.0", false}, {R"("")", false},
      {"null", false},     {"false", false}};
  for (const auto& [value, want] : cases) {
    const auto c = eip_parse(std::string(R"({"name": "A", "host": "h", "enabled": )") + value + "}");
    EXPECT_EQ(c.enabled, want) << value;
  }
}

TEST(EipDeviceConfig, RefusesValuesThatAreNotNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("port": "abc")", "Campo 'port' com valor inválido: 'abc'"},
      {R"("port": true)", "Campo 'port' com valor inválido: True"},
      {R"("port": "inf")", "Campo 'port' com valor inválido: 'inf'"},
      {R"("port": null)", "Campo 'port' com valor inválido: None"},
      {R"("slot": "1x")", "Campo 'slot' com valor inválido: '1x'"},
      {R"("timeout": "rápido")", "Campo 'timeout' com valor inválido: 'rápido'"},
      {R"("timeout": false)", "Campo 'timeout' com valor inválido: False"},
      // The first bad value in the map's order is the one reported.
      {R"("slot": "x", "port": "y")", "Campo 'slot' com valor inválido: 'x'"},
  };
  for (const auto& [fields, want] : cases)
    EXPECT_EQ(eip_refusal(std::string(R"({"name": "A", "host": "h", )") + fields + "}"), want) << fields;
}

TEST(EipDeviceConfig, RulesInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name": "   ", "host": "h"})", "Dispositivo sem nome"},
      {R"({"host": "h"})", "Dispositivo sem nome"},
      {R"({"name": "A", "driver": "s7", "host": "h"})", "A: driver EtherNet/IP deve ser 'ethernetip'"},
      {R"({"name": "A"})", "A: informe o IP do CLP (ex.: 192.168.0.20)"},
      {R"({"name": "A", "host": "10.0.0.1:44818"})", "A: informe o IP do CLP (ex.: 192.168.0.20)"},
      {R"({"name": "A", "host": "a b"})", "A: informe o IP do CLP (ex.: 192.168.0.20)"},
      {R"({"name": "A", "host": "h", "port": 0})", "A: porta TCP inválida (padrão EtherNet/IP: 44818)"},
      {R"({"name": "A", "host": "h", "port": 65536})", "A: porta TCP inválida (padrão EtherNet/IP: 44818)"},
      {R"({"name": "A", "host": "h", "port": 1e30})", "A: porta TCP inválida (padrão EtherNet/IP: 44818)"},
      {R"({"name": "A", "host": "h", "plc_type": "controllogix"})",
       "A: tipo de CLP 'controllogix' inválido (ControlLogix, CompactLogix, Micro800)"},
      {R"({"name": "A", "host": "h", "slot": 32})", "A: slot deve estar entre 0 e 31"},
      {R"({"name": "A", "host": "h", "slot": -1})", "A: slot deve estar entre 0 e 31"},
      {R"({"name": "A", "host": "h", "slot": 40, "route": "backplane/2"})", "A: slot deve estar entre 0 e 31"},
      {R"({"name": "A", "host": "h", "route": "/backplane/2"})",
       "A: caminho CIP inválido (ex.: backplane/2/enet/10.0.0.5/backplane/0)"},
      {R"({"name": "A", "host": "h", "route": "backplane//2"})",
       "A: caminho CIP inválido (ex.: backplane/2/enet/10.0.0.5/backplane/0)"},
      {R"({"name": "A", "host": "h", "route": "backplane"})",
       "A: o caminho CIP tem pares porta/endereço (ex.: backplane/2)"},
      {R"({"name": "A", "host": "h", "timeout": 0.1})", "A: timeout deve estar entre 0,2 e 60 s"},
      {R"({"name": "A", "host": "h", "timeout": 61})", "A: timeout deve estar entre 0,2 e 60 s"},
      {R"({"name": "A", "host": "h", "timeout": "nan"})", "A: timeout deve estar entre 0,2 e 60 s"},
      {R"({"name": "A", "host": "h", "reconnect_delay": -1})", "A: reconexão não pode ser negativa"},
      // A delay that is no finite number would hammer a failing controller
      // (NaN) or never reconnect to it (infinity).
      {R"({"name": "A", "host": "h", "reconnect_delay": "nan"})", "A: reconexão deve ser um número finito de segundos"},
      {R"({"name": "A", "host": "h", "reconnect_delay": "inf"})", "A: reconexão deve ser um número finito de segundos"},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(eip_refusal(doc), want) << doc;

  const char* accepted[] = {
      R"({"name": "A", "host": "h", "port": 1, "slot": 31, "timeout": 0.2, "reconnect_delay": 0})",
      R"({"name": "A", "host": "h", "port": 65535, "timeout": 60, "route": "backplane/2"})",
      R"({"name": "A", "host": "plc-1.local", "plc_type": "Micro800"})",
  };
  for (const char* doc : accepted) EXPECT_EQ(eip_refusal(doc), "accepted") << doc;
}

TEST(EipDeviceConfig, ConnectionPath) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name": "A", "host": "192.168.0.20"})", "192.168.0.20:44818/0"},
      {R"({"name": "A", "host": "10.0.0.1", "slot": 3, "port": 2222})", "10.0.0.1:2222/3"},
      {R"({"name": "A", "host": "10.0.0.1", "route": "backplane/2"})", "10.0.0.1:44818/backplane/2"},
      {R"({"name": "A", "host": "10.0.0.1", "plc_type": "Micro800", "slot": 4})", "10.0.0.1:44818"},
      {R"({"name": "A", "host": "10.0.0.1", "plc_type": "Micro800", "route": "backplane/0"})",
       "10.0.0.1:44818/backplane/0"},
      {R"({"name": "A", "host": "192.168.0.20", "route": "backplane/2/enet/10.0.0.5/backplane/0"})",
       "192.168.0.20:44818/backplane/2/enet/10.0.0.5/backplane/0"},
  };
  for (const auto& [doc, want] : cases) EXPECT_EQ(eip_parse(doc).path(), want) << doc;
}

TEST(EipTagNames, AcceptedAndTrimmed) {
  const std::pair<const char*, const char*> cases[] = {
      {"Contador", "Contador"},
      {"  Tanque1.Nivel \t", "Tanque1.Nivel"},
      {"Temperaturas[3]", "Temperaturas[3]"},
      {"Matriz[1,2]", "Matriz[1,2]"},
      {"Arr[1,2,3]", "Arr[1,2,3]"},
      {"Arr[1234567]", "Arr[1234567]"},
      {"Tanques[2].Nivel", "Tanques[2].Nivel"},
      {"Program:MainProgram.Passo", "Program:MainProgram.Passo"},
      {"Program:P.T.M[2].5", "Program:P.T.M[2].5"},
      {"Contador.5", "Contador.5"},
      {"Contador.63", "Contador.63"},
      {"Contador.05", "Contador.05"},
      {"_x", "_x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parse_tag(std::string_view(in)), want) << in;
  EXPECT_EQ(parse_tag(std::string_view("A" + std::string(39, 'b'))), "A" + std::string(39, 'b'));
}

TEST(EipTagNames, Refused) {
  const std::string examples = "Contador, Temperaturas[3], Tanque1.Nivel, Program:MainProgram.Passo, Contador.5";
  const std::string missing = "informe a tag do CLP (ex.: " + examples + ")";
  auto bad = [&](const std::string& lit) {
    return "tag do CLP inválida " + lit + " (ex.: " + examples + "; nomes com letras, números e _, começando por letra)";
  };
  const std::pair<std::string, std::string> cases[] = {
      {"null", missing},
      {"false", missing},
      {"0", missing},
      {R"("")", missing},
      {R"("   ")", missing},
      {R"("1abc")", bad("'1abc'")},
      {R"("Arr[1,2,3,4]")", bad("'Arr[1,2,3,4]'")},
      {R"("Arr[12345678]")", bad("'Arr[12345678]'")},
      {R"("A..B")", bad("'A..B'")},
      {R"("A[ 1]")", bad("'A[ 1]'")},
      {R"("program:P.T")", bad("'program:P.T'")},
      {R"("Program:P")", bad("'Program:P'")},
      {R"("Contador.123")", bad("'Contador.123'")},
      {R"(" 1x ")", bad("' 1x '")},
      {"5", bad("'5'")},
      {R"("Contador.64")", "tag do CLP inválida 'Contador.64': bit de 0 a 63"},
      {R"("Contador.99")", "tag do CLP inválida 'Contador.99': bit de 0 a 63"},
  };
  for (const auto& [in, want] : cases) {
    try {
      parse_tag(json::parse(in));
      ADD_FAILURE() << in << " accepted";
    } catch (const DriverError& e) {
      EXPECT_EQ(e.message(), want) << in;
    }
  }
  const std::string long_name = "A" + std::string(40, 'b');
  EXPECT_THROW(parse_tag(std::string_view(long_name)), DriverError);
}

TEST(EipTagNames, BuildPrefixesThePath) {
  const auto t = EipTag::build("Linha/Nivel", Json(" Tanque1.Nivel "));
  EXPECT_EQ(t.path, "Linha/Nivel");
  EXPECT_EQ(t.tag, "Tanque1.Nivel");
  try {
    EipTag::build("Linha/Nivel", Json("1x"));
    ADD_FAILURE() << "accepted";
  } catch (const DriverError& e) {
    EXPECT_TRUE(e.message().starts_with("Linha/Nivel: tag do CLP inválida '1x'")) << e.message();
  }
}

}  // namespace
}  // namespace ox::drivers::ethernetip
