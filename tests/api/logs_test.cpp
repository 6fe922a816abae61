// The /api/logs routes over loopback: parameters into store calls, refusals
// into the error body, permissions through the application's check.
#include "orvantix/api/logs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "orvantix/async/blocking.hpp"
#include "orvantix/base/error.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/errors.hpp"
#include "orvantix/logging/logstore.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::api {
namespace {

using log::logstore::LogDbHandler;
using log::logstore::LogStore;
using log::logstore::QueuedRow;
using Json = nlohmann::ordered_json;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(LogsApiHelpers, ListsKeepPiecesAsWritten) {
  using V = std::vector<std::string>;
  EXPECT_EQ(logs_list(std::nullopt), std::nullopt);
  EXPECT_EQ(logs_list(""), V{});
  EXPECT_EQ(logs_list(" , ,"), V{});
  EXPECT_EQ(logs_list("ERROR,,WARNING"), (V{"ERROR", "WARNING"}));
  EXPECT_EQ(logs_list("ERROR, WARNING"), (V{"ERROR", " WARNING"}));
}

TEST(LogsApiHelpers, RangeFromPeriodOrSeconds) {
  LogRange r = logs_range(std::string("1h"), 1.0, 2.0, 10000.25);
  EXPECT_EQ(r.start, 6400250);
  EXPECT_EQ(r.end, std::nullopt);
  r = logs_range(std::string(""), 100.5, 100.5, 0);
  EXPECT_EQ(r.start, 100500);
  EXPECT_EQ(r.end, 100500);
  r = logs_range(std::nullopt, 100.0009, std::nullopt, 0);
  EXPECT_EQ(r.start, 100000);
  EXPECT_EQ(r.end, std::nullopt);

  try {
    logs_range(std::string("1H"), std::nullopt, std::nullopt, 0);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "bad_value");
    EXPECT_EQ(e.message(), "período inválido: 1H");
  }
  try {
    logs_range(std::nullopt, 100.0, 99.999, 0);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "a data final é anterior à inicial");
  }
  // Milliseconds that do not fit 64 bits are refused, never cast.
  EXPECT_THROW(logs_range(std::nullopt, 1e300, std::nullopt, 0), http::ValidationError);
  EXPECT_THROW(logs_range(std::nullopt, std::nullopt, -1e17, 0), http::ValidationError);
}

// An application with the logs routes, a store of its own and a permission
// check that reads the granted permissions from a test header.
class LogsApiTest : public testing::Test {
 protected:
  void SetUp() override {
    LogStoreOptions o;
    o.handler = &handler;
    store = std::make_unique<LogStore>(dir / "data/logs", dir / "data/logs.json", o);
    auto app = std::make_shared<http::Application>();
    app->set_permission_check([](http::Request& req, const std::string& perm) -> asio::awaitable<void> {
      auto granted = req.header("x-test-perms");
      if (!granted) throw Error("unauthenticated", "faça login para continuar", 401);
      auto perms = logs_list(std::string(*granted)).value();
      for (const auto& p : perms) {
        if (p == perm) co_return;
      }
      throw Error("forbidden", "seu perfil não tem permissão para esta ação");
    });
    app->router().include(logs_router([this] { return with_store ? store.get() : nullptr; }, pool));
    served = std::make_unique<test::ServedApp>(app);
    client = std::make_unique<test::HttpClient>("127.0.0.1", served->port());
  }
  void TearDown() override {
    client.reset();
    served.reset();
  }

  test::HttpResponse call(const char* method, const std::string& target, std::string body = {},
                          const char* perms = "logs,admin") {
    test::HeaderList headers;
    if (perms) headers.emplace_back("x-test-perms", perms);
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    return client->request(method, target, std::move(body), headers);
  }

  using LogStoreOptions = log::logstore::LogStoreOptions;
  test::TempDir dir;
  LogDbHandler handler;
  std::unique_ptr<LogStore> store;
  bool with_store = true;
  WorkerPool pool{"logsapi", 2};
  std::unique_ptr<test::ServedApp> served;
  std::unique_ptr<test::HttpClient> client;
};

