// The devices file: load, save, lookups and the damaged-file rules.
#include "drivers/manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "orvantix/secrets/fernet.hpp"
#include "orvantix/secrets/pki.hpp"
#include "drivers/simulator/simulator.hpp"
#include "orvantix/base/json.hpp"
#include "tests/drivers/manager_fakes.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::drivers {
namespace {

namespace fs = std::filesystem;
using fakes::fake_kinds;

const std::string kOptions =
    "modbus_tcp, modbus_rtu, modbus_rtu_over_tcp, opcua, s7, ethernetip, mqtt, melsec, simulator";

Json J(std::string_view text) { return Json::parse(text); }

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const DriverError& e) {
    return e.message();
  }
  return "(no error)";
}

class DevicesFile : public ::testing::Test {
 protected:
  fs::path file() const { return tmp / "data/devices.json"; }
  void write(std::string_view content) const { tmp.write("data/devices.json", content); }
  Json on_disk() const { return J(test::read_file(file())); }
  std::unique_ptr<DeviceManager> loaded(DriverKinds kinds = fake_kinds()) const {
    auto m = std::make_unique<DeviceManager>(file(), std::move(kinds));
    m->load();
    return m;
  }

  fakes::PkiFolderGuard pki_back;
  test::TempDir tmp;
  test::LogCapture logs;
};

TEST_F(DevicesFile, ConstructorPointsTheSecretsAtPkiBesideTheFileAndTouchesNothing) {
  DeviceManager m(tmp / "cfg/devs.json", fakes::standard_kinds());
  EXPECT_EQ(secrets::PKI.dir(), tmp / "cfg/pki");
  EXPECT_FALSE(fs::exists(tmp / "cfg"));
  m.load();
  EXPECT_EQ(m.list(), Json::array());
  EXPECT_FALSE(fs::exists(tmp / "cfg"));
}

TEST_F(DevicesFile, SavingAnEmptyRegistryCreatesTheFolderAndAnEmptyList) {
  DeviceManager m(file(), fakes::standard_kinds());
  m.load();
  m.save();
  EXPECT_EQ(on_disk(), Json::array());
  EXPECT_FALSE(fs::exists(tmp / "data/devices.tmp"));
}

TEST_F(DevicesFile, DeviceConfigPicksTheFamilyByExactDriverName) {
  const auto kinds = fake_kinds();
  const struct {
    Json data;
    std::string error;  // empty: accepted
  } cases[] = {
      {J(R"({"name":"A","host":"h"})"), ""},
      {J(R"({"name":"A","host":"h","variables":[{"name":"v"}]})"), ""},
      {J(R"({"name":"A","driver":"Modbus_TCP"})"),
       "Driver 'Modbus_TCP' inválido. Opções: " + kOptions},
      {J(R"({"name":"A","driver":""})"), "Driver '' inválido. Opções: " + kOptions},
      {J(R"({"name":"A","driver":5})"), "Driver '5' inválido. Opções: " + kOptions},
      // A valid name whose family this build cannot configure yet.
      {J(R"({"name":"A","driver":"s7"})"), "Driver 's7' inválido. Opções: " + kOptions},
      {J(R"({"name":"A","foo":1})"), "Campos desconhecidos no dispositivo: ['foo']"},
      {J(R"({"host":"h"})"), "Dispositivo sem nome"},
      {J("42"), "dispositivo deve ser um objeto"},
      {J(R"(["name"])"), "dispositivo deve ser um objeto"},
  };
  for (const auto& c : cases) {
    if (c.error.empty()) {
      EXPECT_EQ(device_config(c.data, kinds).driver(), "modbus_tcp") << c.data.dump();
    } else {
      EXPECT_EQ(error_of([&] { device_config(c.data, kinds); }), c.error) << c.data.dump();
    }
  }
}

