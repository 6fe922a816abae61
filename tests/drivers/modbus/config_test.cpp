#include "drivers/modbus/config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "orvantix/base/json.hpp"

namespace ox::drivers::modbus {
namespace {

ModbusDeviceConfig parse(const char* text) {
  return ModbusDeviceConfig::from_dict(json::parse(text));
}

std::string refusal(const char* text) {
  try {
    parse(text);
    return "accepted";
  } catch (const DriverError& e) {
    return e.message();
  }
}

TEST(ModbusDeviceConfig, DefaultsAndKeyOrder) {
  const auto c = parse(R"({"name": "X", "host": "h"})");
  EXPECT_EQ(
      json::dump_compact(c.to_dict()),
      R"({"name":"X","driver":"modbus_tcp","enabled":true,"description":"","host":"h","port":502,)"
      R"("serial_port":"","baudrate":19200,"parity":"N","stopbits":1,"bytesize":8,"unit_id":1,)"
      R"("timeout":1.0,"retries":1,"reconnect_delay":5.0,"zero_based":false,"max_registers":120,)"
      R"("max_bits":2000,"max_gap":10,"write_single_fc16":false,"request_delay_ms":0,"connections":1})");
  EXPECT_EQ(ModbusDeviceConfig::from_dict(c.to_dict()), c);

  const auto rtu = parse(R"({"name": " Medidores ", "driver": "modbus_rtu", "serial_port": "/dev/ttyS3",
      "baudrate": "9600", "parity": "even", "stopbits": 2, "bytesize": 7, "unit_id": 0, "timeout": "0.5",
      "retries": 0, "max_gap": 0, "zero_based": "Sim", "write_single_fc16": 1, "connections": 3})");
  EXPECT_EQ(rtu.name, "Medidores");
  EXPECT_EQ(rtu.baudrate, 9600);
  EXPECT_EQ(rtu.parity, "E");
  EXPECT_EQ(rtu.timeout, 0.5);
  EXPECT_TRUE(rtu.zero_based);
  EXPECT_TRUE(rtu.write_single_fc16);
  EXPECT_EQ(ModbusDeviceConfig::from_dict(rtu.to_dict()), rtu);
}

TEST(ModbusDeviceConfig, ConvertsValuesByTheFieldsKind) {
  struct Case {
    const char* value;
    bool enabled;
  };
  const Case bools[] = {
      {R"("Sim")", true},   {R"("ON")", true},   {R"("true")", true},    {"1", true},
      {"true", true},       {R"("yes")", false}, {R"("ligado")", false}, {R"("0")", false},
      {R"(" sim")", false}, {"0", false},        {"1.0", false},         {"null", false}};
  for (const auto& c : bools) {
    const std::string doc =
        std::string(R"({"name": "X", "host": "h", "enabled": )") + c.value + "}";
    EXPECT_EQ(parse(doc.c_str()).enabled, c.enabled) << c.value;
  }
  EXPECT_EQ(parse(R"({"name": "X", "host": "h", "port": " 502 "})").port, 502);
  EXPECT_EQ(parse(R"({"name": "X", "host": "h", "port": 502.9})").port, 502);
  EXPECT_EQ(parse(R"({"name": "X", "host": "h", "port": true})").port, 1);
  EXPECT_EQ(parse(R"({"name": "X", "host": "h", "timeout": 2})").timeout, 2.0);
  EXPECT_EQ(parse(R"({"name": "X", "host": " 10.0.0.1 ", "parity": ""})").host, "10.0.0.1");
  EXPECT_EQ(parse(R"({"name": "X", "host": "h", "parity": "none"})").parity, "N");
  EXPECT_EQ(parse(R"({"name": "X", "host": "h", "parity": "ímpar"})").parity, "Í");
  EXPECT_EQ(parse(R"({"name": "X", "host": "h", "description": 12})").description, "12");
}

TEST(ModbusDeviceConfig, RefusesWithTheDevicesName) {
  struct Case {
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      {R"({"name": "X", "host": "h", "variables": [], "abc": 1})",
       "Campos desconhecidos no dispositivo: ['abc', 'variables']"},
      {R"({"name": "X", "host": "h", "port": "502.0"})",
       "Campo 'port' com valor inválido: '502.0'"},
      {R"({"name": "X", "host": "h", "port": null})", "Campo 'port' com valor inválido: None"},
      {R"({"name": "X", "host": "h", "timeout": "1,5"})",
       "Campo 'timeout' com valor inválido: '1,5'"},
      {R"({"name": "X", "host": "h", "unit_id": [1]})", "Campo 'unit_id' com valor inválido: [1]"},
      {R"({"name": "X", "port": "x", "unit_id": "y"})", "Campo 'port' com valor inválido: 'x'"},
      {R"({"name": "   "})", "Dispositivo sem nome"},
      {R"({"name": "X", "driver": "modbus"})",
       "Driver 'modbus' inválido. Opções: ('modbus_tcp', 'modbus_rtu', 'modbus_rtu_over_tcp')"},
      {R"({"name": "X"})", "X: informe o IP/host"},
      {R"({"name": "CLP_Bombas", "driver": "modbus_rtu_over_tcp", "serial_port": "/dev/ttyS1"})",
       "CLP_Bombas: informe o IP/host"},
      {R"({"name": "X", "host": "h", "port": 0})", "X: porta TCP inválida"},
      {R"({"name": "X", "host": "h", "port": 65536})", "X: porta TCP inválida"},
      {R"({"name": "B", "driver": "modbus_rtu"})", "B: informe a porta serial (ex.: COM3)"},
      {R"({"name": "B", "driver": "modbus_rtu", "serial_port": "/dev/ttyS3", "parity": ""})",
       "B: paridade deve ser N, E ou O"},
      {R"({"name": "B", "driver": "modbus_rtu", "serial_port": "/dev/ttyS3", "parity": "x"})",
       "B: paridade deve ser N, E ou O"},
      {R"({"name": "B", "driver": "modbus_rtu", "serial_port": "/dev/ttyS3", "stopbits": 3})",
       "B: stop bits deve ser 1 ou 2"},
      {R"({"name": "B", "driver": "modbus_rtu", "serial_port": "/dev/ttyS3", "bytesize": 9})",
       "B: data bits deve ser 7 ou 8"},
      {R"({"name": "B", "driver": "modbus_rtu", "serial_port": "/dev/ttyS3", "baudrate": 0})",
       "B: baud rate inválido"},
      {R"({"name": "X", "host": "h", "unit_id": 256})", "X: Unit ID deve estar entre 0 e 255"},
      {R"({"name": "X", "host": "h", "unit_id": -1})", "X: Unit ID deve estar entre 0 e 255"},
      {R"({"name": "B", "driver": "modbus_rtu", "serial_port": "/dev/ttyS3", "connections": 9})",
       "B: conexões simultâneas deve estar entre 1 e 8"},
      {R"({"name": "X", "host": "h", "connections": 0})",
       "X: conexões simultâneas deve estar entre 1 e 8"},
      {R"({"name": "X", "host": "h", "max_registers": 126})",
       "X: max_registers deve estar entre 1 e 125"},
      {R"({"name": "X", "host": "h", "max_bits": 2001})", "X: max_bits deve estar entre 1 e 2000"},
      {R"({"name": "X", "host": "h", "max_gap": -1})", "X: max_gap, timeout ou retries inválidos"},
      {R"({"name": "X", "host": "h", "timeout": 0})", "X: max_gap, timeout ou retries inválidos"},
      {R"({"name": "X", "host": "h", "retries": -1})", "X: max_gap, timeout ou retries inválidos"},
      // A time-out that never ends would hang every request of the device.
      {R"({"name": "X", "host": "h", "timeout": "nan"})",
       "X: max_gap, timeout ou retries inválidos"},
      {R"({"name": "X", "host": "h", "timeout": "inf"})",
       "X: max_gap, timeout ou retries inválidos"},
      {"[]", "dispositivo deve ser um objeto"},
      // A serial line is a device node, never a path the server would open
      // (and write frames into) anywhere else.
      {R"({"name": "B", "driver": "modbus_rtu", "serial_port": "COM3"})",
       "B: porta serial inválida: 'COM3' (use um dispositivo de /dev, ex.: /dev/ttyUSB0)"},
      {R"({"name": "B", "driver": "modbus_rtu", "serial_port": "/etc/passwd"})",
       "B: porta serial inválida: '/etc/passwd' (use um dispositivo de /dev, ex.: /dev/ttyUSB0)"},
      {R"({"name": "B", "driver": "modbus_rtu", "serial_port": "/dev/../tmp/x"})",
       "B: porta serial inválida: '/dev/../tmp/x' (use um dispositivo de /dev, ex.: /dev/ttyUSB0)"},
      {R"({"name": "B", "driver": "modbus_rtu", "serial_port": "/dev/"})",
       "B: porta serial inválida: '/dev/' (use um dispositivo de /dev, ex.: /dev/ttyUSB0)"},
      {R"({"name": "B", "driver": "modbus_rtu", "serial_port": "/dev/tty S0"})",
       "B: porta serial inválida: '/dev/tty S0' (use um dispositivo de /dev, ex.: /dev/ttyUSB0)"},
      // One device cannot hold a shared line for minutes at a time.
      {R"({"name": "X", "host": "h", "timeout": 30.5})", "X: timeout deve ser de no máximo 30 segundos"},
      {R"({"name": "X", "host": "h", "retries": 11})", "X: retries deve estar entre 0 e 10"},
      {R"({"name": "X", "host": "h", "reconnect_delay": 3601})",
       "X: reconnect_delay deve estar entre 0 e 3600 segundos"},
      {R"({"name": "X", "host": "h", "reconnect_delay": -1})",
       "X: reconnect_delay deve estar entre 0 e 3600 segundos"},
      {R"({"name": "X", "host": "h", "request_delay_ms": 5001})", "X: request_delay_ms deve estar entre 0 e 5000"},
      {R"({"name": "X", "host": "h", "request_delay_ms": -1})", "X: request_delay_ms deve estar entre 0 e 5000"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.doc), c.message) << c.doc;

  // The TCP and serial checks exclude each other.
  EXPECT_EQ(refusal(R"({"name": "X", "host": "h", "parity": "", "stopbits": 5})"), "accepted");
  EXPECT_EQ(refusal(R"({"name": "B", "driver": "modbus_rtu", "serial_port": "/dev/ttyS3", "port": 0})"),
            "accepted");
  EXPECT_EQ(refusal(R"({"name": "B", "driver": "modbus_rtu", "serial_port": "/dev/serial/by-id/usb-FTDI_X-if00"})"),
            "accepted");
  EXPECT_EQ(refusal(R"({"name": "X", "host": "h", "timeout": 30, "retries": 10, "reconnect_delay": 3600,
      "request_delay_ms": 5000})"),
            "accepted");
  EXPECT_EQ(
      refusal(R"({"name": "X", "host": "h", "unit_id": 255, "max_registers": 125, "max_gap": 0,
      "retries": 0, "max_bits": 1})"),
      "accepted");
  EXPECT_THROW(parse(R"({"host": "h"})"), std::invalid_argument);
}