TEST_F(LogsApiTest, QueryAnswersTheStoreResult) {
  store->write({QueuedRow{1717164187042, 20, "orvantix.tags", "primeiro", ""},
                QueuedRow{1717164188000, 40, "orvantix.drivers.s7", "segundo", ""}});
  auto r = call("GET", "/api/logs/query?limit=1&counts=false");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            R"({"more":true,"records":[{"id":2,"time":1717164188.0,"level":"ERROR","logger":"orvantix.drivers.s7","group":"devices.s7","message":"segundo"}],"last_id":2})");
  r = call("GET", "/api/logs/query");
  ASSERT_EQ(r.status, 200);
  Json j = r.json();
  EXPECT_EQ(j["records"].size(), 2u);
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["groups"].dump(), R"({"tags":1,"devices.s7":1})");
}

TEST_F(LogsApiTest, QueryParametersBecomeFilters) {
  std::int64_t now = now_ms();
  store->write({QueuedRow{100499, 40, "orvantix", "antes", ""}, QueuedRow{100500, 40, "orvantix", "no limite", ""},
                QueuedRow{now - 2 * 3600 * 1000, 30, "orvantix", "duas horas", ""},
                QueuedRow{now - 1800 * 1000, 20, "orvantix", "meia hora", ""}});
  auto messages = [&](const std::string& query) {
    auto r = call("GET", "/api/logs/query?" + query);
    EXPECT_EQ(r.status, 200) << query << " " << r.body;
    std::vector<std::string> out;
    Json j = r.json();
    for (const auto& rec : j["records"]) out.push_back(rec["message"]);
    return out;
  };
  using testing::ElementsAre;
  EXPECT_THAT(messages("start=100.5&end=100.5"), ElementsAre("no limite"));
  EXPECT_THAT(messages("period=&start=100.5&end=100.5"), ElementsAre("no limite"));
  // A period wins over start and end, and has no end bound.
  EXPECT_THAT(messages("period=1h&start=0&end=1"), ElementsAre("meia hora"));
  EXPECT_THAT(messages("levels=ERROR,,WARNING"), ElementsAre("duas horas", "no limite", "antes"));
  EXPECT_THAT(messages("levels=ERROR,%20WARNING"), ElementsAre("no limite", "antes"));
  EXPECT_THAT(messages("levels="), ElementsAre());
  EXPECT_THAT(messages("groups=server&search=LIMITE"), ElementsAre("no limite"));
  EXPECT_THAT(messages("before_id=0&after_id=2&limit=1"), ElementsAre("meia hora"));
}

TEST_F(LogsApiTest, BadParametersAreRefused) {
  struct Case {
    std::string query;
    int status;
    const char* message;  // for 400
  };
  const Case cases[] = {
      {"period=1H", 400, "período inválido: 1H"},
      {"period=2h", 400, "período inválido: 2h"},
      {"start=100&end=99.999", 400, "a data final é anterior à inicial"},
      {"start=100&end=100", 200, nullptr},
      {"start=nan", 422, nullptr},
      {"end=inf", 422, nullptr},
      {"start=1e300", 422, nullptr},
      {"limit=muitos", 422, nullptr},
      {"counts=talvez", 422, nullptr},
      {"counts=no", 200, nullptr},
      {"search=" + std::string(1000, 'a'), 200, nullptr},
      {"search=" + std::string(1001, 'a'), 400, "texto de busca longo demais (no máximo 1000 caracteres)"},
  };
  for (const auto& c : cases) {
    auto r = call("GET", std::string("/api/logs/query?") + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(r.json().dump(),
                Json({{"detail", {{"code", "bad_value"}, {"message", c.message}}}}).dump());
    }
  }
}

