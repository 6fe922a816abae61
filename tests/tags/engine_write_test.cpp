// Tag writes routed by kind: references followed to their source (with the
// depth limit), remote tags to the linked-server writer, device tags to their
// variable, every refusal with its code and message; and the engine half of a
// device variable write (standby, writability, conversion, finite values).
#include <gtest/gtest.h>

#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "orvantix/base/json.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/versioned_map.hpp"
#include "tests/tags/fake_ports.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::tags {
namespace {

using json::parse;

struct Refusal {
  std::string code;
  std::string message;
};

// The refusal a write ends with, or an empty code when it succeeded.
asio::awaitable<Refusal> refusal_of(asio::awaitable<void> op) {
  try {
    co_await std::move(op);
  } catch (const TagError& e) {
    co_return Refusal{e.code(), e.message()};
  }
  co_return Refusal{};
}

asio::awaitable<void> write_tag(TagEngine& e, Json ref, Json raw) {
  co_await e.write_async(ref, raw);
}
asio::awaitable<void> write_var(TagEngine& e, std::string d, std::string n, Json raw) {
  co_await e.write_variable(d, n, raw);
}

struct DeviceWrite {
  std::string device;
  std::string variable;
  Json value;
};

class WriteFixture : public ::testing::Test {
 protected:
  WriteFixture() {
    add_var("CLP", "sp", "Float", true);
    add_var("CLP", "ro", "Float", false);
    add_var("CLP", "txt", "String", true);
    engine.load(parse(R"([
      {"path": "Mem", "kind": "memory", "datatype": "Float"},
      {"path": "Dev", "kind": "device", "datatype": "Float", "source": {"device": "CLP", "variable": "sp"}},
      {"path": "DevRo", "kind": "device", "datatype": "Float", "source": {"device": "CLP", "variable": "ro"}},
      {"path": "DevOff", "kind": "device", "datatype": "Float", "enabled": false,
       "source": {"device": "CLP", "variable": "sp"}},
      {"path": "DevNoWrite", "kind": "device", "datatype": "Float", "writable": false,
       "source": {"device": "CLP", "variable": "sp"}},
      {"path": "RefMem", "kind": "reference", "datatype": "Float", "writable": true, "reference": "Mem"},
      {"path": "RefOff", "kind": "reference", "datatype": "Float", "writable": false, "reference": "Mem"},
      {"path": "RefDev", "kind": "reference", "datatype": "Float", "writable": true, "reference": "Dev"},
      {"path": "Expr", "kind": "expression", "datatype": "Float", "expression": {"code": "1 + 1"}}
    ])"));
    fakes::install_fake_io(engine).write_fn = [this](const std::string& d, const VariablePtr& v, const Json& value) {
      return record_write(d, v, value);
    };
  }
  void add_var(const char* device, const char* name, const char* datatype, bool writable) {
    auto v = std::make_shared<Variable>();
    v->device = device;
    v->name = name;
    v->datatype = datatype;
    v->writable = writable;
    v->sim = Json::object();
    engine.variables().put(v);
  }
  asio::awaitable<void> record_write(std::string d, VariablePtr v, Json value) {
    writes.push_back({d, v->name, value});
    co_return;
  }
  TagPtr tag(const char* path) { return engine.get(std::string_view(path)); }

