#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvantix/app/middleware.hpp"
#include "orvantix/app/server_app.hpp"
#include "orvantix/async/blocking.hpp"
#include "orvantix/async/sync.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/gzip.hpp"
#include "orvantix/https/manager.hpp"
#include "orvantix/perf/perf.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using ox::app::RedundancyView;

struct GuardCase {
  const char* role;
  bool active;
  const char* method;
  const char* path;
  const char* code;  // nullptr: passes
};

TEST(RedundancyGuard, DecidesByRoleStateMethodAndPath) {
  const GuardCase cases[] = {
      {"off", false, "POST", "/api/tags/write", nullptr},
      {"principal", true, "POST", "/api/tags/write", nullptr},
      {"principal", false, "GET", "/api/tags/write", nullptr},
      {"principal", false, "POST", "/api/tags/write", "standby"},
      {"principal", false, "POST", "/api/tags/write-many", "standby"},
      {"principal", false, "POST", "/api/alarms/ack", "standby"},
      {"principal", false, "PUT", "/api/devices/plc1", nullptr},
      {"principal", false, "POST", "/api/devices/plc1/x/write", nullptr},
      {"principal", false, "POST", "/api/notesx", "standby"},
      {"principal", false, "POST", "/api/projects/p1/run-query", "standby"},
      {"principal", false, "POST", "/api/projects/p1/run-query/folder/q1", "standby"},
      {"principal", false, "POST", "/api/projects//run-query", nullptr},
      {"principal", false, "POST", "/view/x", nullptr},
      {"reserva", true, "POST", "/api/alarms/ack", nullptr},
      {"reserva", true, "POST", "/api/devices/plc1/write", nullptr},
      {"reserva", true, "POST", "/api/scripts/s1/run", nullptr},
      {"reserva", true, "PUT", "/api/devices/plc1", "redundancy_reserve"},
      {"reserva", true, "POST", "/api/devices/plc1/x/write", "redundancy_reserve"},
      {"reserva", true, "POST", "/api/auth/change-password", "redundancy_reserve"},
      {"reserva", false, "POST", "/api/devices/plc1/write", "standby"},
      {"reserva", false, "POST", "/api/auth/login", nullptr},
      {"reserva", false, "POST", "/api/tags/read", nullptr},
      {"reserva", false, "POST", "/api/vantlinkx", nullptr},
      {"reserva", false, "OPTIONS", "/api/devices/plc1", nullptr},
  };
  for (const auto& c : cases) {
    RedundancyView v{c.role, c.active, "B", ""};
    auto refusal = ox::app::redundancy_refusal(v, c.method, c.path);
    SCOPED_TRACE(std::string(c.role) + " " + c.method + " " + c.path);
    if (c.code == nullptr) {
      EXPECT_FALSE(refusal.has_value());
      continue;
    }
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->status(), 409);
    ox::test::HttpResponse answer{0, {}, refusal->body()};
    EXPECT_EQ(answer.json()["detail"]["code"], c.code);
  }
}

TEST(RedundancyGuard, NamesThePartnerInItsMessages) {
  auto message = [](RedundancyView v, const char* path) {
    auto r = ox::app::redundancy_refusal(v, "POST", path);
    ox::test::HttpResponse answer{0, {}, r->body()};
    return answer.json()["detail"]["message"].get<std::string>();
  };
  EXPECT_EQ(message({"principal", false, "", ""}, "/api/tags/write"),
            "Este Server está em espera (redundância): use o Server ativo (o outro Server).");
  EXPECT_EQ(message({"principal", false, "Sala B", ""}, "/api/tags/write"),
            "Este Server está em espera (redundância): use o Server ativo (Sala B).");
  EXPECT_EQ(message({"reserva", true, "", ""}, "/api/devices/x"),
            "Este é o Server reserva: altere a configuração no principal (principal); ela é copiada para cá sozinha.");
  EXPECT_EQ(message({"reserva", true, "Peer", "Central"}, "/api/devices/x"),
            "Este é o Server reserva: altere a configuração no principal (Central); ela é copiada para cá sozinha.");
  EXPECT_EQ(message({"reserva", true, "Peer", ""}, "/api/devices/x"),
            "Este é o Server reserva: altere a configuração no principal (Peer); ela é copiada para cá sozinha.");
}

