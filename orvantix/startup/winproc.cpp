#include "orvantix/startup/winproc.hpp"

#include <exception>

#include "orvantix/logging/logging.hpp"
#include "orvantix/platform/kernel32.hpp"

namespace ox::winproc {

bool prefer_performance() {
  namespace k = ox::platform::kernel32;
  auto& log = ox::log::get("orvantix");
  try {
    k::Handle process = k::GetCurrentProcess();
    bool ok = true;
    if (auto set_info = k::find_SetProcessInformation()) {
      k::PowerThrottlingState state{_THROTTLING_VERSION, _EXECUTION_SPEED, 0};
      ok = set_info(process, _PROCESS_POWER_THROTTLING, &state, sizeof state) != 0;
    }
    // The priority is asked for even when the throttling request failed.
    ok = (k::SetPriorityClass(process, _ABOVE_NORMAL_PRIORITY_CLASS) != 0) && ok;
    if (ok) {
      log.info("Windows: Server em modo de desempenho (sem economia de energia, prioridade acima do normal)");
    } else {
      log.warning("Windows: não foi possível pôr o Server em modo de desempenho (erro {})",
                  k::GetLastError());
    }
    return ok;
  } catch (const std::exception& e) {
    log.warning("Windows: modo de desempenho não aplicado ({})", e.what());
    return false;
  }
}

}  // namespace ox::winproc