std::string build_refusal(const char* address, const char* type,
                          std::optional<std::int64_t> unit = {}) {
  try {
    ModbusTag::build("CLP1/P", address, type, "ABCD", unit);
    return "accepted";
  } catch (const DriverError& e) {
    return e.message();
  }
}

TEST(ModbusTag, BuildsFromTheVariablesTexts) {
  const auto t = ModbusTag::build("CLP1/Nivel", "hr 5", "FLOAT32", "cdab", 3);
  EXPECT_EQ(t.path, "CLP1/Nivel");
  EXPECT_EQ(t.address, (ModbusAddress{Area::HOLDING_REGISTER, 4, {}}));
  EXPECT_EQ(t.data_type, DataType::FLOAT32);
  EXPECT_EQ(t.byte_order, ByteOrder::CDAB);
  EXPECT_EQ(t.unit_id, 3);
  EXPECT_EQ(t.count(), 2);

  const auto d = ModbusTag::build("P", "HR1");
  EXPECT_EQ(d.data_type, DataType::UINT16);
  EXPECT_EQ(d.byte_order, ByteOrder::ABCD);
  EXPECT_EQ(d.unit_id, std::nullopt);
  EXPECT_EQ(ModbusTag::build("P", "HR0", "uint16", "ABCD", {}, true).address.offset, 0);

  struct Count {
    const char* address;
    const char* type;
    int count;
  };
  for (const auto& c :
       {Count{"C1", "bool", 1}, Count{"DI1", "BOOL", 1}, Count{"HR1", "float64", 4},
        Count{"HR1", "bool", 1}, Count{"IR1.3", "bool", 1}, Count{"HR1", "int32", 2}}) {
    EXPECT_EQ(ModbusTag::build("P", c.address, c.type).count(), c.count)
        << c.address << " " << c.type;
  }
}