TEST_F(LogsApiTest, GroupsStatsAndSettings) {
  auto r = call("GET", "/api/logs/groups");
  ASSERT_EQ(r.status, 200);
  Json groups = r.json();
  ASSERT_EQ(groups.size(), 16u);
  EXPECT_EQ(groups[0].dump(), R"({"key":"server","name":"Server","children":[]})");
  EXPECT_EQ(groups[2]["children"][0].dump(), R"({"key":"devices.modbus","name":"Modbus"})");

  r = call("GET", "/api/logs/stats");
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> keys;
  Json stats = r.json();
  for (auto& [k, v] : stats.items()) keys.push_back(k);
  EXPECT_THAT(keys, testing::ElementsAre("days", "max_mb", "bytes", "count", "first", "days_stored", "today",
                                         "errors_today", "file", "dropped", "level", "external", "lost"));

  r = call("GET", "/api/logs/settings");
  EXPECT_EQ(r.body, R"({"days":30,"max_mb":300,"external":{"enabled":false,"connection":"","table":"ox_logs","days":365}})");
  r = call("PUT", "/api/logs/settings", R"({"days": 12, "extra": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["days"], 12);
  EXPECT_EQ(call("GET", "/api/logs/settings").json()["days"], 12);
  EXPECT_TRUE(std::filesystem::exists(dir / "data/logs.json"));
  r = call("PUT", "/api/logs/settings", "{}");
  EXPECT_EQ(r.body, R"({"days":30,"max_mb":300,"external":{"enabled":false,"connection":"","table":"ox_logs","days":365}})");
}

TEST_F(LogsApiTest, RefusedSettingsKeepTheSavedOnes) {
  call("PUT", "/api/logs/settings", R"({"days": 12})");
  auto r = call("PUT", "/api/logs/settings", R"({"external": {"enabled": true}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"detail":{"code":"bad_value","message":"escolha a conexão do banco externo"}})");
  r = call("PUT", "/api/logs/settings", R"({"days": "abc"})");
  EXPECT_EQ(r.status, 422);
  r = call("PUT", "/api/logs/settings", R"({"external": "sim"})");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(call("GET", "/api/logs/settings").json()["days"], 12);
}

TEST_F(LogsApiTest, DeleteClearsTheStore) {
  EXPECT_EQ(call("DELETE", "/api/logs").body, R"({"removed":0})");
  store->write({QueuedRow{1, 20, "orvantix", "a", ""}, QueuedRow{2, 20, "orvantix", "b", ""}});
  EXPECT_EQ(call("DELETE", "/api/logs").body, R"({"removed":2})");
  EXPECT_EQ(call("GET", "/api/logs/query?counts=false").json()["records"].size(), 0u);
}

TEST_F(LogsApiTest, PermissionsPerRoute) {
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    int with_logs;  // status for a user holding "logs" only
  };
  const Case cases[] = {{"GET", "/api/logs/query", "", 200},      {"GET", "/api/logs/stats", "", 200},
                        {"GET", "/api/logs/groups", "", 200},     {"GET", "/api/logs/settings", "", 200},
                        {"PUT", "/api/logs/settings", "{}", 403}, {"DELETE", "/api/logs", "", 403}};
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.method, c.target, c.body, "logs").status, c.with_logs) << c.method << " " << c.target;
    EXPECT_EQ(call(c.method, c.target, c.body, nullptr).status, 401) << c.method << " " << c.target;
    EXPECT_EQ(call(c.method, c.target, c.body, "admin,logs").status, 200) << c.method << " " << c.target;
  }
}

TEST_F(LogsApiTest, WithoutAStoreEveryRouteIsUnavailable) {
  with_store = false;
  for (auto [method, target, body] : {std::tuple{"GET", "/api/logs/query", ""}, {"GET", "/api/logs/stats", ""},
                                      {"GET", "/api/logs/groups", ""},          {"GET", "/api/logs/settings", ""},
                                      {"PUT", "/api/logs/settings", "{}"},      {"DELETE", "/api/logs", ""}}) {
    auto r = call(method, target, body);
    EXPECT_EQ(r.status, 503) << method << " " << target;
    EXPECT_EQ(r.body, R"({"detail":{"code":"unavailable","message":"logs em banco indisponíveis"}})");
  }
}

}  // namespace
}  // namespace ox::api
