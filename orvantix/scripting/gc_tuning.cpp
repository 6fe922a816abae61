#include "orvantix/scripting/gc_tuning.hpp"

#include <cmath>
#include <optional>

#include "orvantix/async/blocking.hpp"
#include "orvantix/async/errors.hpp"
#include "orvantix/async/timeout.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/scripting/interpreter.hpp"

namespace ox::scripting::gc_tuning {

std::pair<long long, double> refreeze() {
  auto t0 = std::chrono::steady_clock::now();
  long long frozen = scripting::gc_refreeze();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return {frozen, ms};
}

asio::awaitable<void> keep_frozen(std::function<Signature()> signature, WorkerPool& pool,
                                  std::chrono::milliseconds first, std::chrono::milliseconds every,
                                  std::function<std::pair<long long, double>()> freeze) {
  auto& log = log::get("orvantix.memory");
  co_await sleep_for(first);
  std::optional<Signature> last;
  for (;;) {
    try {
      Signature now = signature();
      if (now != last) {
        auto result = co_await run_blocking(pool, freeze);
        last = now;
        log.info("memória: {} objetos de longa duração fora da coleta de lixo ({:.0f} ms)",
                 result.first, result.second);
      }
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      log.exception(e, "memória: erro ao congelar os objetos de longa duração");
    } catch (const std::exception& e) {
      log.exception(e, "memória: erro ao congelar os objetos de longa duração");
    }
    co_await sleep_for(every);
  }
}

}  // namespace ox::scripting::gc_tuning