TEST(SetupRedirect, SendsOnlyPageReadsToTheLogin) {
  struct Case {
    const char* method;
    const char* path;
    bool redirects;
  } cases[] = {{"GET", "/", true},           {"GET", "/studio", true},
               {"GET", "/studio/", true},    {"GET", "/view/Linha 1", true},
               {"GET", "/viewer", false},    {"GET", "/login", false},
               {"GET", "/studio-files/studio.js", false}, {"GET", "/shared/x.css", false},
               {"GET", "/api/status", false}, {"HEAD", "/", false},
               {"POST", "/", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ox::app::setup_redirects(c.method, c.path), c.redirects) << c.method << " " << c.path;
  }
  EXPECT_EQ(ox::app::setup_location("/", ""), "/login?next=/");
  EXPECT_EQ(ox::app::setup_location("/view/Linha 1", "x=1"), "/login?next=/view/Linha%201%3Fx%3D1");
  EXPECT_EQ(ox::app::setup_location("/view/ação", ""), "/login?next=/view/a%C3%A7%C3%A3o");
}

TEST(HttpsGuard, PasswordRoutesAndAddresses) {
  for (const char* p : {"/api/auth/login", "/api/auth/setup", "/api/auth/authorize", "/api/auth/change-password",
                        "/api/projects/p1/auto-login"}) {
    EXPECT_TRUE(ox::app::is_password_route(p)) << p;
  }
  for (const char* p : {"/api/auth/login/x", "/api/projects/p1/x/auto-login", "/api/projects//auto-login",
                        "/api/auth/me"}) {
    EXPECT_FALSE(ox::app::is_password_route(p)) << p;
  }
  using ox::https::HttpsManager;
  EXPECT_TRUE(HttpsManager::is_internal("127.0.0.1", "127.0.0.1:8080"));
  EXPECT_TRUE(HttpsManager::is_internal("::1", "[::1]:8080"));
  EXPECT_FALSE(HttpsManager::is_internal("127.0.0.1", "localhost:8080"));
  EXPECT_FALSE(HttpsManager::is_internal("127.0.0.2", "127.0.0.1"));
  EXPECT_FALSE(HttpsManager::is_internal(std::nullopt, "127.0.0.1"));
  EXPECT_FALSE(HttpsManager::is_internal("127.0.0.1", std::nullopt));

  ox::test::TempDir dir;
  HttpsManager https(dir.path());
  https.running()["port"] = 8443;
  EXPECT_EQ(https.redirect_url("192.168.0.10:8080", "/view?p=1"), "https://192.168.0.10:8443/view?p=1");
  EXPECT_EQ(https.redirect_url("", "/"), "https://localhost:8443/");
  EXPECT_EQ(https.redirect_url("[fe80::1]:8080", "/"), "https://[fe80::1]:8443/");
  https.running()["port"] = 443;
  EXPECT_EQ(https.redirect_url("plant.local", "/x"), "https://plant.local/x");
}

TEST(PerfLabel, LabelsByReferringPage) {
  struct Case {
    std::optional<std::string_view> referer;
    const char* client;
    const char* label;
  } cases[] = {
      {std::nullopt, "10.0.0.7", "api"},
      {"http://h:8090/studio/p1", "192.168.0.5", "studio/192.168.0.5|*"},
      {"http://h/view?project=x", "", "view/?|*"},
      {"http://h:8090/viewer", "10.0.0.7", "view/10.0.0.7|*"},
      {"http://h:8090/login", "10.0.0.7", "server_page"},
      {"http://h:8090", "10.0.0.7", "server_page"},
      {"studio/x", "10.0.0.7", "server_page"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ox::app::request_label(c.referer, c.client), c.label) << c.referer.value_or("(none)");
  }
  EXPECT_EQ(ox::perf::session_key("view", "a/b|c", "u|1"), "view/a_b_c|u_1");
  EXPECT_EQ(ox::perf::session_key("view", std::string(70, 'x'), ""), "view/" + std::string(60, 'x') + "|");
}

// Two requests in flight at once on the one loop thread: the first reads its
// label again after the second has begun and while it still waits, the
// second after the first has ended.
TEST(PerfLabel, EachRequestKeepsItsLabelWhileOthersRunInBetween) {
  auto app = std::make_shared<ox::http::Application>();
  int arrived = 0;
  ox::AsyncEvent both;
  ox::AsyncEvent first_read;
  app->router().get("/label", [&](ox::http::Request&) -> ox::asio::awaitable<ox::http::Response> {
    const std::string first = ox::perf::current_label();
    const bool second = ++arrived == 2;
    if (second) {
      both.set();
      co_await first_read.wait();
    } else {
      co_await both.wait();
    }
    const std::string after = ox::perf::current_label();
    if (!second) first_read.set();
    co_await ox::sleep_for(std::chrono::milliseconds(1));
    co_return ox::http::Response::json(ox::Json{{"first", first}, {"after_wait", after}});
  });
  ox::app::add_perf_label(*app);
  ox::test::ServedApp served(app);
  const std::pair<const char*, const char*> callers[] = {{"http://h/view/p1", "view/127.0.0.1|*"},
                                                         {"http://h/studio/p1", "studio/127.0.0.1|*"}};
  ox::Json answers[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      ox::test::HttpClient client("127.0.0.1", served.port());
      answers[i] = client.get("/label", {{"Referer", callers[i].first}}).json();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(answers[i], (ox::Json{{"first", callers[i].second}, {"after_wait", callers[i].second}})) << i;
  }
  // The loop thread keeps no request's label once the requests are done.
  std::string left = "?";
  served.call([&] { left = ox::perf::current_label(); });
  EXPECT_EQ(left, "");
}