  TagEngine engine{parse(R"({"Normal": 1000})")};
  std::vector<DeviceWrite> writes;
};

CO_TEST_F(WriteFixture, EveryRefusalOfTheRoutedWriteHasItsCodeAndMessage) {
  // A device tag bound to no variable, with and without an error text.
  auto lost = engine.add_tag(parse(R"({"path": "Lost", "kind": "device", "datatype": "Float",
                                       "source": {"device": "CLP", "variable": "gone"}})"),
                             false, false);
  lost->_var = nullptr;
  lost->error.reset();
  auto lost_err = engine.add_tag(parse(R"({"path": "LostErr", "kind": "device", "datatype": "Float",
                                           "source": {"device": "X", "variable": "y"}})"),
                                 false, false);
  lost_err->_var = nullptr;
  lost_err->error = "dispositivo 'X' não existe";
  // A remote tag as the linked-server half registers it.
  auto remote =
      engine.add_tag(parse(R"({"path": "Remote", "kind": "memory", "datatype": "Float"})"), false);
  remote->kind = std::string(REMOTE_KIND);
  auto remote_ro =
      engine.add_tag(parse(R"({"path": "RemoteRo", "kind": "memory", "writable": false})"), false);
  remote_ro->kind = std::string(REMOTE_KIND);

  struct Case {
    Json ref;
    Json raw;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"Nada", 1, "not_found", "tag não encontrada: Nada"},
      {"RefOff", 1, "read_only",
       "[default]RefOff: a escrita desta referência está desligada (Escrita vai para a original)"},
      {"RefMem", "abc", "bad_value", "valor inválido para Float: 'abc'"},
      {"Dev", "abc", "bad_value", "valor inválido para Float: 'abc'"},
      {"DevRo", 1, "read_only", "tag somente leitura: [default]DevRo"},
      {"DevNoWrite", 1, "read_only", "tag somente leitura: [default]DevNoWrite"},
      {"DevOff", 1, "disabled", "tag desabilitada: [default]DevOff"},
      {"Lost", 1, "device_error", "[default]Lost: variável de origem não existe"},
      {"LostErr", 1, "device_error", "dispositivo 'X' não existe"},
      {"Remote", 1, "device_error", "[default]Remote: VantLink desligado"},
      {"Remote", "abc", "bad_value", "valor inválido para Float: 'abc'"},
      {"RemoteRo", 1, "read_only", "tag somente leitura: [default]RemoteRo"},
      {"Expr", 1, "read_only",
       "[default]Expr é uma tag de expressão: o valor é calculado (somente leitura)"},
      {"Mem", "abc", "bad_value", "valor inválido para Float: 'abc'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref.dump() + " = " + c.raw.dump());
    Refusal r = co_await refusal_of(write_tag(engine, c.ref, c.raw));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_TRUE(writes.empty());
  EXPECT_TRUE(tag("Mem")->value.is_null());

  // A reference whose source is gone: device_error, not not_found.
  tag("RefMem")->reference = Json{{"path", "[default]Sumiu"}};
  Refusal r = co_await refusal_of(write_tag(engine, "RefMem", 1));
  EXPECT_EQ(r.code, "device_error");
  EXPECT_EQ(r.message, "[default]RefMem: tag original não encontrada: [default]Sumiu");

  // On standby every write is refused before the lookup.
  engine.standby = "Server parado";
  for (const char* ref : {"Nada", "Mem", "Dev"}) {
    r = co_await refusal_of(write_tag(engine, ref, 1));
    EXPECT_EQ(r.code, "standby") << ref;
    EXPECT_EQ(r.message, "escrita recusada: Server parado") << ref;
  }
}

CO_TEST_F(WriteFixture, ReferencesAreFollowedNineDeepAndCyclesEndInConflict) {
  // R1 -> R2 -> ... -> R10 -> Mem
  for (int i = 10; i >= 1; --i) {
    std::string to = i == 10 ? "Mem" : "R" + std::to_string(i + 1);
    engine.add_tag(Json{{"path", "R" + std::to_string(i)},
                        {"kind", "reference"},
                        {"datatype", "Float"},
                        {"reference", to},
                        {"writable", true}});
  }
  TagPtr got = co_await engine.write_async("R2", 3);
  EXPECT_EQ(got->path, "[default]R2");
  EXPECT_EQ(tag("Mem")->value, 3.0);
  Refusal r = co_await refusal_of(write_tag(engine, "R1", 4));
  EXPECT_EQ(r.code, "conflict");
  EXPECT_EQ(r.message, "[default]R10: referências demais em sequência");
  EXPECT_EQ(tag("Mem")->value, 3.0);

  // Two references pointing at each other.
  engine.add_tag(
      parse(R"({"path": "A", "kind": "reference", "writable": true, "reference": "Mem"})"));
  engine.add_tag(
      parse(R"({"path": "B", "kind": "reference", "writable": true, "reference": "A"})"));
  tag("A")->reference = Json{{"path", "[default]B"}};
  r = co_await refusal_of(write_tag(engine, "A", 5));
  EXPECT_EQ(r.code, "conflict");
  EXPECT_EQ(tag("Mem")->value, 3.0);
}

