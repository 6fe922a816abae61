// The EtherNet/IP driver against the fake controller: connection and
// diagnostics, the messages of failed connections, reads with merged array
// requests, writes with their conversions, and the tag browser.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "drivers/ethernetip/driver.hpp"
#include "tests/drivers/ethernetip/fake_plc.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::drivers::ethernetip {
namespace {

using ox::test::eip::FakePlc;

EipDeviceConfig device_on(int port, double reconnect = 0.0) {
  EipDeviceConfig c;
  c.name = "CLP_Teste";
  c.host = "127.0.0.1";
  c.port = port;
  c.timeout = 1.0;
  c.reconnect_delay = reconnect;
  return c;
}

DriverTagPtr var(const std::string& path, const std::string& tag) {
  return std::make_shared<const EipTag>(EipTag::build(path, Json(tag)));
}

// A read result as one text: the value's JSON, or "Bad: <error>".
std::string shown(const TagValue& v) {
  if (v.quality != Quality::GOOD) return "Bad: " + v.error.value_or("");
  return drivers::to_json(v.value).dump();
}

std::string err_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const DriverError& e) {
    return e.message();
  }
  return "(no error)";
}

// A port where nothing listens.
int closed_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST(EipDriver, RefusesSettingsThatWouldBreakTheThrottle) {
  for (double bad : {std::nan(""), HUGE_VAL, -1.0}) {
    EipDeviceConfig c = device_on(44818);
    c.reconnect_delay = bad;
    EXPECT_THROW(EipDriver d(c), DriverError) << bad;
  }
  for (double bad : {std::nan(""), HUGE_VAL}) {
    EipDeviceConfig c = device_on(44818);
    c.timeout = bad;
    EXPECT_THROW(EipDriver d(c), DriverError) << bad;
  }
}

CO_TEST(EipDriver, ConnectsAndShowsItsDiagnostics) {
  FakePlc plc({});
  EipDriver d(device_on(plc.port));
  Json before = d.diagnostics();
  EXPECT_EQ(before["status"], "Parado");
  EXPECT_EQ(before["tags"], 0);
  EXPECT_TRUE(before["revision"].is_null());
  co_await d.start();
  EXPECT_EQ(d.status(), DriverStatus::CONNECTED);
  const Json diag = d.diagnostics();
  std::vector<std::string> keys;
  for (const auto& [k, v] : diag.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "driver", "status", "connected", "host", "path", "plc_type",
                                            "product_name", "revision", "program_name", "keyswitch", "tags",
                                            "isolated_addresses", "isolated", "requests", "errors", "timeouts",
                                            "last_error", "last_error_at", "last_ok_at", "avg_response_ms"}));
  EXPECT_EQ(diag["status"], "Conectado");
  EXPECT_EQ(diag["connected"], true);
  EXPECT_EQ(diag["host"], "127.0.0.1:" + std::to_string(plc.port));
  EXPECT_EQ(diag["path"], plc.path());
  EXPECT_EQ(diag["product_name"], "Fake Logix 5580");
  EXPECT_EQ(diag["revision"], "33.11");
  EXPECT_EQ(diag["keyswitch"], "RUN");
  EXPECT_GT(diag["tags"].get<int>(), 10);
  // A second start finds the live connection and keeps it shown as such.
  co_await d.start();
  EXPECT_EQ(d.diagnostics()["status"], "Conectado");
  co_await d.stop();
  const Json after = d.diagnostics();
  EXPECT_EQ(after["status"], "Parado");
  EXPECT_TRUE(after["keyswitch"].is_null());
  EXPECT_EQ(after["revision"], "33.11") << "the identity of the last connection is kept";
  EXPECT_EQ(after["tags"], 0);
}

CO_TEST(EipDriver, DisabledDeviceNeverConnects) {
  FakePlc plc({});
  EipDeviceConfig c = device_on(plc.port);
  c.enabled = false;
  EipDriver d(c);
  co_await d.start();
  EXPECT_EQ(d.diagnostics()["status"], "Desabilitado");
  auto got = co_await d.read({var("CLP_Teste/A", "Contador")});
  EXPECT_EQ(shown(got.at("CLP_Teste/A")), "Bad: Dispositivo desabilitado");
  std::string w;
  try {
    co_await d.write(var("CLP_Teste/A", "Contador"), std::int64_t{1});
  } catch (const DriverError& e) {
    w = e.message();
  }
  EXPECT_EQ(w, "Dispositivo desabilitado");
  EXPECT_EQ(d.client(), nullptr);
  EXPECT_EQ(d.stats.requests, 0);
}

