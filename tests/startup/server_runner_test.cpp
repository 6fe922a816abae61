// The main HTTP server with its HTTPS listener: the listener's modes, the
// fall-back to HTTP alone with its exact messages, failures after the start,
// the order and bound of the stop, stop signals, and the port test.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "orvantix/http/application.hpp"
#include "orvantix/http/websocket.hpp"
#include "orvantix/https/manager.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/startup/server_runner.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace ox::startup {
namespace {

constexpr const char* kDash = "\xE2\x80\x93";

// Records reaching the root logger while the test runs.
class Capture : public log::Handler {
 public:
  void emit(const log::Record& r) override { records_.push_back(r); }
  std::vector<log::Record> records() {
    std::lock_guard g(lock());
    return records_;
  }
  bool has(int level, const std::string& message) {
    for (const auto& r : records()) {
      if (r.level == level && r.message == message) return true;
    }
    return false;
  }

 private:
  std::vector<log::Record> records_;
};

class Runner : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_level_ = log::root().level();
    log::root().set_level(log::DEBUG);
    log::root().add_handler(capture_);
    thread_ = std::thread([this] {
      auto guard = asio::make_work_guard(ioc_);
      ioc_.run();
    });
    https_port_ = test::free_port();
    app_ = std::make_shared<http::Application>();
    app_->router().get("/hello", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response::json(Json{{"ok", true}, {"text", "olá"}});
    });
    app_->router().get("/slow", [this](http::Request& req) -> asio::awaitable<http::Response> {
      ++slow_started_;
      asio::steady_timer t(co_await asio::this_coro::executor,
                           std::chrono::milliseconds(req.query_int("ms", 5000)));
      co_await t.async_wait(asio::use_awaitable);
      co_return http::Response::text("slow");
    });
    app_->router().ws("/ws/echo", [](http::Request&, http::WebSocket& ws) -> asio::awaitable<void> {
      while (auto m = co_await ws.receive()) co_await ws.send_text("eco:" + m->data);
    });
    app_->set_lifespan(
        [this]() -> asio::awaitable<void> {
          events_.push_back("services started");
          if (fail_start_) throw std::runtime_error("serviço falhou");
          co_return;
        },
        [this]() -> asio::awaitable<void> {
          // What the services see when they stop: the HTTPS listener is closed.
          bool https_open = main_->extra && main_->extra->started();
          events_.push_back(https_open ? "services stopped, https open" : "services stopped, https closed");
          co_return;
        });
    cfg_ = Json{{"bind", "127.0.0.1"}, {"http_port", 8090}};
  }

  void TearDown() override {
    if (served_.valid()) {
      call([this] { main_->set_should_exit(true); });
      served_.wait();
    }
    ioc_.stop();
    thread_.join();
    log::root().remove_handler(capture_.get());
    log::root().set_level(previous_level_);
  }

  void call(std::function<void()> fn) {
    std::promise<void> p;
    auto f = p.get_future();
    asio::post(ioc_, [&] {
      fn();
      p.set_value();
    });
    f.get();
  }

  // Builds the manager and the main server and prepares the HTTPS listener.
  ExtraServer* prepare(const std::string& https_json) {
    if (!https_json.empty()) dir_.write("pki/https/https.json", https_json);
    https_ = std::make_unique<https::HttpsManager>(dir_ / "pki/https", [] { return std::string("Teste"); });
    http::ServerConfig config;
    config.app = app_;
    config.host = "127.0.0.1";
    config.port = 0;
    config.log_level = "warning";
    config.graceful_timeout = graceful_;
    main_ = std::make_unique<MainServer>(ioc_.get_executor(), config);
    main_->on_started = [this] { events_.push_back("on_started"); };
    return https_server(app_, *https_, cfg_, *main_, log::get("orvantix"));
  }

  // Runs the main server until it is listening (and the HTTPS task, if any,
  // has had its turn).
  void start() {
    auto done = std::make_shared<std::promise<void>>();
    served_ = done->get_future().share();
    asio::co_spawn(ioc_, main_->serve(), [done](std::exception_ptr ep) {
      if (ep) {
        done->set_exception(ep);
      } else {
        done->set_value();
      }
    });
    for (int i = 0; i < 500; ++i) {
      if (served_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
      bool ready = false;
      call([&] {
        ready = main_->should_exit() ||
                (main_->started() && (!main_->extra || main_->extra->started() ||
                                      (main_->extra_task().done() && main_->extra_task().name() == "https")));
      });
      if (ready) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "server did not start";
  }

  void stop() {
    call([this] { main_->set_should_exit(true); });
    served_.get();
    served_ = {};
  }

  std::vector<std::string> events() {
    std::vector<std::string> copy;
    call([&] { copy = events_; });
    return copy;
  }
  Json running() {
    Json copy;
    call([&] { copy = https_->running(); });
    return copy;
  }

  asio::io_context ioc_;
  std::thread thread_;
  test::TempDir dir_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  int previous_level_ = 0;
  int https_port_ = 0;
  std::shared_ptr<http::Application> app_;
  std::unique_ptr<https::HttpsManager> https_;
  std::unique_ptr<MainServer> main_;
  Json cfg_;
  std::vector<std::string> events_;  // loop thread
  bool fail_start_ = false;
  std::atomic<int> slow_started_{0};
  std::chrono::milliseconds graceful_{2000};
  std::shared_future<void> served_;
};

std::string both(int port, const char* cert = "orvantix") {
  return fmt::format(R"({{"mode": "both", "port": {}, "cert": "{}"}})", port, cert);
}

TEST_F(Runner, ModeHttpTouchesNothingButTheHttpPort) {
  EXPECT_EQ(prepare(""), nullptr);
  EXPECT_EQ(https_->http_port, 8090);
  EXPECT_EQ(json::dump_compact(https_->running()), R"({"mode":"http","port":null,"active":false,"error":""})");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pki/https/server.crt"));
  start();
  EXPECT_FALSE(main_->extra);
  EXPECT_EQ(test::http_request(main_->port(), "GET", "/hello").status, 200);
  EXPECT_FALSE(test::port_accepts(https_port_));
  stop();
  EXPECT_EQ(events(), (std::vector<std::string>{"services started", "on_started", "services stopped, https closed"}));
}

TEST_F(Runner, ModeBothServesTheSameAnswerOverHttpAndHttps) {
  ExtraServer* extra = prepare(both(https_port_));
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(https_->server, extra);
  Json info = https_->info();
  Json r = https_->running();
  Json expected = Json{{"mode", "both"}, {"port", https_port_}, {"active", true}, {"error", ""},
                       {"cert", "orvantix"}, {"thumbprint", info["thumbprint"]}};
  EXPECT_EQ(r, expected) << r;
  start();
  bool active = false;
  call([&] { active = https_->active(); });
  EXPECT_TRUE(active);

  auto plain = test::http_request(main_->port(), "GET", "/hello");
  auto secure = test::http_request(https_port_, "GET", "/hello", {}, {}, {true, std::chrono::milliseconds(5000)});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(secure.status, plain.status);
  EXPECT_EQ(secure.body, plain.body);
  {
    test::WsClient ws(https_port_, "/ws/echo", {}, {true, std::chrono::milliseconds(5000)});
    ws.send_text("tls");
    EXPECT_EQ(ws.receive()->data, "eco:tls");
  }
  // The HTTPS listener opened after the services and on_started.
  EXPECT_EQ(events(), (std::vector<std::string>{"services started", "on_started"}));

  stop();
  EXPECT_EQ(events().back(), "services stopped, https closed");
  EXPECT_FALSE(test::port_accepts(https_port_));
  EXPECT_FALSE(test::port_accepts(main_->port()));
}

TEST_F(Runner, BusyHttpsPortFallsBackToHttp) {
  asio::io_context other;
  asio::ip::tcp::acceptor holder(other, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(https_port_)});
  EXPECT_EQ(prepare(both(https_port_)), nullptr);
  std::string line = fmt::format("HTTPS: a porta {} já está em uso por outro programa {} o Server fica só no HTTP",
                                 https_port_, kDash);
  EXPECT_TRUE(capture_->has(log::ERROR, line)) << line;
  Json r = https_->running();
  EXPECT_EQ(r["mode"], "http");
  EXPECT_TRUE(r["port"].is_null());
  EXPECT_EQ(r["active"], false);
  EXPECT_EQ(r["error"], fmt::format("porta {} em uso por outro programa", https_port_));
  start();
  EXPECT_EQ(test::http_request(main_->port(), "GET", "/hello").status, 200);
}

