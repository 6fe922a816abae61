// The packaging self-test as an inventory of this build: every component
// that is built is loaded for real and passes; those not built yet are
// reported as missing, and nothing else.
#include "orvantix/startup/selftest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "orvantix/config/config.hpp"
#include "orvantix/secrets/pki.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace selftest = ox::startup::selftest;

enum class Expect { PASSES, MISSING };

struct InventoryCase {
  const char* name;
  Expect expect;
};

// The program's own components and the libraries behind the platform
// interfaces, in the self-test's order.
constexpr InventoryCase INVENTORY[] = {
    {"orvantix.app", Expect::PASSES},
    {"orvantix.opcua_child", Expect::MISSING},
    {"orvantix.ldap_auth", Expect::MISSING},
    {"orvantix.reporting", Expect::MISSING},
    {"drivers.manager", Expect::PASSES},
    {"drivers.modbus", Expect::PASSES},
    {"drivers.opcua", Expect::MISSING},
    {"drivers.s7", Expect::PASSES},
    {"drivers.ethernetip", Expect::PASSES},
    {"drivers.melsec", Expect::PASSES},
    {"drivers.mqtt", Expect::PASSES},
    {"opcua.client", Expect::MISSING},
    {"opcua.server", Expect::MISSING},
    {"ldap", Expect::PASSES},
    {"modbus.client", Expect::PASSES},
    {"serial", Expect::PASSES},
    {"serial.list_ports", Expect::PASSES},
    {"s7.client", Expect::PASSES},
    {"cip.client", Expect::PASSES},
    {"tds.client", Expect::MISSING},
    {"postgresql.client", Expect::MISSING},
    {"mysql.client", Expect::MISSING},
    {"odbc", Expect::MISSING},
    {"sqlite3", Expect::PASSES},
    {"openssl", Expect::PASSES},
    {"xlsx", Expect::MISSING},
    {"system.metrics", Expect::PASSES},
    {"msgpack", Expect::PASSES},
    {"http.client", Expect::PASSES},
    {"http.protocol", Expect::PASSES},
    {"http.websocket", Expect::PASSES},
    {"http.lifespan", Expect::PASSES},
    {"http.loop", Expect::PASSES},
};

// The report's failure lines of one entry (" - <name>: ...").
std::vector<std::string> failures_of(const std::string& report, const std::string& name) {
  std::vector<std::string> found;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(" - " + name + ": ")) found.push_back(line);
  }
  return found;
}

TEST(SelftestInventory, BuiltComponentsPassAndTheOthersAreMissing) {
  // The checks build services in folders of their own: the process's root
  // and certificate folder are the same before and after.
  ox::test::TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  ox::config::set_root_dir(root);
  const fs::path pki_before = ox::secrets::PKI.dir();

  std::string report;
  selftest::run(report);

  EXPECT_EQ(ox::config::ROOT_DIR(), root);
  EXPECT_EQ(ox::secrets::PKI.dir(), pki_before);
  EXPECT_TRUE(fs::is_empty(root)) << "a check wrote into the installation root";
  ox::config::set_root_dir({});

  ASSERT_TRUE(report.starts_with("SELFTEST FALHOU\n")) << report;
  const std::vector<selftest::Entry> entries = selftest::SELFTEST_MODULES();
  ASSERT_GE(entries.size(), std::size(INVENTORY));
  for (std::size_t i = 0; i < std::size(INVENTORY); ++i) {
    const InventoryCase& c = INVENTORY[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entries[i].name, c.name) << "entry " << i;
    const std::vector<std::string> lines = failures_of(report, c.name);
    if (c.expect == Expect::PASSES) {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u) << report;
      EXPECT_TRUE(lines[0].starts_with(" - " + std::string(c.name) +
                                       ": ComponentMissing: componente não incluído nesta versão do Server ("))
          << lines[0];
    }
  }
}

}  // namespace