TEST(EipDriver, ConnectionFailuresNameTheirCause) {
  EipDeviceConfig c = device_on(44818);
  c.host = "10.1.2.3";
  c.timeout = 0.5;
  const EipDriver d(c);
  EipDeviceConfig m = c;
  m.plc_type = "Micro800";
  const EipDriver micro(m);
  const std::string where = "10.1.2.3:44818";
  auto link = [](std::string kind, std::string text, std::shared_ptr<const ErrorLink> cause = nullptr) {
    return ErrorLink{std::move(kind), std::move(text), std::move(cause)};
  };
  auto inner = [](std::string kind, std::string text) { return error_link(std::move(kind), std::move(text)); };
  struct Case {
    const EipDriver* drv;
    ErrorLink chain;
    std::string want;
  };
  const std::string fwd_hint =
      "o CLP 10.1.2.3:44818 não aceitou a conexão CIP pelo caminho 10.1.2.3:44818/0: confira o slot da CPU "
      "(ControlLogix: posição da CPU no rack; CompactLogix: 0) ou o tipo de CLP";
  const Case cases[] = {
      {&d, link("CipCommError", "failed to open socket", inner("ConnectionRefusedError", "[Errno 111] x")),
       "o CLP recusou a conexão em " + where + ": confira o IP e se a porta 44818 está liberada"},
      {&d, link("OSError", "WinError 10061"), "o CLP recusou a conexão em " + where + ": confira o IP e se a porta 44818 está liberada"},
      // The first rule wins: refused before timed out.
      {&d, link("X", "refused", inner("Y", "timed out")),
       "o CLP recusou a conexão em " + where + ": confira o IP e se a porta 44818 está liberada"},
      // The kind name counts.
      {&d, link("TimeoutError", "nothing"),
       "o CLP não respondeu em " + where + " (0.5 s): CLP desligado, IP errado ou fora da rede"},
      {&d, link("CipCommError", "failed to open socket: host unreachable"),
       "sem conexão com " + where + ": CLP desligado, IP errado ou fora da rede"},
      {&d, link("CipError", "forward open failed: x"), fwd_hint},
      {&micro, link("CipError", "failed to read plc info: x"),
       "o CLP " + where + " não aceitou a conexão CIP: confira se é mesmo um Micro800"},
      {&d, link("CipError", "template 7 could not be read: y"),
       "o CLP " + where + " conectou, mas a lista de tags não pôde ser lida: template 7 could not be read: y"},
      {&d, link("CipCommError", "connection reset by the controller"), "o CLP " + where + " fechou a conexão"},
      {&d, link("CommError", "o CLP não registrou a sessão EtherNet/IP"),
       "falha ao conectar em " + where + ": o CLP não registrou a sessão EtherNet/IP"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.drv->connect_msg(k.chain), k.want) << k.chain.text;

  // Only the first six links are read: a "refused" seventh link changes nothing.
  std::shared_ptr<const ErrorLink> tail = inner("E7", "refused");
  for (int i = 6; i >= 2; --i) tail = error_link("E" + std::to_string(i), "x", tail);
  EXPECT_EQ(d.connect_msg(link("E1", "odd", tail)), "falha ao conectar em " + where + ": odd");

  EXPECT_EQ(d.lost_msg(CipCommError("timed out waiting", inner("TimeoutError", "timed out"))),
            "o CLP não respondeu em 0.5 s (" + where + ")");
  EXPECT_EQ(d.lost_msg(CipCommError("connection reset by the controller", inner("ConnectionResetError", "x"))),
            "conexão com " + where + " caiu (connection reset by the controller)");
}

CO_TEST(EipDriver, RefusedConnectionIsThrottledAndCountedOnce) {
  double clock = 100.0;
  EipDriver d(device_on(closed_port(), 5.0));
  d.set_clock([&] { return clock; });
  co_await d.start();
  const std::string refused = "o CLP recusou a conexão em " + d.target() + ": confira o IP e se a porta " +
                              std::to_string(d.cfg.port) + " está liberada";
  EXPECT_EQ(d.status(), DriverStatus::DISCONNECTED);
  EXPECT_EQ(d.stats.last_error, refused);
  EXPECT_EQ(d.stats.errors, 1);
  clock += 1;
  for (int i = 0; i < 3; ++i) {
    auto got = co_await d.read({var("CLP_Teste/A", "Contador")});
    EXPECT_EQ(shown(got.at("CLP_Teste/A")), "Bad: " + refused);
  }
  EXPECT_EQ(d.stats.errors, 1) << "a failure that persists with the same text is counted once";
}

TEST(EipReadPlan, MergesElementsOfAtomicArrays) {
  TagList tags;
  auto array = [&](std::string name, std::string type, std::uint16_t code, int dim, std::array<std::uint32_t, 3> dims) {
    TagDef t;
    t.name = std::move(name);
    t.data_type_name = std::move(type);
    t.type_code = code;
    t.dim = dim;
    t.dimensions = dims;
    tags.add(std::move(t));
  };
  array("Temperaturas", "REAL", 0xCA, 1, {20, 0, 0});
  array("Big", "REAL", 0xCA, 1, {2500, 0, 0});
  array("Flags", "DWORD", 0xD3, 1, {64, 0, 0});
  array("Matriz", "DINT", 0xC4, 2, {2, 3, 0});
  array("Program:MainProgram.Vetor", "DINT", 0xC4, 1, {10, 0, 0});
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> reqs;
  };
  std::vector<std::string> thousand;
  for (int i = 0; i <= 1000; ++i) thousand.push_back("Big[" + std::to_string(i) + "]");
  const Case cases[] = {
      {{"Temperaturas[9]", "Temperaturas[2]", "Temperaturas[5]"}, {"Temperaturas[2]{8}"}},
      {{"Temperaturas[0]", "Temperaturas[8]"}, {"Temperaturas[0]{9}"}},
      {{"Temperaturas[0]", "Temperaturas[9]"}, {"Temperaturas[0]", "Temperaturas[9]"}},
      // Beyond the size: requested alone, so the controller's error names it.
      {{"Temperaturas[3]", "Temperaturas[25]"}, {"Temperaturas[25]", "Temperaturas[3]"}},
      // Non-candidates first, then groups in order of first appearance.
      {{"Big[1]", "Contador", "Temperaturas[1]", "Big[2]", "Temperaturas[2]"},
       {"Contador", "Big[1]{2}", "Temperaturas[1]{2}"}},
      {{"Flags[1]", "Flags[2]", "Matriz[1,2]", "Matriz[0,1]", "Tanque1.Nivel", "Contador.5"},
       {"Flags[1]", "Flags[2]", "Matriz[1,2]", "Matriz[0,1]", "Tanque1.Nivel", "Contador.5"}},
      {{"temperaturas[1]", "temperaturas[2]"}, {"temperaturas[1]", "temperaturas[2]"}},
      {{"Temperaturas[3]", "Temperaturas[03]", "Temperaturas[4]"}, {"Temperaturas[3]{2}"}},
      {{"Program:MainProgram.Vetor[1]", "Program:MainProgram.Vetor[3]"}, {"Program:MainProgram.Vetor[1]{3}"}},
      {thousand, {"Big[0]{1000}", "Big[1000]"}},
  };
  for (const auto& c : cases) {
    const ReadPlan p = plan_reads(c.names, &tags);
    EXPECT_EQ(p.reqs, c.reqs) << c.names.front();
  }
  const ReadPlan alias = plan_reads({"Temperaturas[3]", "Temperaturas[03]", "Temperaturas[4]"}, &tags);
  EXPECT_EQ(alias.same_as.at("Temperaturas[3]"), "Temperaturas[03]");
  EXPECT_EQ(plan_reads({"Temperaturas[1]"}, nullptr).reqs, std::vector<std::string>{"Temperaturas[1]"});
}