TEST(DriverFamily, NamesTheFamilyOfEveryDriverValue) {
  const struct {
    Json driver;
    const char* family;
  } cases[] = {
      {nullptr, "modbus"},
      {"", "modbus"},
      {false, "modbus"},
      {0, "modbus"},
      {"modbus_tcp", "modbus"},
      {"modbus_rtu", "modbus"},
      {"modbus_rtu_over_tcp", "modbus"},
      {"opcua", "opcua"},
      {"simulator", "simulator"},
      {"Modbus_TCP", "Modbus_TCP"},
      {"xyz", "xyz"},
  };
  for (const auto& c : cases) EXPECT_EQ(driver_family(c.driver), c.family) << c.driver.dump();
}

TEST_F(DevicesFile, LoadSkipsEntriesThatDoNotBuildAndSaysWhy) {
  write(R"([{"name":"A","host":"127.0.0.1"},{"name":"B","driver":"Modbus_TCP"},42,)"
        R"({"name":"C","driver":"mqtt","password":"enc:xxx"},{"name":"D","foo":1},)"
        R"({"name":"E","driver":"simulator"}])");
  auto m = loaded();
  std::vector<std::string> names;
  for (const auto& d : m->drivers()) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "E"}));

  const std::string where = "Dispositivo ignorado em " + file().string() + ": ";
  const std::vector<std::pair<std::string, std::string>> expected{
      {where + "Driver 'Modbus_TCP' inválido. Opções: " + kOptions, "devices.Modbus_TCP"},
      {where + "dispositivo deve ser um objeto", "devices.modbus"},
      {"Dispositivo C: chave das senhas (data/pki/secret.key) não encontrada – digite a senha de "
       "novo",
       "devices.mqtt"},
      {where + "Campos desconhecidos no dispositivo: ['foo']", "devices.modbus"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& r : logs.records()) {
    if (r.logger == "orvantix.drivers" && r.level == log::ERROR)
      got.emplace_back(r.message, r.ox_group);
  }
  EXPECT_EQ(got, expected);
}

TEST_F(DevicesFile, RoundTripWritesEveryFieldInOrderWithProtectedPasswords) {
  write(R"([
    {"name":"M","driver":"modbus_rtu","serial_port":"/dev/ttyS0","description":"Caldeira ação",
     "variables":[{"name":"v1","datatype":"Float","scan_class":"normal","address":"40001"},
                  7,"texto",{"name":"v2","datatype":"Int","scan_class":"normal","address":"40003"}]},
    {"name":"Q","driver":"mqtt","host":"broker","password":"segr€do"},
    {"name":"S","driver":"simulator","variables":[{"name":"t","datatype":"Float",
     "scan_class":"normal","func":"ramp","min":0,"max":10,"period_s":5}]},
    {"name":"T","host":"10.0.0.2"}
  ])");
  auto m = loaded();
  m->save();
  const std::string first = test::read_file(file());
  EXPECT_FALSE(fs::exists(tmp / "data/devices.tmp"));
  EXPECT_NE(first.find("Caldeira ação"), std::string::npos) << "non-ASCII written as it is";
  EXPECT_NE(first.find("\n  {\n    \"name\": \"M\""), std::string::npos) << "indented by 2";
  EXPECT_NE(first.find("\"timeout\": 1.0"), std::string::npos) << "reals keep their fraction";

  const Json doc = J(first);
  ASSERT_EQ(doc.size(), 4u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name",
                                            "driver",
                                            "enabled",
                                            "description",
                                            "host",
                                            "port",
                                            "serial_port",
                                            "baudrate",
                                            "parity",
                                            "stopbits",
                                            "bytesize",
                                            "unit_id",
                                            "timeout",
                                            "retries",
                                            "reconnect_delay",
                                            "zero_based",
                                            "max_registers",
                                            "max_bits",
                                            "max_gap",
                                            "write_single_fc16",
                                            "request_delay_ms",
                                            "connections",
                                            "variables"}));
  EXPECT_EQ(doc[0]["variables"].size(), 2u) << "rows that are not objects are dropped";
  EXPECT_EQ(doc[0]["variables"][1]["name"], "v2");
  const std::string token = doc[1]["password"];
  EXPECT_TRUE(token.starts_with("enc:"));
  EXPECT_EQ(secrets::PKI.decrypt(token), "segr€do");
  EXPECT_EQ(doc[2].dump(),
            R"({"name":"S","driver":"simulator","enabled":true,"description":"",)"
            R"("variables":[{"name":"t","datatype":"Float","scan_class":"normal","func":"ramp",)"
            R"("min":0,"max":10,"period_s":5}]})");
  EXPECT_EQ(doc[3]["driver"], "modbus_tcp") << "an entry without driver is a Modbus TCP device";
  EXPECT_EQ(doc[3]["variables"], Json::array());

  // Reading back and saving again changes nothing but the fresh tokens.
  auto again = loaded();
  EXPECT_EQ(again->config("Q").dict()["password"], "segr€do");
  again->save();
  const std::regex tok("enc:[A-Za-z0-9_=-]+");
  const std::string second = test::read_file(file());
  EXPECT_NE(first, second);
  EXPECT_EQ(std::regex_replace(first, tok, "enc:X"), std::regex_replace(second, tok, "enc:X"));
}