CO_TEST_F(WriteFixture, SuccessfulWritesReachTheirTargetAndLogInnermostFirst) {
  test::LogCapture logs;
  TagPtr got = co_await engine.write_async("RefMem", "2,5");
  EXPECT_EQ(got->path, "[default]RefMem");
  EXPECT_EQ(tag("Mem")->value, 2.5);
  // By id, exactly as by path.
  co_await engine.write_async(tag("Mem")->id, 7);
  EXPECT_EQ(tag("Mem")->value, 7.0);

  // A device tag, directly and through a reference: the raw value goes down.
  co_await engine.write_async("Dev", "4");
  co_await engine.write_async("RefDev", 6);
  CO_ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].device, "CLP");
  EXPECT_EQ(writes[0].variable, "sp");
  EXPECT_EQ(writes[0].value, 4.0);
  EXPECT_EQ(writes[1].value, 6.0);

  // A remote tag goes to the writer and is not changed here.
  auto remote =
      engine.add_tag(parse(R"({"path": "Remote", "kind": "memory", "datatype": "Float"})"), false);
  remote->kind = std::string(REMOTE_KIND);
  std::vector<Json> sent;
  fakes::FakeRemote linked(engine);
  linked.write_fn = [&sent](const TagPtr&, const Json& raw) -> asio::awaitable<void> {
    sent.push_back(raw);
    co_return;
  };
  co_await engine.write_async("Remote", 9);
  EXPECT_EQ(sent, std::vector<Json>{9});
  EXPECT_TRUE(remote->value.is_null());

  EXPECT_EQ(logs.messages(log::INFO, "orvantix.tags"),
            (std::vector<std::string>{"escrita: [default]Mem = 2.5",
                                      "escrita: [default]RefMem = '2,5' (na original [default]Mem)",
                                      "escrita: [default]Mem = 7.0", "escrita: [default]Dev = '4'",
                                      "escrita: [default]Dev = 6",
                                      "escrita: [default]RefDev = 6 (na original [default]Dev)"}));
}

CO_TEST_F(WriteFixture, VariableWritesAreRefusedBeforeTheyReachTheDevice) {
  struct Case {
    const char* device;
    const char* name;
    Json raw;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"CLP", "nada", 1, "not_found", "variável 'nada' não encontrada no dispositivo 'CLP'"},
      {"clp", "sp", 1, "not_found", "variável 'sp' não encontrada no dispositivo 'clp'"},
      {"CLP", "ro", 1, "read_only", "variável somente leitura: CLP/ro"},
      {"CLP", "sp", "abc", "bad_value", "valor inválido para Float: 'abc'"},
      {"CLP", "sp", Json::array(), "bad_value", "valor inválido para Float: []"},
      // Values that are not finite never reach a controller.
      {"CLP", "sp", "nan", "bad_value", "valor inválido para Float: 'nan'"},
      {"CLP", "sp", "inf", "bad_value", "valor inválido para Float: 'inf'"},
      {"CLP", "sp", "-1e999", "bad_value", "valor inválido para Float: '-1e999'"},
      {"CLP", "sp", std::numeric_limits<double>::infinity(), "bad_value",
       "valor inválido para Float: inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + "/" + c.name + " = " + c.raw.dump());
    Refusal r = co_await refusal_of(write_var(engine, c.device, c.name, c.raw));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_TRUE(writes.empty());

  // A text variable takes the word "nan" as text.
  co_await engine.write_variable("CLP", "txt", "nan");
  CO_ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].value, "nan");

  // A reserve on standby or a stopped server writes nothing, also directly.
  engine.standby = "Server em espera (reserva)";
  Refusal r = co_await refusal_of(write_var(engine, "CLP", "sp", 1));
  EXPECT_EQ(r.code, "standby");
  EXPECT_EQ(r.message, "escrita recusada: Server em espera (reserva)");
  EXPECT_EQ(writes.size(), 1u);

  // Without a device half: the device is unknown to this engine.
  engine.standby.reset();
  engine.remove_device_io();
  test::LogCapture logs;
  r = co_await refusal_of(write_var(engine, "CLP", " sp/", 1));
  EXPECT_EQ(r.code, "device_error");
  EXPECT_EQ(r.message, "dispositivo 'CLP' não existe");
  EXPECT_EQ(
      logs.messages(log::WARNING, "orvantix.tags"),
      std::vector<std::string>{"escrita falhou: CLP/sp = 1.0 (dispositivo 'CLP' não existe)"});
}

}  // namespace
}  // namespace ox::tags
