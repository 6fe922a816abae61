// The S7 driver against our simulator: connection and identification of
// the CPU, the messages of failed connections, reads packed into few jobs
// with refused items and refused jobs, time-outs that drop the connection,
// writes of bits, words and Strings, and the reconnection delay.
#include "drivers/s7/driver.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "orvantix/async/timeout.hpp"
#include "tests/drivers/s7/peer.hpp"
#include "tests/support/co_test.hpp"

namespace ox::drivers::s7 {
namespace {

using test::s7::S7Sim;

S7DeviceConfig device_on(int port, Json extra = Json::object()) {
  Json d = {{"name", "CLP1"}, {"host", "127.0.0.1"}, {"port", port}, {"timeout", 0.5}};
  for (const auto& [k, v] : extra.items()) d[k] = v;
  return S7DeviceConfig::from_dict(d);
}

std::vector<DriverTagPtr> tags_of(std::initializer_list<std::pair<const char*, const char*>> defs) {
  std::vector<DriverTagPtr> out;
  for (const auto& [path, spec] : defs) {
    std::string s = spec;
    const auto colon = s.find(':');
    const Json type = colon == std::string::npos ? Json() : Json(s.substr(colon + 1));
    out.push_back(std::make_shared<const S7Tag>(S7Tag::build(path, s.substr(0, colon), type)));
  }
  return out;
}

int unused_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

CO_TEST(S7Driver, StartConnectsAndIdentifiesTheCpu) {
  S7Sim sim({"--cpu", "CPU 1516-3 PN/DP"});
  S7Driver d(device_on(sim.port, {{"model", "S7-1500"}}));
  co_await d.start();
  EXPECT_EQ(d.status(), DriverStatus::CONNECTED);
  const Json g = d.diagnostics();
  EXPECT_EQ(g["status"], "Conectado");
  EXPECT_EQ(g["connected"], true);
  EXPECT_EQ(g["host"], fmt::format("127.0.0.1:{}", sim.port));
  EXPECT_EQ(g["pdu_length"], 480);
  EXPECT_EQ(g["cpu"], "CPU 1516-3 PN/DP");
  EXPECT_EQ(g["cpu_state"], "RUN");
  EXPECT_EQ(g["requests"], 1);
  EXPECT_EQ(g["errors"], 0);
  EXPECT_EQ(sim.events_of("cotp"), std::vector<std::string>{"cotp calling=0100 called=0101"});
  co_await d.stop();
  EXPECT_EQ(d.status(), DriverStatus::STOPPED);
  EXPECT_FALSE(d.connected());
}

CO_TEST(S7Driver, FailedConnectionsSayWhy) {
  struct Case {
    std::vector<std::string> sim;  // empty: nobody listens
    Json extra;
    std::string want;  // {t} is the target, {p} the port
    int timeouts;
  };
  const std::string rack_slot =
      "o CLP {t} recusou a conexão ISO (rack 0, slot 2): confira rack e slot (S7-300: rack 0 slot "
      "2; S7-400: "
      "confira o slot da CPU; S7-1200/1500: rack 0 slot 1)";
  const Case cases[] = {
      {{},
       Json::object(),
       "o CLP recusou a conexão em {t}: confira o IP e se a porta {p} está liberada",
       0},
      {{"--silent"},
       Json::object(),
       "o CLP não respondeu em {t} (0.5 s): CLP desligado, IP errado ou fora da rede",
       1},
      {{"--called-tsap", "0101"}, {{"model", "S7-300"}}, rack_slot, 0},
      {{"--called-tsap", "0101"},
       {{"model", "LOGO!"}},
       "o CLP {t} recusou a conexão (TSAP do CLP 20.00, do Orvantix 10.00): confira os TSAPs na "
       "conexão de servidor "
       "do LOGO!Soft (TSAP local = do CLP, remoto = do Orvantix) e se o acesso S7 está liberado",
       0},
      {{"--setup-error", "8104"},
       Json::object(),
       "o CLP {t} não aceitou a negociação da PDU: S7 Setup Communication: PDU negotiation "
       "rejected (error 0x8104)",
       0},
      {{"--close-after-setup"},
       Json::object(),
       "o CLP {t} fechou a conexão logo depois de conectar",
       0},
  };
  for (const auto& c : cases) {
    std::optional<S7Sim> sim;
    int port = 0;
    if (c.sim.empty()) {
      port = unused_port();
    } else {
      sim.emplace(c.sim);
      port = sim->port;
    }
    SCOPED_TRACE(c.want);
    S7Driver d(device_on(port, c.extra));
    co_await d.start();
    const Json g = d.diagnostics();
    const std::string t = fmt::format("127.0.0.1:{}", port);
    EXPECT_EQ(g["status"], "Sem comunicação");
    EXPECT_EQ(g["last_error"],
              fmt::format(fmt::runtime(c.want), fmt::arg("t", t), fmt::arg("p", port)));
    EXPECT_EQ(g["timeouts"], c.timeouts);
    EXPECT_EQ(g["errors"], 1);
  }
}

CO_TEST(S7Driver, TheReconnectionDelaySpacesAttempts) {
  const int port = unused_port();
  S7Driver d(device_on(port, {{"reconnect_delay", 5}}));
  double clock = 100.0;
  d.set_clock([&clock] { return clock; });
  co_await d.start();
  const Json first = d.diagnostics();
  EXPECT_EQ(first["requests"], 1);
  // The controller is up now, but the delay has not passed: no attempt,
  // the same text, nothing counted again.
  S7Sim sim({"--port", std::to_string(port), "--db", "1:8"});
  clock += 2;
  auto r = co_await d.read(tags_of({{"A", "DB1.DBW0"}}));
  EXPECT_EQ(r["A"].error, first["last_error"].get<std::string>());
  EXPECT_TRUE(sim.events_of("accept").empty());
  EXPECT_EQ(d.diagnostics()["requests"], 1);
  clock += 3.5;
  r = co_await d.read(tags_of({{"A", "DB1.DBW0"}}));
  EXPECT_EQ(r["A"].quality, Quality::GOOD);
  EXPECT_EQ(d.status(), DriverStatus::CONNECTED);
}

CO_TEST(S7Driver, ReadsPackManyVariablesIntoOneJob) {
  S7Sim sim({"--db", "1:64", "--set", "DB1@4=012c", "--set", "DB1@8=4144cccd", "--set",
             "DB1@20=1403616263", "--m", "32", "--set", "M@10=fffe"});
  S7Driver d(device_on(sim.port));
  co_await d.start();
  auto r = co_await d.read(tags_of({{"A", "DB1.DBW4"},
                                    {"B", "DB1.DBD8"},
                                    {"C", "DB1.STRING20.20"},
                                    {"D", "DB1.DBX4.3"},
                                    {"E", "MW10:Int"},
                                    {"F", "DB1.DBX5.5"}}));
  const std::pair<const char*, Value> want[] = {{"A", std::int64_t{300}},  {"B", 12.3},
                                                {"C", std::string("abc")}, {"D", false},
                                                {"E", std::int64_t{-2}},   {"F", true}};
  for (const auto& [path, v] : want) {
    SCOPED_TRACE(path);
    EXPECT_EQ(r[path].quality, Quality::GOOD);
    EXPECT_EQ(r[path].value, v);
    EXPECT_EQ(r[path].timestamp, r["A"].timestamp);
  }
  EXPECT_EQ(sim.events_of("readvar"), std::vector<std::string>{"readvar n=2 DB1@4+38 M@10+2"});
}

CO_TEST(S7Driver, RefusedItemsTurnOnlyTheirVariablesBad) {
  S7Sim sim({"--db", "1:16"});
  S7Driver d(device_on(sim.port, {{"model", "S7-1200"}, {"max_gap", 0}}));
  co_await d.start();
  auto r = co_await d.read(tags_of({{"P", "DB1.DBW0"}, {"R", "DB1.DBW16"}, {"X", "DB5.DBD0"}}));
  EXPECT_EQ(r["P"].quality, Quality::GOOD);
  EXPECT_EQ(
      r["R"].error,
      "DB1.DBW16: endereço fora da área (o DB ou a área é menor que o endereço) – S7-1200/1500: "
      "confira se o DB está sem 'Acesso otimizado ao bloco' (propriedades do DB › Atributos)");
  EXPECT_EQ(r["X"].error,
            "DB5.DBD0: objeto não existe (DB inexistente no CLP) – confira o número do DB");
  EXPECT_TRUE(d.connected());
}

CO_TEST(S7Driver, ARefusedJobKeepsTheConnection) {
  const std::pair<const char*, const char*> cases[] = {
      {"S7-1500",
       "DB1.DBW4: a CPU recusou o pedido (0x8104): no TIA Portal, libere PUT/GET (Propriedades da "
       "CPU › Proteção e "
       "segurança › Mecanismos de conexão › Permitir acesso com comunicação PUT/GET) e carregue a "
       "configuração na CPU"},
      {"S7-300", "DB1.DBW4: a CPU recusou o pedido (0x8104: serviço não disponível nesta CPU)"},
  };
  for (const auto& [model, msg] : cases) {
    S7Sim sim({"--db", "1:16", "--header-error", "8104"});
    S7Driver d(device_on(sim.port, {{"model", model}}));
    co_await d.start();
    auto r = co_await d.read(tags_of({{"A", "DB1.DBW4"}}));
    EXPECT_EQ(r["A"].error, msg);
    EXPECT_TRUE(d.connected());
    EXPECT_EQ(d.diagnostics()["errors"], 1);
  }
}

CO_TEST(S7Driver, SilenceAndGarbageDropTheConnection) {
  const std::tuple<const char*, std::string, int> cases[] = {
      {"--mute-vars", "o CLP não respondeu em 0.5 s (127.0.0.1:{})", 1},
      {"--malformed", "resposta inválida do CLP: ", 0},
  };
  for (const auto& [flag, want, timeouts] : cases) {
    S7Sim sim({"--db", "1:16", flag});
    S7Driver d(device_on(sim.port));
    co_await d.start();
    auto r = co_await d.read(tags_of({{"A", "DB1.DBW4"}, {"B", "DB1.DBW8"}}));
    const std::string expected = fmt::format(fmt::runtime(want), sim.port);
    for (const char* p : {"A", "B"}) {
      CO_ASSERT_TRUE(r[p].error.has_value());
      EXPECT_TRUE(r[p].error->starts_with(expected)) << *r[p].error;
    }
    EXPECT_EQ(d.status(), DriverStatus::DISCONNECTED);
    EXPECT_EQ(d.diagnostics()["timeouts"], timeouts);
  }
}

CO_TEST(S7Driver, LongStringsAreReadInPiecesOfThePdu) {
  std::string text =
      "fe"
      "fe";
  for (int i = 0; i < 254; ++i) text += "61";
  S7Sim sim({"--pdu-max", "240", "--db", "1:300", "--set", "DB1@0=" + text});
  S7Driver d(device_on(sim.port));
  co_await d.start();
  auto r = co_await d.read(tags_of({{"S", "DB1.STRING0.254"}}));
  EXPECT_EQ(r["S"].value, Value(std::string(254, 'a')));
  EXPECT_EQ(sim.events_of("readvar"),
            (std::vector<std::string>{"readvar n=1 DB1@0+222", "readvar n=1 DB1@222+34"}));
  EXPECT_TRUE(sim.events_of("overpdu").empty());
}

CO_TEST(S7Driver, Writes) {
  S7Sim sim({"--db", "1:32", "--set", "DB1@10=14", "--set", "DB1@20=0a"});
  S7Driver d(device_on(sim.port));
  co_await d.start();
  auto tag = [](const char* a, const char* type) {
    return std::make_shared<const S7Tag>(S7Tag::build("V", a, type ? Json(type) : Json()));
  };
  co_await d.write(tag("DB1.DBX4.3", nullptr), true);
  co_await d.write(tag("DB1.DBW4", "Int"), std::int64_t{300});
  co_await d.write(tag("DB1.STRING10.20", nullptr), std::string("abc"));
  EXPECT_EQ(sim.events_of("writevar"),
            (std::vector<std::string>{"writevar bit DB1@35 01", "writevar byte DB1@4 012c",
                                      "writevar byte DB1@11 03616263"}));
  const std::pair<std::function<asio::awaitable<void>()>, std::string> refused[] = {
      {[&]() { return d.write(tag("DB1.DBB0", "Byte"), std::int64_t{300}); },
       "300 fora da faixa do Byte (0 a 255)"},
      {[&]() { return d.write(tag("DB1.STRING20.20", nullptr), std::string(12, 'x')); },
       "texto com 12 caracteres: a String no CLP (DB1.STRING20.20) aceita até 10"},
      {[&]() { return d.write(tag("DB9.DBW0", "Int"), std::int64_t{1}); },
       "V: DB9.DBW0: objeto não existe (DB inexistente no CLP) – confira o número do DB"},
  };
  const auto before = sim.events_of("writevar").size();
  for (const auto& [op, msg] : refused) {
    std::string got = "<accepted>";
    try {
      co_await op();
    } catch (const DriverError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, msg);
  }
  // Only the refused DB reached the controller; the other two were refused here.
  EXPECT_EQ(sim.events_of("writevar").size(), before + 1);
  EXPECT_EQ(d.diagnostics()["last_error"],
            "escrita DB9.DBW0: objeto não existe (DB inexistente no CLP) – confira o número do DB");
  EXPECT_TRUE(d.connected());
}

CO_TEST(S7Driver, DisabledAndStoppedDevicesAnswerWithoutTraffic) {
  S7Sim sim({"--db", "1:8"});
  S7Driver off(device_on(sim.port, {{"enabled", false}}));
  co_await off.start();
  EXPECT_EQ(off.status(), DriverStatus::DISABLED);
  auto r = co_await off.read(tags_of({{"A", "DB1.DBW0"}}));
  EXPECT_EQ(r["A"].error, "Dispositivo desabilitado");
  S7Driver stopped(device_on(sim.port));
  r = co_await stopped.read(tags_of({{"A", "DB1.DBW0"}}));
  EXPECT_EQ(r["A"].error, "Driver parado");
  EXPECT_TRUE(sim.events_of("accept").empty());
  EXPECT_EQ(off.diagnostics()["requests"], 0);
}

}  // namespace
}  // namespace ox::drivers::s7