TEST_F(Runner, StartConditionsAndCertificateFailures) {
  // The company certificate was never imported.
  EXPECT_EQ(prepare(both(https_port_, "company")), nullptr);
  EXPECT_TRUE(capture_->has(log::ERROR, std::string("HTTPS: certificado da empresa não carregado ") + kDash +
                                            " o Server fica só no HTTP"));
  EXPECT_EQ(https_->running()["error"], "certificado da empresa não carregado");

  // The certificate cannot be made: the HTTPS folder's place is a file.
  test::TempDir other;
  other.write("pki", "a file where the folder should be");
  https_ = std::make_unique<https::HttpsManager>(other / "pki/https");
  https_->settings.mode = "both";
  EXPECT_EQ(https_server(app_, *https_, cfg_, *main_, log::get("orvantix")), nullptr);
  Json r = https_->running();
  std::string error = r["error"];
  ASSERT_EQ(error.rfind("certificado: ", 0), 0u) << error;
  std::string text = error.substr(std::string("certificado: ").size());
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(capture_->has(log::ERROR, "HTTPS: não foi possível gerar o certificado (" + text +
                                            "): o Server fica só no HTTP"));
  EXPECT_EQ(r["mode"], "http");
  EXPECT_TRUE(r["port"].is_null());
}