TEST_F(DevicesFile, LaterEntryOfTheSameNameReplacesTheEarlierInItsPlace) {
  write(R"([{"name":"A","driver":"simulator","description":"um","variables":[{"name":"x"}]},
            {"name":"B","driver":"simulator"},
            {"name":"A","driver":"simulator","description":"dois"}])");
  auto m = loaded();
  ASSERT_EQ(m->drivers().size(), 2u);
  EXPECT_EQ(m->drivers().begin()->name, "A");
  EXPECT_EQ(m->config("A").dict()["description"], "dois");
  EXPECT_EQ(m->variables("A"), Json::array());
}

TEST_F(DevicesFile, LookupsAreExact) {
  write(R"([{"name":"Forno","driver":"simulator","enabled":false}])");
  auto m = loaded();
  EXPECT_EQ(m->get("Forno")->name, "Forno");
  EXPECT_EQ(to_string(m->get("Forno")->status()), "Desabilitado") << "disabled devices get drivers";
  EXPECT_EQ(error_of([&] { m->get("forno"); }), "Dispositivo 'forno' não existe");
  const Json listed = m->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["diagnostics"]["status"], "Desabilitado");
  EXPECT_FALSE(listed[0].contains("variables"));
}

TEST_F(DevicesFile, EntriesThatDoNotBuildStayInTheFileUnchanged) {
  // The stock kinds have no Modbus driver yet: such a device must survive.
  const Json modbus = J(R"({"name":"M","driver":"modbus_tcp","host":"10.0.0.9","timeout":2,
                             "variables":[{"name":"p","datatype":"Int","address":"40001"}]})");
  const Json s7 = J(R"({"name":"P","driver":"s7","password":"enc:naoabre","rack":0})");
  Json file_doc = Json::array({J(R"({"name":"S","driver":"simulator"})"), modbus, s7});
  write(file_doc.dump());
  auto m = std::make_unique<DeviceManager>(file(), fakes::standard_kinds());
  m->load();
  EXPECT_EQ(m->drivers().size(), 1u);
  const Json st = m->status();
  ASSERT_EQ(st["ignored"].size(), 2u);
  EXPECT_EQ(st["ignored"][0]["name"], "M");
  EXPECT_EQ(st["ignored"][0]["error"], "Driver 'modbus_tcp' inválido. Opções: " + kOptions);
  EXPECT_EQ(st["ignored"][1]["driver"], "s7");

  test::run_co(m->add(J(R"({"name":"Novo","driver":"simulator"})")));
  const Json doc = on_disk();
  ASSERT_EQ(doc.size(), 4u);
  EXPECT_EQ(doc[1]["name"], "Novo");
  EXPECT_EQ(doc[2], modbus);
  EXPECT_EQ(doc[3], s7);

  // A device made on purpose under the name of an ignored one takes its place.
  test::run_co(m->update("Novo", J(R"({"name":"P"})")));
  EXPECT_EQ(m->ignored().size(), 1u);
  EXPECT_EQ(on_disk().size(), 3u);
}

