// MQTT device settings and the MQTT fields of variables: conversion, the
// refusals with their messages, the groups list, the derived client id, the
// JSON path grammar and the Sparkplug node syntax.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drivers/mqtt/config.hpp"

namespace ox::drivers::mqtt {
namespace {

Json device(Json extra) {
  Json d = {{"name", "Broker"}, {"host", "10.0.0.1"}};
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

std::string refusal(const Json& d) {
  try {
    MqttDeviceConfig::from_dict(d);
  } catch (const DriverError& e) {
    return e.what();
  }
  return "";
}

TEST(MqttDeviceConfig, DefaultsAndTrimmedName) {
  auto c = MqttDeviceConfig::from_dict({{"name", "  Broker "}, {"host", "10.0.0.1"}, {"variables", Json::array()}});
  EXPECT_EQ(c.name, "Broker");
  EXPECT_EQ(c.port, 1883);
  EXPECT_EQ(c.qos, 1);
  EXPECT_EQ(c.keepalive, 30);
  EXPECT_EQ(c.timeout, 5.0);
  EXPECT_EQ(c.reconnect_delay, 5.0);
  EXPECT_EQ(c.stale_s, 0.0);
  EXPECT_FALSE(c.sparkplug);
  EXPECT_EQ(c.host_id, "Orvantix");
  const Json out = c.to_dict();
  EXPECT_EQ(out.begin().key(), "name");
  EXPECT_FALSE(out.contains("variables"));
}

TEST(MqttDeviceConfig, ConvertsValues) {
  struct Case {
    Json given;
    const char* key;
    Json expected;
  };
  const std::vector<Case> cases = {
      {{{"tls", "sim"}}, "tls", true},       {{{"tls", " SIM "}}, "tls", true},
      {{{"tls", "On"}}, "tls", true},        {{{"tls", "1"}}, "tls", true},
      {{{"tls", "yes"}}, "tls", false},      {{{"tls", "não"}}, "tls", false},
      {{{"tls", "2"}}, "tls", false},        {{{"tls", ""}}, "tls", false},
      {{{"tls", 1}}, "tls", true},           {{{"tls", 1.0}}, "tls", false},
      {{{"port", "1883,9"}}, "port", 1883},  {{{"port", 65535}}, "port", 65535},
      {{{"port", "1e3"}}, "port", 1000},     {{{"timeout", "0,5"}}, "timeout", 0.5},
      {{{"timeout", 60}}, "timeout", 60.0},  {{{"keepalive", 0}}, "keepalive", 0},
      {{{"keepalive", 3600}}, "keepalive", 3600}, {{{"reconnect_delay", 0}}, "reconnect_delay", 0.0},
      {{{"password", "x"}}, "password", ""},
      {{{"username", "u"}, {"password", "x"}}, "password", "x"},
      {{{"primary_host", false}, {"host_id", ""}}, "host_id", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    EXPECT_EQ(MqttDeviceConfig::from_dict(device(c.given)).to_dict()[c.key], c.expected);
  }
}

TEST(MqttDeviceConfig, RefusesWithItsMessage) {
  struct Case {
    Json given;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"name", " "}}, "Dispositivo sem nome"},
      {{{"driver", "modbus"}}, "Broker: driver MQTT deve ser 'mqtt'"},
      {{{"host", ""}}, "Broker: informe o endereço do broker MQTT (ex.: 192.168.0.5 ou broker.planta.local)"},
      {{{"host", "10.0.0.1:1883"}}, "Broker: informe o endereço do broker MQTT (ex.: 192.168.0.5 ou broker.planta.local)"},
      {{{"host", "a b"}}, "Broker: informe o endereço do broker MQTT (ex.: 192.168.0.5 ou broker.planta.local)"},
      {{{"port", 0}}, "Broker: porta inválida (MQTT: 1883; com TLS: 8883)"},
      {{{"port", 65536}}, "Broker: porta inválida (MQTT: 1883; com TLS: 8883)"},
      {{{"port", "abc"}}, "Campo 'port' com valor inválido: 'abc'"},
      {{{"port", true}}, "Campo 'port' com valor inválido: True"},
      {{{"port", nullptr}}, "Campo 'port' com valor inválido: None"},
      {{{"client_id", std::string(129, 'a')}}, "Broker: ID de cliente inválido (até 128 caracteres, sem espaço, / + #)"},
      {{{"client_id", "a/b"}}, "Broker: ID de cliente inválido (até 128 caracteres, sem espaço, / + #)"},
      {{{"client_id", "a b"}}, "Broker: ID de cliente inválido (até 128 caracteres, sem espaço, / + #)"},
      {{{"keepalive", 3601}}, "Broker: keep alive de 0 a 3600 s"},
      {{{"qos", 2}}, "Broker: QoS 0 ou 1"},
      {{{"timeout", 0.4}}, "Broker: timeout deve estar entre 0,5 e 60 s"},
      {{{"timeout", 60.5}}, "Broker: timeout deve estar entre 0,5 e 60 s"},
      {{{"reconnect_delay", -1}}, "Broker: reconexão não pode ser negativa"},
      {{{"stale_s", -0.1}}, "Broker: tempo sem mensagem não pode ser negativo"},
      // Infinity and NaN would slip through every range check.
      {{{"timeout", "nan"}}, "Campo 'timeout' com valor inválido: 'nan'"},
      {{{"reconnect_delay", "inf"}}, "Campo 'reconnect_delay' com valor inválido: 'inf'"},
      {{{"stale_s", "Infinity"}}, "Campo 'stale_s' com valor inválido: 'Infinity'"},
      {{{"sparkplug_groups", "A, B+"}}, "Broker: grupo Sparkplug 'B+' "},
      {{{"primary_host", true}, {"host_id", ""}}, "Broker: ID do Primary Host "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    const std::string got = refusal(device(c.given));
    EXPECT_TRUE(got.starts_with(c.message)) << got;
    EXPECT_FALSE(got.empty());
  }
}

TEST(MqttDeviceConfig, ValidateRefusesNonFiniteTimesSetDirectly) {
  for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    for (double MqttDeviceConfig::*m : {&MqttDeviceConfig::timeout, &MqttDeviceConfig::reconnect_delay,
                                        &MqttDeviceConfig::stale_s}) {
      MqttDeviceConfig c;
      c.name = "B";
      c.host = "h";
      c.*m = bad;
      EXPECT_THROW(c.validate(), DriverError);
    }
  }
}

TEST(MqttDeviceConfig, MissingNameIsNotADriverError) {
  EXPECT_THROW(MqttDeviceConfig::from_dict({{"host", "h"}}), std::invalid_argument);
}

TEST(MqttDeviceConfig, Groups) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"A, B;C  D", {"A", "B", "C", "D"}}, {"A,,B", {"A", "B"}}, {"", {}}, {"   ", {}}, {"A A", {"A", "A"}}};
  for (const auto& [in, out] : cases) {
    MqttDeviceConfig c;
    c.sparkplug_groups = in;
    EXPECT_EQ(c.groups(), out) << in;
  }
}