namespace ox::drivers::s7 {
namespace {

// The driver with the link cut after K bytes sent by the controller, for
// every K until start, read and write all go through: reads answer every
// variable (Bad with a reason when cut), writes fail with DriverError, the
// driver ends disconnected, and nothing hangs or stays open.
asio::awaitable<void> cut_driver_at_every_byte() {
  {
    asio::ip::tcp::socket first(co_await asio::this_coro::executor);
    first.open(asio::ip::tcp::v4());
  }
  const std::size_t fds_before = test::s7::open_fds();
  bool succeeded = false;
  for (int k = 0; !succeeded && k < 2000; ++k) {
    SCOPED_TRACE(k);
    S7Sim sim({"--db", "1:16", "--cut-out", std::to_string(k)});
    S7Driver d(device_on(sim.port, {{"reconnect_delay", 0}}));
    co_await d.start();
    auto r = co_await d.read(tags_of({{"A", "DB1.DBW0"}, {"B", "DB1.DBD4"}}));
    CO_ASSERT_EQ(r.size(), 2u);
    bool wrote = true;
    try {
      co_await d.write(std::make_shared<const S7Tag>(S7Tag::build("W", "DB1.DBW8", Json("Int"))),
                       std::int64_t{7});
    } catch (const DriverError&) {
      wrote = false;
    }
    const bool read_ok = r["A"].quality == Quality::GOOD && r["B"].quality == Quality::GOOD;
    succeeded = read_ok && wrote && d.connected();
    if (!read_ok) {
      for (const char* p : {"A", "B"})
        if (r[p].quality != Quality::GOOD)
          EXPECT_TRUE(r[p].error.has_value() && !r[p].error->empty());
    }
    co_await d.stop();
  }
  EXPECT_TRUE(succeeded);
  EXPECT_EQ(test::s7::open_fds(), fds_before);
}

TEST(S7Driver, FaultInjectionCutsAtEveryByte) {
  test::run_co_test(cut_driver_at_every_byte(), std::chrono::seconds(300));
}

}  // namespace
}  // namespace ox::drivers::s7