TEST_F(DevicesFile, PasswordThatCannotBeOpenedIsKeptUntilANewOneIsGiven) {
  // A token made with a key this installation does not have.
  auto other = secrets::Fernet::from_key(secrets::Fernet::generate_key());
  const std::string token = "enc:" + other->encrypt("antiga");
  write(Json::array({Json{{"name", "Q"}, {"driver", "mqtt"}, {"password", token}}}).dump());
  auto m = loaded();
  EXPECT_EQ(m->config("Q").dict()["password"], "");
  EXPECT_EQ(m->status()["unreadable_passwords"], Json::array({"Q"}));
  EXPECT_TRUE(
      logs.contains("Dispositivo Q: chave das senhas (data/pki/secret.key) não encontrada – "
                    "digite a senha de novo"));

  m->save();
  EXPECT_EQ(on_disk()[0]["password"], token);
  // The device view sends the empty password back unchanged.
  test::run_co(m->update("Q", J(R"({"description":"x","password":""})")));
  EXPECT_EQ(on_disk()[0]["password"], token);
  test::run_co(m->update("Q", J(R"({"name":"Q2"})")));
  EXPECT_EQ(on_disk()[0]["password"], token);
  test::run_co(m->update("Q2", J(R"({"password":"nova"})")));
  const std::string fresh = on_disk()[0]["password"];
  EXPECT_NE(fresh, token);
  EXPECT_EQ(secrets::PKI.decrypt(fresh), "nova");
  EXPECT_EQ(m->status()["unreadable_passwords"], Json::array());
}

TEST_F(DevicesFile, PlainPasswordThatLooksStoredIsStillProtected) {
  auto m = loaded();
  test::run_co(m->add(J(R"({"name":"Q","driver":"mqtt","password":"enc:abc"})")));
  const std::string saved = on_disk()[0]["password"];
  EXPECT_NE(saved, "enc:abc");
  EXPECT_EQ(secrets::PKI.decrypt(saved), "enc:abc");
}

TEST_F(DevicesFile, TopLevelThatIsNoListIsSetAsideAndTheRegistryStartsEmpty) {
  for (const char* content : {R"({"name":"A"})", R"("texto")", "42", "null", "true"}) {
    write(content);
    auto m = loaded();
    EXPECT_TRUE(m->drivers().empty()) << content;
    EXPECT_FALSE(fs::exists(file())) << content;
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(tmp / "data")) {
      if (e.path().filename().string().starts_with("devices.json.estragado-"))
        aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u) << content;
    EXPECT_EQ(test::read_file(aside[0]), content);
    fs::remove(aside[0]);
    // The next save writes a fresh file.
    test::run_co(m->add(J(R"({"name":"S","driver":"simulator"})")));
    EXPECT_EQ(on_disk().size(), 1u);
    fs::remove(file());
  }
  EXPECT_FALSE(logs.messages(log::ERROR, "orvantix.drivers").empty());
}

TEST_F(DevicesFile, TextThatIsNotJsonStillFailsTheLoad) {
  write("[{\"name\": ");
  DeviceManager m(file(), fakes::standard_kinds());
  EXPECT_THROW(m.load(), json::ParseError);
}

TEST_F(DevicesFile, FailedSaveKeepsTheChangeInMemoryAndTheOldFile) {
  write(R"([{"name":"S","driver":"simulator"}])");
  auto m = loaded();
  // A folder where the temporary file should go makes the write fail.
  fs::create_directories(tmp / "data/devices.tmp/x");
  EXPECT_THROW(m->set_variables("S", J(R"([{"name":"v"}])")), fs::filesystem_error);
  EXPECT_EQ(m->variables("S").size(), 1u);
  EXPECT_EQ(on_disk()[0].contains("variables"), false);
}

TEST_F(DevicesFile, SetVariablesOfAnUnknownDeviceSavesNothing) {
  auto m = loaded();
  EXPECT_EQ(error_of([&] { m->set_variables("nope", J("[]")); }), "Dispositivo 'nope' não existe");
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace ox::drivers
