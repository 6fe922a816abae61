// A large JSON body is read on the worker pool before the request goes down
// the chain: while the pool is held the request cannot finish, and the loop
// stays free; a small body never waits for the pool. A body that is not JSON
// keeps its 422, whichever thread read it.
#include <gtest/gtest.h>

#include <string>

#include "orvantix/async/blocking.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/http/application.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/job_gate.hpp"

namespace ox::http {
namespace {

using namespace std::chrono_literals;

std::string array_of(std::size_t bytes) {
  std::string body = "[";
  while (body.size() < bytes) body += "12345678,";
  body += "0]";
  return body;
}

asio::awaitable<void> answer(Application& app, Request& req, Response& out) { out = co_await app.handle(req); }

CO_TEST(LargeBody, ReadOnThePoolAndOnlyWhenLarge) {
  WorkerPool pool("body", 1);
  Application app;
  app.set_body_pool(&pool);
  app.router().post("/n", [](Request& req) -> asio::awaitable<Response> {
    co_return Response::text(std::to_string(req.body_json().size()));
  });
  TaskGroup tasks(co_await asio::this_coro::executor, "test");

  struct Case {
    const char* what;
    std::string body;
    bool waits_for_pool;
    int status;
  } cases[] = {
      {"small JSON", "[1,2,3]", false, 200},
      {"large JSON", array_of(Application::LARGE_BODY_BYTES), true, 200},
      {"large text that is not JSON", std::string(Application::LARGE_BODY_BYTES, 'x'), false, 422},
      {"large broken JSON", "[" + std::string(Application::LARGE_BODY_BYTES, '1') + ",,]", true, 422},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The pool's only thread is held: work sent to it cannot start.
    test::JobGate gate;
    auto opener = gate.opener();
    std::function<void()> hold = [&gate] { gate.hold(); };
    Task held = tasks.spawn("hold", [](WorkerPool& p, std::function<void()> h) -> asio::awaitable<void> {
      co_await run_blocking(p, std::move(h));
    }(pool, hold));
    gate.wait_entered(1);

    Request req;
    req.set_method("POST");
    CO_ASSERT_TRUE(req.set_target("/n"));
    req.set_body(c.body);
    req.headers().add("content-type", "application/json");
    Response res;
    Task call = tasks.spawn("call", answer(app, req, res));
    for (int i = 0; i < 20; ++i) co_await sleep_for(1ms);
    EXPECT_EQ(!call.done(), c.waits_for_pool);
    gate.open();
    co_await call.wait();
    co_await held.wait();
    EXPECT_EQ(res.status(), c.status);
  }
  co_await tasks.stop(1s);
}

}  // namespace
}  // namespace ox::http
