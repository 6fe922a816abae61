// Errors leaving a route become answers through the application: an
// ox::Error with the status of its code and the {"detail": {code, message}}
// body, any other exception a 500 that shows nothing of its text and leaves
// it in the log with the route. Routes that catch failures themselves map
// them through http::refusal, which keeps the same rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvantix/base/error.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/http/application.hpp"
#include "orvantix/http/errors.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"

namespace ox::http::mapping_test {

using Thrower = std::function<void()>;

// An error a handler throws and the answer it must get.
struct ThrowCase {
  const char* what;
  Thrower thrower;
  int status;
  const char* code;
  const char* message;
};

// One application whose route GET /raise/{n} runs thrower n, and whose
// route GET /caught/{n} runs it under the catch a router writes:
//   catch (const std::exception& e) { throw refusal(e); }
class ErrorRoutes {
 public:
  explicit ErrorRoutes(std::vector<Thrower> throwers)
      : throwers_(std::make_shared<std::vector<Thrower>>(std::move(throwers))) {
    auto list = throwers_;
    app_.router().get("/raise/{n:int}", [list](Request& req) -> asio::awaitable<Response> {
      (*list)[std::stoul(req.param("n"))]();
      co_return Response::text("sem erro");
    });
    app_.router().post("/caught/{n:int}", [list](Request& req) -> asio::awaitable<Response> {
      try {
        (*list)[std::stoul(req.param("n"))]();
      } catch (const std::exception& e) {
        throw refusal(e);
      }
      co_return Response::text("sem erro");
    });
  }

  Response call(const std::string& method, const std::string& target) {
    Request req;
    req.set_method(method);
    EXPECT_TRUE(req.set_target(target));
    req.set_client("127.0.0.1", 50000);
    return test::run_co(app_.handle(req));
  }

 private:
  Application app_;
  std::shared_ptr<std::vector<Thrower>> throwers_;
};

Json detail_body(std::string_view code, std::string_view message) {
  return Json{{"detail", {{"code", std::string(code)}, {"message", std::string(message)}}}};
}

// The ERROR records of the application's logger, message and exception text
// together.
std::vector<std::string> error_lines(const test::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records())
    if (r.level == log::ERROR && r.logger == "http.app") out.push_back(r.message + "\n" + r.exc_text);
  return out;
}

TEST(ErrorMapping, EveryCodeOfTheTableAnswersItsStatusWithTheDetailBody) {
  const auto table = error_code_table();
  std::vector<Thrower> throwers;
  for (const auto& row : table) {
    const std::string code(row.code);
    throwers.push_back([code] { throw Error(code, "recusado: " + code + " ç"); });
  }
  ErrorRoutes routes(std::move(throwers));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string code(table[i].code);
    Response res = routes.call("GET", "/raise/" + std::to_string(i));
    EXPECT_EQ(res.status(), table[i].status) << code;
    EXPECT_EQ(json::parse(res.body()), detail_body(code, "recusado: " + code + " ç")) << code;
  }
}

TEST(ErrorMapping, TheTableGivesEachCodeOneStatus) {
  const auto table = error_code_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].code, table[j].code) << table[i].code;
    EXPECT_GE(table[i].status, 400) << table[i].code;
    EXPECT_LE(table[i].status, 599) << table[i].code;
  }
}

TEST(ErrorMapping, NamedStatusesAndUnlistedCodes) {
  const std::vector<ThrowCase> cases = {
      {"a named status wins over the code's row", [] { throw Error("conflict", "em uso", 423); }, 423, "conflict",
       "em uso"},
      {"a subclass naming its status", [] { throw HttpError(418, "teapot", "bule"); }, 418, "teapot", "bule"},
      {"a code nobody listed is a fault of ours", [] { throw Error("sem_linha", "texto"); },
       UNLISTED_CODE_STATUS, "sem_linha", "texto"},
  };
  std::vector<Thrower> throwers;
  for (const auto& c : cases) throwers.push_back(c.thrower);
  ErrorRoutes routes(std::move(throwers));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Response res = routes.call("GET", "/raise/" + std::to_string(i));
    EXPECT_EQ(res.status(), cases[i].status) << cases[i].what;
    EXPECT_EQ(json::parse(res.body()), detail_body(cases[i].code, cases[i].message)) << cases[i].what;
  }
}