CO_TEST(EipDriver, ReadsScalarsMergedArraysAndMembers) {
  FakePlc plc({});
  EipDriver d(device_on(plc.port));
  co_await d.start();
  struct Case {
    std::string tag;
    std::string want;
  };
  const std::string vector_msg =
      "Bad: 'Temperaturas' é um vetor (REAL[20]): escolha uma posição, ex.: Temperaturas[0]";
  const std::vector<Case> cases = {
      {"Contador", "12345"},
      {"Sint", "-5"},
      {"Preciso", "2.5"},
      {"Temperaturas[2]", "22.5"},
      {"Temperaturas[5]", "25.5"},
      {"Temperaturas[9]", "29.5"},
      {"Temperaturas[03]", "23.5"},
      {"Temperaturas[3]", "23.5"},
      {"Temperaturas", vector_msg},
      {"Tanque1.Nivel", "12.3"},
      {"Tanques[2].Volume", "2"},
      {"Matriz[1,2]", "50"},
      {"Mensagem", "\"Olá mundo\""},
      {"Program:MainProgram.Passo", "3"},
      {"Tanque1", "Bad: 'Tanque1' é uma estrutura (UDT): escolha um membro, ex.: Tanque1.Nivel"},
      {"Naoexiste",
       "Bad: a tag 'Naoexiste' não existe no CLP (confira o nome; tag criada depois da conexão aparece depois do ↻ "
       "na página Devices)"},
  };
  std::vector<DriverTagPtr> vars;
  for (const auto& c : cases) vars.push_back(var("CLP_Teste/" + c.tag, c.tag));
  // Two variables on one controller tag share its result.
  vars.push_back(var("CLP_Teste/Outro", "Contador"));
  for (int scan = 0; scan < 2; ++scan) {
    auto got = co_await d.read(vars);
    for (const auto& c : cases) EXPECT_EQ(shown(got.at("CLP_Teste/" + c.tag)), c.want) << c.tag;
    EXPECT_EQ(shown(got.at("CLP_Teste/Outro")), "12345");
  }
  const Json diag = d.diagnostics();
  EXPECT_EQ(diag["isolated_addresses"], 2);
  EXPECT_EQ(diag["errors"], 1) << "the same tag error on consecutive reads counts once";
  d.reset_isolation();
  EXPECT_EQ(d.diagnostics()["isolated_addresses"], 0);
}