TEST(MqttDeviceConfig, DerivedClientId) {
  MqttDeviceConfig c;
  c.name = "Linha 1/Nível";
  EXPECT_EQ(c.effective_client_id("PLANTA-PC"), "Orvantix_PLANTA-PC_Linha_1_N_vel");
  EXPECT_EQ(c.effective_client_id("..."), "Orvantix_PC_Linha_1_N_vel");
  c.name = std::string(40, 'n');
  EXPECT_EQ(c.effective_client_id(std::string(30, 'h')), "Orvantix_" + std::string(20, 'h') + "_" + std::string(30, 'n'));
  c.client_id = "meu";
  EXPECT_EQ(c.effective_client_id("X"), "meu");
}

TEST(MqttVariable, CleanVariable) {
  struct Case {
    Json given;
    Json expected;  // null: refused with `message`
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"topic", "planta/linha1/nivel"}, {"json_path", "valor"}, {"write_topic", ""}},
       {{"topic", "planta/linha1/nivel"}, {"json_path", "valor"}}, ""},
      {{{"topic", "a"}, {"write_topic", "spBv1.0/x"}}, {{"topic", "a"}, {"write_topic", "spBv1.0/x"}}, ""},
      {{{"sp_node", " Planta / Linha1 "}, {"metric", "Motor/Velocidade"}, {"json_path", "x"}},
       {{"sp_node", "Planta/Linha1"}, {"metric", "Motor/Velocidade"}}, ""},
      {{{"sp_node", "Planta/Linha1/Inversor1"}, {"metric", "m"}},
       {{"sp_node", "Planta/Linha1/Inversor1"}, {"metric", "m"}}, ""},
      {{{"topic", "a"}, {"metric", "m"}}, nullptr,
       "use o tópico (MQTT simples) OU o Edge Node + métrica (Sparkplug B), não os dois"},
      {{{"topic", "a"}, {"sp_node", "G/N"}}, nullptr,
       "use o tópico (MQTT simples) OU o Edge Node + métrica (Sparkplug B), não os dois"},
      {Json::object(), nullptr,
       "informe o tópico MQTT (ex.: planta/linha1/nivel) ou o Edge Node e a métrica Sparkplug B"},
      {{{"metric", "m"}}, nullptr, "Edge Node inválido '': use Grupo/EdgeNode ou Grupo/EdgeNode/Dispositivo"},
      {{{"sp_node", "G/N"}}, nullptr, "informe o nome da métrica Sparkplug"},
      {{{"sp_node", "Planta//Linha1"}, {"metric", "m"}}, nullptr,
       "Edge Node inválido 'Planta//Linha1': use Grupo/EdgeNode ou Grupo/EdgeNode/Dispositivo"},
      {{{"sp_node", "A/B/C/D"}, {"metric", "m"}}, nullptr,
       "Edge Node inválido 'A/B/C/D': use Grupo/EdgeNode ou Grupo/EdgeNode/Dispositivo"},
      {{{"sp_node", "G/N+"}, {"metric", "m"}}, nullptr, "Edge Node inválido 'G/N+': 'N+' "},
      {{{"topic", "a/+"}}, nullptr, "tópico 'a/+': "},
      {{{"topic", "spBv1.0/G/NDATA/N"}}, nullptr,
       "tópico Sparkplug B: ligue o Sparkplug B no dispositivo e use Edge Node + métrica"},
      {{{"topic", "a"}, {"json_path", "a..b"}}, nullptr,
       "campo JSON inválido 'a..b' (ex.: valor, dados.nivel, leituras[0].v)"},
      {{{"topic", "a"}, {"write_topic", "b/#"}}, nullptr, "tópico de escrita 'b/#': "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given.dump());
    if (!c.expected.is_null()) {
      EXPECT_EQ(clean_variable(c.given), c.expected);
      continue;
    }
    try {
      clean_variable(c.given);
      ADD_FAILURE() << "accepted";
    } catch (const DriverError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
    }
  }
}