// Faults of the server, thrown straight from a handler or passed to
// refusal() by a route that caught them: the same 500 either way.
struct Fault {
  const char* what;
  Thrower thrower;
  std::string secret;  // a text the client must not see and the log must keep
};

std::vector<Fault> server_faults() {
  return {
      {"out of memory", [] { throw std::bad_alloc(); }, "bad_alloc"},
      {"file system",
       [] {
         throw std::filesystem::filesystem_error("disco recusou", std::filesystem::path("/srv/segredo/tags.json"),
                                                 std::make_error_code(std::errc::permission_denied));
       },
       "/srv/segredo/tags.json"},
      {"runtime error", [] { throw std::runtime_error("ponteiro interno 0xdeadbeef"); }, "0xdeadbeef"},
      {"JSON library", [] { (void)Json("texto").get<int>(); }, "type must be number"},
      {"out of range", [] { throw std::out_of_range("índice 7 fora da tabela interna"); }, "fora da tabela interna"},
  };
}

TEST(ErrorMapping, ServerFaultsAnswer500WithoutTheirTextAndAreLoggedWithTheRoute) {
  const std::vector<Fault> faults = server_faults();
  std::vector<Thrower> throwers;
  for (const auto& f : faults) throwers.push_back(f.thrower);
  ErrorRoutes routes(std::move(throwers));
  const Json generic = detail_body("internal", "erro interno do servidor");
  for (const char* route : {"raise", "caught"}) {
    const std::string method = std::string(route) == "raise" ? "GET" : "POST";
    for (std::size_t i = 0; i < faults.size(); ++i) {
      const std::string path = "/" + std::string(route) + "/" + std::to_string(i);
      test::LogCapture logs;
      Response res = routes.call(method, path);
      EXPECT_EQ(res.status(), 500) << route << ": " << faults[i].what;
      EXPECT_EQ(json::parse(res.body()), generic) << route << ": " << faults[i].what;
      EXPECT_EQ(res.body().find(faults[i].secret), std::string::npos) << route << ": " << faults[i].what;
      const auto lines = error_lines(logs);
      ASSERT_EQ(lines.size(), 1u) << route << ": " << faults[i].what;
      EXPECT_NE(lines[0].find(faults[i].secret), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(method + " " + path), std::string::npos) << lines[0];
    }
  }
}

TEST(ErrorMapping, RefusalKeepsTheCallersOwnErrors) {
  const std::vector<ThrowCase> cases = {
      {"a listed code", [] { throw Error("not_found", "tag não encontrada: X"); }, 404, "not_found",
       "tag não encontrada: X"},
      {"a named status", [] { throw Error("conflict", "em uso", 423); }, 423, "conflict", "em uso"},
      // A route that catches a refusal of the request answers it as one even
      // when nobody gave its word a status.
      {"an unlisted code", [] { throw Error("sem_linha", "recusado"); }, 400, "sem_linha", "recusado"},
      {"a value that does not fit", [] { throw std::invalid_argument("valor inválido: 'x'"); }, 400, "bad_value",
       "valor inválido: 'x'"},
  };
  std::vector<Thrower> throwers;
  for (const auto& c : cases) throwers.push_back(c.thrower);
  ErrorRoutes routes(std::move(throwers));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    test::LogCapture logs;
    Response res = routes.call("POST", "/caught/" + std::to_string(i));
    EXPECT_EQ(res.status(), cases[i].status) << cases[i].what;
    EXPECT_EQ(json::parse(res.body()), detail_body(cases[i].code, cases[i].message)) << cases[i].what;
    EXPECT_TRUE(error_lines(logs).empty()) << cases[i].what;
  }
}

TEST(ErrorMapping, RefusalOutsideTheHandlerOfItsErrorStillHidesAFault) {
  test::LogCapture logs;
  const Error e = refusal(std::runtime_error("ponteiro interno 0xdeadbeef"));
  EXPECT_EQ(e.http_status(), 500);
  EXPECT_EQ(e.code(), "internal");
  EXPECT_EQ(e.message(), "erro interno do servidor");
  const auto lines = error_lines(logs);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("0xdeadbeef"), std::string::npos);
}

}  // namespace ox::http::mapping_test