TEST_F(Runner, ExtraServerFailingLaterIsRecordedAndHttpGoesOn) {
  ASSERT_NE(prepare(both(https_port_)), nullptr);
  // Another program takes the port between the check and the start.
  asio::io_context other;
  asio::ip::tcp::acceptor holder(other, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(https_port_)});
  start();
  Json r;
  for (int i = 0; i < 200; ++i) {
    r = running();
    if (r["active"] == false) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(r["active"], false);
  EXPECT_EQ(r["mode"], "both") << "the other fields stay";
  std::string msg = r["error"];
  EXPECT_NE(msg.find("address already in use"), std::string::npos) << msg;
  EXPECT_TRUE(capture_->has(log::ERROR, fmt::format("HTTPS: não foi possível abrir a porta {} ({}) {} o Server fica "
                                                    "só no HTTP",
                                                    https_port_, msg, kDash)));
  EXPECT_EQ(test::http_request(main_->port(), "GET", "/hello").status, 200);
  stop();
}

// An extra server whose start fails with an error without a message.
struct Mute : std::exception {
  const char* what() const noexcept override { return ""; }
};
class FailingExtra : public ExtraServer {
 public:
  using ExtraServer::ExtraServer;
  asio::awaitable<void> startup() override {
    throw Mute();
    co_return;
  }
};