TEST(StudioPage, StampsTheClientFilesWithTheirWholeSeconds) {
  ox::test::TempDir dir;
  auto write = [&](const char* name, const std::string& text) { std::ofstream(dir.path() / name) << text; };
  write("index.html",
        "<link href=\"/studio-files/studio.css\"><script src=\"/studio-files/studio.js\"></script>"
        "<script src=\"/studio-files/studio.js\"></script><a href='/studio-files/studio.js'>"
        "<img src=\"/studio-files/studio.js?x=1\">");
  write("studio.css", "");
  write("studio.js", "");
  struct timespec times[2] = {{1700000000, 900000000}, {1700000000, 900000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir.path() / "studio.js").c_str(), times, 0), 0);
  times[0].tv_sec = times[1].tv_sec = 1600000000;
  ASSERT_EQ(utimensat(AT_FDCWD, (dir.path() / "studio.css").c_str(), times, 0), 0);
  EXPECT_EQ(ox::app::studio_index(dir.path()),
            "<link href=\"/studio-files/studio.css?v=1600000000\"><script src=\"/studio-files/studio.js?v=1700000000\">"
            "</script><script src=\"/studio-files/studio.js?v=1700000000\"></script><a href='/studio-files/studio.js'>"
            "<img src=\"/studio-files/studio.js?x=1\">");
  std::filesystem::remove(dir.path() / "studio.js");
  EXPECT_ANY_THROW(ox::app::studio_index(dir.path()));
}

// The compression layer in a served application: the size rule, the content
// type rule and the headers a client receives.
TEST(BigJsonGzip, CompressesOnlyLargeSingleJsonBodies) {
  ox::WorkerPool pool("gzip-test", 1);
  auto app = std::make_shared<ox::http::Application>();
  auto json_of = [](std::size_t size) {
    // ["xxxx..."] of exactly `size` bytes.
    return "[\"" + std::string(size - 4, 'x') + "\"]";
  };
  app->router().get("/json/{n:int}", [&](ox::http::Request& req) -> ox::asio::awaitable<ox::http::Response> {
    auto res = ox::http::Response::json_text(json_of(std::stoul(req.param("n"))));
    res.set_header("vary", "Origin");
    co_return res;
  });
  app->router().get("/html", [&](ox::http::Request&) -> ox::asio::awaitable<ox::http::Response> {
    co_return ox::http::Response::html(std::string(300000, 'x'));
  });
  app->router().get("/encoded", [&](ox::http::Request&) -> ox::asio::awaitable<ox::http::Response> {
    auto res = ox::http::Response::json_text(json_of(300000));
    res.set_header("content-encoding", "identity");
    co_return res;
  });
  app->router().get("/stream", [&](ox::http::Request&) -> ox::asio::awaitable<ox::http::Response> {
    auto left = std::make_shared<int>(2);
    co_return ox::http::Response::stream(
        [left]() -> ox::asio::awaitable<std::optional<std::string>> {
          if ((*left)-- == 0) co_return std::nullopt;
          co_return std::string(200000, ' ');
        },
        "application/json");
  });
  ox::app::add_big_json_gzip(*app, pool);
  ox::test::ServedApp served(app);
  ox::test::HttpClient client("127.0.0.1", served.port());
  const ox::test::HeaderList gzip = {{"Accept-Encoding", "deflate, gzip;q=0"}};

  auto big = client.get("/json/262144", gzip);
  EXPECT_EQ(big.header("content-encoding"), "gzip");
  EXPECT_EQ(big.header("content-length"), std::to_string(big.body.size()));
  EXPECT_EQ(big.header("content-type"), "application/json");
  EXPECT_TRUE(big.has_header("vary"));
  EXPECT_EQ(ox::http::gzip_decompress(big.body, 1 << 20), json_of(262144));

  struct Case {
    const char* target;
    ox::test::HeaderList headers;
  } plain[] = {{"/json/262143", gzip},
               {"/json/300000", {}},
               {"/json/300000", {{"Accept-Encoding", "deflate, br"}}},
               {"/json/300000", {{"Accept-Encoding", "GZIP"}}},
               {"/html", gzip},
               {"/encoded", gzip},
               {"/stream", gzip}};
  for (const auto& c : plain) {
    auto r = client.get(c.target, c.headers);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_NE(r.header("content-encoding"), "gzip") << c.target;
  }
}

}  // namespace