TEST(MqttVariable, JsonPaths) {
  const std::vector<std::pair<std::string, JsonPath>> good = {
      {"dados.leituras[0].v", {"dados", "leituras", 0L, "v"}},
      {"[2]", {2L}},
      {"a[01]", {"a", 1L}},
      {"$", {}},
      {"$..a", {"a"}},
      {".a", {"a"}},
      {"a[0]b", {"a", 0L, "b"}},
      {" nome com espaço ", {"nome com espaço"}},
  };
  for (const auto& [in, out] : good) EXPECT_EQ(parse_json_path(in), out) << in;
  for (const char* bad : {"a..b", "a.", "a[]", "a[x]", "a[1234567]", "a]"}) {
    try {
      parse_json_path(bad);
      ADD_FAILURE() << bad;
    } catch (const DriverError& e) {
      EXPECT_EQ(std::string(e.what()),
                "campo JSON inválido '" + std::string(bad) + "' (ex.: valor, dados.nivel, leituras[0].v)");
    }
  }
  EXPECT_EQ(path_text({"dados", "leituras", 0L, "v"}), "dados.leituras[0].v");
  EXPECT_EQ(path_text({0L, "v"}), "[0].v");
}

TEST(MqttVariable, SparkplugNode) {
  EXPECT_EQ(parse_sp_node("G/N"), (SpNode{"G", "N", std::nullopt}));
  EXPECT_EQ(parse_sp_node("G/N/D"), (SpNode{"G", "N", "D"}));
  EXPECT_THROW(parse_sp_node("G/N/"), DriverError);
  EXPECT_THROW(parse_sp_node("G"), DriverError);
}

}  // namespace
}  // namespace ox::drivers::mqtt
