#include "orvantix/scripting/gc_tuning.hpp"

#include <gtest/gtest.h>

#include "orvantix/async/blocking.hpp"
#include "orvantix/async/task.hpp"
#include "orvantix/async/timeout.hpp"
#include "tests/support/co_test.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using ox::scripting::gc_tuning::Signature;

TEST(GcTuningTest, RefreezeFreezesWhatTheCollectorTracks) {
  auto [frozen, ms] = ox::scripting::gc_tuning::refreeze();
  EXPECT_GT(frozen, 0);
  EXPECT_GE(ms, 0.0);
}

// Refreezes on the first check and after each change of the signature only;
// a failing check is logged and retried at the next one.
CO_TEST(GcTuningTest, RefreezesOnlyAfterStructuralChanges) {
  ox::test::LogCapture logs;
  ox::WorkerPool pool("gc", 1);
  int checks = 0;
  Signature sig{1, 0, 10};
  auto signature = [&]() -> Signature {
    ++checks;
    if (checks == 3) sig = Signature{2, 0, 11};   // a tag added
    if (checks == 5) throw std::runtime_error("leitura falhou");
    return sig;
  };
  int freezes = 0;
  auto freeze = [&]() -> std::pair<long long, double> { return {100 + ++freezes, 1.4}; };
  auto ex = co_await ox::asio::this_coro::executor;
  ox::TaskGroup group(ex, "test");
  ox::Task task = group.spawn(
      "gc:freeze", ox::scripting::gc_tuning::keep_frozen(signature, pool, 1ms, 2ms, freeze));
  while (checks < 8) co_await ox::sleep_for(1ms);
  task.cancel();
  co_await task.wait();
  CO_ASSERT_TRUE(task.error() == nullptr);

  EXPECT_EQ(freezes, 2);
  auto info = logs.messages(ox::log::INFO, "orvantix.memory");
  CO_ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "memória: 101 objetos de longa duração fora da coleta de lixo (1 ms)");
  EXPECT_EQ(info[1], "memória: 102 objetos de longa duração fora da coleta de lixo (1 ms)");
  auto errors = logs.messages(ox::log::ERROR, "orvantix.memory");
  CO_ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "memória: erro ao congelar os objetos de longa duração");
}

}  // namespace