TEST_F(Runner, FailureWithoutTextReportsTheErrorKind) {
  prepare("");
  http::ServerConfig c = main_->config();
  c.lifespan = false;
  main_->extra = std::make_unique<FailingExtra>(ioc_.get_executor(), c);
  std::string got;
  main_->on_extra_fail = [&got](const std::string& msg) { got = msg; };
  start();
  std::string copy;
  for (int i = 0; i < 200 && copy.empty(); ++i) {
    call([&] { copy = got; });
    if (copy.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(copy, "Mute");
  stop();
}

TEST_F(Runner, FailedApplicationStartOpensNoHttpsListener) {
  fail_start_ = true;
  ASSERT_NE(prepare(both(https_port_)), nullptr);
  start();
  served_.get();
  served_ = {};
  EXPECT_EQ(events(), (std::vector<std::string>{"services started"}));
  EXPECT_FALSE(main_->extra_task().name() == "https");
  EXPECT_FALSE(test::port_accepts(https_port_));
}

TEST_F(Runner, FailingOnStartedEndsTheRunAfterStoppingTheServices) {
  ASSERT_NE(prepare(both(https_port_)), nullptr);
  main_->on_started = [] { throw std::runtime_error("confirmação falhou"); };
  start();
  try {
    served_.get();
    ADD_FAILURE() << "the run ended normally";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "confirmação falhou");
  }
  served_ = {};
  EXPECT_EQ(events(), (std::vector<std::string>{"services started", "services stopped, https closed"}));
  EXPECT_FALSE(main_->extra_task().name() == "https");
  EXPECT_FALSE(test::port_accepts(main_->port()));
  EXPECT_FALSE(test::port_accepts(https_port_));
}

TEST_F(Runner, StopWaitsForTheExtraServerAtMostItsLimit) {
  graceful_ = std::chrono::milliseconds(20000);
  ASSERT_NE(prepare(both(https_port_)), nullptr);
  main_->extra_stop_limit = std::chrono::milliseconds(300);
  start();
  // A request over HTTPS that would hold the extra server's stop for long.
  auto pending = std::async(std::launch::async, [this] {
    return test::http_request(https_port_, "GET", "/slow?ms=15000", {}, {}, {true, std::chrono::milliseconds(10000)});
  });
  for (int i = 0; i < 500 && slow_started_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(slow_started_, 1);
  auto t0 = std::chrono::steady_clock::now();
  stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_THROW(pending.get(), std::exception);
  EXPECT_EQ(events().back(), "services stopped, https closed");
}

TEST_F(Runner, TermSignalClosesBothListenersQuietly) {
  ASSERT_NE(prepare(both(https_port_)), nullptr);
  quiet_stop();
  start();
  // A WebSocket-free keep-alive client and a request in progress at the
  // moment of the signal.
  test::HttpClient idle("127.0.0.1", main_->port());
  ASSERT_EQ(idle.get("/hello").status, 200);
  auto t0 = std::chrono::steady_clock::now();
  ::kill(::getpid(), SIGTERM);
  served_.get();
  served_ = {};
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_FALSE(test::port_accepts(main_->port()));
  EXPECT_FALSE(test::port_accepts(https_port_));
  EXPECT_EQ(events().back(), "services stopped, https closed");
  for (const auto& r : capture_->records()) {
    EXPECT_EQ(r.exc_text.find("Operation canceled"), std::string::npos) << r.message;
    EXPECT_LT(r.level, log::ERROR) << r.logger << ": " << r.message;
  }
}

TEST(PortInUse, Table) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor held(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  int port = held.local_endpoint().port();
  EXPECT_TRUE(port_in_use("127.0.0.1", port));
  held.close();
  EXPECT_FALSE(port_in_use("127.0.0.1", port));
  // An address that is not on this computer cannot be bound.
  EXPECT_TRUE(port_in_use("203.0.113.7", port));
  EXPECT_TRUE(port_in_use("no-such-host.invalid", port));
  EXPECT_THROW(port_in_use("127.0.0.1", 70000), std::invalid_argument);
}

TEST(StopNoise, DropsOnlyCancellations) {
  StopNoise noise;
  log::Record plain;
  plain.message = "x";
  EXPECT_TRUE(noise.filter(plain));
  log::Record cancelled;
  cancelled.exc_text =
      log::Logger::describe(boost::system::system_error(boost::asio::error::operation_aborted, "somewhere"));
  EXPECT_FALSE(noise.filter(cancelled));
  log::Record other;
  other.exc_text = log::Logger::describe(std::runtime_error("disco cheio"));
  EXPECT_TRUE(noise.filter(other));
  log::Record reset;
  reset.exc_text = log::Logger::describe(boost::system::system_error(boost::asio::error::connection_reset));
  EXPECT_TRUE(noise.filter(reset));
}

}  // namespace
}  // namespace ox::startup