TEST(ModbusTag, BuildRefusals) {
  struct Case {
    const char* address;
    const char* type;
    std::optional<std::int64_t> unit;
    const char* message;
  };
  const Case cases[] = {
      {"HR65535", "float32", {}, "accepted"},
      {"HR65536", "uint16", {}, "accepted"},
      {"HR65536", "float32", {}, "CLP1/P: valor ultrapassa o fim da área"},
      {"465534", "float64", {}, "CLP1/P: valor ultrapassa o fim da área"},
      {"C1", "uint16", {}, "CLP1/P: Coil/Discrete Input só aceita data_type bool"},
      {"DI1", "float32", {}, "CLP1/P: Coil/Discrete Input só aceita data_type bool"},
      {"HR10.3", "int16", {}, "CLP1/P: endereço com bit exige data_type bool"},
      {"HR10.3", "bool", {}, "accepted"},
      {"HR1", "uint16", -1, "CLP1/P: Unit ID inválido"},
      {"HR1", "uint16", 256, "CLP1/P: Unit ID inválido"},
      {"HR1", "uint16", 0, "accepted"},
      {"HR1", "real", {}, "CLP1/P: data_type inválido: 'real'"},
      {"HR1", " int16", {}, "CLP1/P: data_type inválido: ' int16'"},
      {"HR0", "uint16", {}, "Endereço fora da faixa: 'HR0'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_refusal(c.address, c.type, c.unit), c.message) << c.address << " " << c.type;
  }
  try {
    ModbusTag::build("P", "HR1", "int16", "ACBD");
    ADD_FAILURE();
  } catch (const DriverError& e) {
    EXPECT_EQ(e.message(), "P: byte_order inválido: 'ACBD'");
  }
}

}  // namespace
}  // namespace ox::drivers::modbus