namespace ox::drivers::s7 {
namespace {

CO_TEST(S7Driver, RefusedWriteJobsSayWhy) {
  const std::tuple<const char*, const char*, std::string> cases[] = {
      {"8404", "S7-1200", "V: DB1.DBW4: a CPU recusou a escrita (0x8404)"},
      {"8104", "S7-1500",
       "V: DB1.DBW4: a CPU recusou o pedido (0x8104): " + std::string(PUT_GET_HINT)},
      {"8500", "S7-300", "V: DB1.DBW4: a CPU recusou o pedido (0x8500: PDU maior que a negociada)"},
  };
  for (const auto& [code, model, msg] : cases) {
    S7Sim sim({"--db", "1:16", "--header-error", code});
    S7Driver d(device_on(sim.port, {{"model", model}}));
    co_await d.start();
    std::string got = "<accepted>";
    try {
      co_await d.write(std::make_shared<const S7Tag>(S7Tag::build("V", "DB1.DBW4", Json("Int"))),
                       std::int64_t{1});
    } catch (const DriverError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, msg);
    EXPECT_TRUE(d.connected());
  }
}

// The scan gives up on a slow read; the write that follows gets its own
// answer, not the late answer to the read.
CO_TEST(S7Driver, AnAbandonedReadLeavesTheConnectionInStep) {
  S7Sim sim({"--db", "1:16", "--set", "DB1@0=1111", "--delay-ms", "300"});
  S7Driver d(device_on(sim.port, {{"timeout", 2}}));
  co_await d.start();
  bool gave_up = false;
  try {
    co_await with_timeout(d.read(tags_of({{"A", "DB1.DBW0"}})), std::chrono::milliseconds(50));
  } catch (const TimeoutError&) {
    gave_up = true;
  }
  EXPECT_TRUE(gave_up);
  co_await d.write(std::make_shared<const S7Tag>(S7Tag::build("W", "DB1.DBW4", Json("Int"))),
                   std::int64_t{4660});
  auto r = co_await d.read(tags_of({{"A", "DB1.DBW0"}, {"W", "DB1.DBW4:Int"}}));
  EXPECT_EQ(r["A"].value, Value(std::int64_t{0x1111}));
  EXPECT_EQ(r["W"].value, Value(std::int64_t{4660}));
  EXPECT_TRUE(d.connected());
  EXPECT_EQ(d.diagnostics()["errors"], 0);
}

}  // namespace
}  // namespace ox::drivers::s7