CO_TEST(EipDriver, PlansFollowTheControllersTagList) {
  // The array shrinks between two connections: a plan kept from the old
  // list would ask for elements that are gone and fail the whole run.
  const int port = closed_port();
  const std::vector<DriverTagPtr> vars = {var("CLP_Teste/A", "Temperaturas[2]"), var("CLP_Teste/B", "Temperaturas[4]")};
  EipDriver d(device_on(port));
  {
    FakePlc plc({"--port", std::to_string(port)});
    co_await d.start();
    auto got = co_await d.read(vars);
    EXPECT_EQ(shown(got.at("CLP_Teste/A")), "22.5");
    EXPECT_EQ(shown(got.at("CLP_Teste/B")), "24.5");
  }
  FakePlc smaller({"--port", std::to_string(port), "--temperaturas", "3"});
  std::string a;
  for (int i = 0; i < 3 && a != "22.5"; ++i) {  // the first read may meet the lost connection
    auto got = co_await d.read(vars);
    a = shown(got.at("CLP_Teste/A"));
    if (a == "22.5") EXPECT_NE(shown(got.at("CLP_Teste/B")).rfind("Bad: ", 0), std::string::npos);
  }
  EXPECT_EQ(a, "22.5");
}

CO_TEST(EipDriver, WritesConvertToTheTagsType) {
  FakePlc plc({});
  EipDriver d(device_on(plc.port));
  co_await d.start();
  struct Case {
    std::string tag;
    Value value;
    std::string want;  // "" when the write must pass
    std::string read_back;
  };
  const std::string s82(82, 'a');
  const std::vector<Case> cases = {
      {"Sint", std::int64_t{127}, "", "127"},
      {"Sint", std::int64_t{-128}, "", "-128"},
      {"Sint", std::int64_t{128}, "128 fora da faixa do SINT (-128 a 127)", ""},
      {"Sint", 3.0, "", "3"},
      {"Sint", 3.5, "SINT só aceita número inteiro (recebido 3.5)", ""},
      {"Sint", std::string("3.5"), "SINT só aceita número inteiro (recebido '3.5')", ""},
      {"Sint", std::string("1e2"), "", "100"},
      {"Sint", std::string("abc"), "valor inválido para SINT: 'abc'", ""},
      {"Sint", std::monostate{}, "valor inválido para SINT: None", ""},
      {"Grande", std::int64_t{9223372036854775807LL}, "", "9223372036854775807"},
      {"Grande", std::string("9223372036854775807"),
       "9223372036854775808 fora da faixa do LINT (-9223372036854775808 a 9223372036854775807)", ""},
      {"Temperaturas[3]", std::string("12.5"), "", "12.5"},
      {"Temperaturas[3]", std::string("12,5"), "valor inválido para REAL: '12,5'", ""},
      {"Temperaturas[4]", true, "", "1.0"},
      {"Temperaturas",  std::int64_t{1}, "'Temperaturas' é um vetor (REAL[20]): escreva numa posição, ex.: Temperaturas[0]", ""},
      {"Tanque1", std::int64_t{1}, "'Tanque1' é uma estrutura (Tanque): escreva num membro, ex.: Tanque1.Membro", ""},
      {"Tanque1.Nivel", 12.5, "", "12.5"},
      {"Naoexiste", std::int64_t{1},
       "a tag 'Naoexiste' não existe no CLP (confira o nome; tag criada depois da conexão aparece depois do ↻ na "
       "página Devices)",
       ""},
      {"Contador.5", true, "", ""},
      {"Contador.40", true, "'Contador.40': bit de 0 a 31 no DINT", ""},
      {"Preciso.1", true, "'Preciso.1': bit só em tag inteira (SINT, INT, DINT, LINT)", ""},
      {"Flags[35]", std::string(" Sim "), "", "true"},
      {"Flags[35]", std::string("yes"), "", "false"},
      {"Mensagem", s82, "", "\"" + s82 + "\""},
      {"Mensagem", s82 + "b", "texto com 83 caracteres: a STRING 'Mensagem' aceita até 82", ""},
      {"Mensagem", std::string("€"), "a STRING do Logix só aceita caracteres do alfabeto latino (Latin-1)", ""},
      {"Mensagem", std::string("ação"), "", "\"ação\""},
      {"Mensagem", 3.0, "", "\"3.0\""},
      {"Mensagem", std::monostate{}, "", "\"\""},
  };
  const std::int64_t errors_before = d.stats.errors;
  for (const auto& c : cases) {
    std::string got;
    try {
      co_await d.write(var("CLP_Teste/V", c.tag), c.value);
    } catch (const DriverError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.tag << " = " << drivers::to_json(c.value).dump();
    if (c.want.empty() && !c.read_back.empty()) {
      auto r = co_await d.read({var("CLP_Teste/V", c.tag)});
      EXPECT_EQ(shown(r.at("CLP_Teste/V")), c.read_back) << c.tag;
    }
  }
  EXPECT_EQ(d.stats.errors, errors_before) << "refused conversions are no request errors";
  // The bit write changed that bit alone.
  auto r = co_await d.read({var("CLP_Teste/C", "Contador")});
  EXPECT_EQ(shown(r.at("CLP_Teste/C")), std::to_string(12345 | (1 << 5)));
}

CO_TEST(EipDriver, WriteFailuresKeepOrDropTheConnection) {
  FakePlc plc({"--mode", "refuse-writes"});
  EipDriver d(device_on(plc.port));
  co_await d.start();
  std::string got;
  try {
    co_await d.write(var("CLP_Teste/Nivel", "Tanque1.Nivel"), 12.5);
  } catch (const DriverError& e) {
    got = e.message();
  }
  EXPECT_EQ(got.rfind("CLP_Teste/Nivel: o CLP recusou a escrita em 'Tanque1.Nivel': ", 0), 0u) << got;
  EXPECT_TRUE(d.connected()) << "a refusal keeps the connection";
  EXPECT_EQ(d.stats.errors, 1);

  // A stopped driver opens no connection for a write.
  co_await d.stop();
  got.clear();
  try {
    co_await d.write(var("CLP_Teste/Nivel", "Tanque1.Nivel"), 12.5);
  } catch (const DriverError& e) {
    got = e.message();
  }
  EXPECT_EQ(got, "Driver parado");
  EXPECT_EQ(d.client(), nullptr);
  EXPECT_EQ(d.status(), DriverStatus::STOPPED);
}

asio::awaitable<std::string> browse_error(EipDriver& d, std::optional<std::string> node) {
  try {
    co_await d.browse(std::move(node));
  } catch (const DeviceRefusal& e) {
    co_return "refusal: " + e.message();
  } catch (const DriverError& e) {
    co_return e.message();
  }
  co_return "(no error)";
}

CO_TEST(EipDriver, BrowsesTheTagList) {
  FakePlc plc({});
  EipDriver d(device_on(plc.port));
  EXPECT_EQ(co_await browse_error(d, std::nullopt), "dispositivo desabilitado ou parado");
  co_await d.start();
  const Json top = co_await d.browse(std::nullopt);
  std::vector<std::string> names;
  for (const auto& it : top) names.push_back(it["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Big", "Contador", "Curto", "Flags", "Grande", "Inteiro", "Leitura",
                                             "Matriz", "Mensagem", "Oculta", "Preciso", "Receita", "Sint", "Tanque1",
                                             "Tanques", "Temperaturas", "Program:MainProgram"}));
  const Json& contador = top[1];
  EXPECT_EQ(contador.dump(),
            R"({"name":"Contador","node_id":"Contador","tag":"Contador","folder":false,"type":"DINT","datatype":"Int",)"
            R"("writable":true,"readable":true,"array":false,"value":12345,"quality":"Good","error":null})");
  EXPECT_EQ(top.back().dump(),
            R"({"name":"Program:MainProgram","node_id":"Program:MainProgram","tag":"Program:MainProgram","folder":true,"type":"Programa"})");
  EXPECT_EQ(top[0]["type"], "REAL[2500]");
  EXPECT_EQ(top[0]["length"], 2500);
  EXPECT_EQ(top[8]["type"], "STRING");
  EXPECT_EQ(top[13].dump(),
            R"({"name":"Tanque1","node_id":"Tanque1","tag":"Tanque1","folder":true,"type":"Tanque","writable":true,"readable":true})");

  const Json big = co_await d.browse(std::string("Big"));
  EXPECT_EQ(big.size(), 1000u);
  EXPECT_EQ(big[299]["quality"], "Good");
  EXPECT_EQ(big[299]["value"], 149.5);
  EXPECT_EQ(big[300]["quality"], "Uncertain");
  EXPECT_EQ(big[999]["node_id"], "Big[999]");

  std::vector<std::string> cells;
  for (const auto& it : co_await d.browse(std::string("Matriz"))) cells.push_back(it["name"]);
  EXPECT_EQ(cells, (std::vector<std::string>{"[0,0]", "[0,1]", "[0,2]", "[1,0]", "[1,1]", "[1,2]"}));

  std::vector<std::string> members;
  for (const auto& it : co_await d.browse(std::string("Tanque1"))) members.push_back(it["node_id"]);
  EXPECT_EQ(members, (std::vector<std::string>{"Tanque1.Nivel", "Tanque1.Volume", "Tanque1.Alarme"}));

  const Json prog = co_await d.browse(std::string("Program:MainProgram"));
  EXPECT_EQ(prog[0]["name"], "Fase");
  EXPECT_EQ(prog[1]["node_id"], "Program:MainProgram.Passo");
  EXPECT_EQ((co_await d.browse(std::string("Program:Inexistente"))).size(), 0u);

  for (const char* node : {"Contador", "Naoexiste"})
    EXPECT_EQ(co_await browse_error(d, std::string(node)), std::string("'") + node + "' não existe na lista de tags do CLP");

  const Json tree = co_await d.browse_tree(std::nullopt);
  EXPECT_EQ(tree["truncated"], false);
  EXPECT_EQ(tree["children"][0]["children"].size(), 1000u);
  EXPECT_TRUE(tree["children"][0]["children"][0]["value"].is_null());
}

CO_TEST(EipDriver, TreeStopsAtItsLimit) {
  FakePlc plc({"--many", "2100"});
  EipDriver d(device_on(plc.port));
  co_await d.start();
  const Json tree = co_await d.browse_tree(std::nullopt);
  EXPECT_EQ(tree["truncated"], true);
  std::size_t n = 0;
  std::function<void(const Json&)> count = [&](const Json& level) {
    for (const auto& it : level) {
      ++n;
      if (it.contains("children")) count(it["children"]);
    }
  };
  count(tree["children"]);
  EXPECT_EQ(n, MAX_TREE);
}

CO_TEST(EipDriver, LeafRefusedByTheControllerIsBadAlone) {
  FakePlc plc({"--mode", "foreign-reads"});
  EipDriver d(device_on(plc.port));
  co_await d.start();
  const Json items = co_await d.browse(std::string("Tanque1"));
  for (const auto& it : items) {
    EXPECT_EQ(it["quality"], "Bad") << it["name"];
    EXPECT_EQ(it["error"], "malformed reply: another service answered");
  }
  EXPECT_TRUE(d.connected());
}

}  // namespace
}  // namespace ox::drivers::ethernetip
