#pragma once
// The logs routes under /api/logs: filtered queries of the log store, its
// statistics, groups and settings, and clearing it. The routes hold no logic
// of the store: they turn query parameters and bodies into store calls, run
// them on a worker pool (they block on the database) and answer the results.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvantix/http/router.hpp"

namespace ox {
class WorkerPool;
}

namespace ox::log::logstore {
class LogStore;
}

namespace ox::api {

// The log store of the running server; null when it has none, and every route
// then answers 503 "logs em banco indisponíveis".
using LogStoreRef = std::function<log::logstore::LogStore*()>;

// Named periods of a query, in seconds ("5m" ... "30d").
std::optional<std::int64_t> logs_preset_seconds(std::string_view period);

struct LogRange {
  std::optional<std::int64_t> start;  // epoch milliseconds
  std::optional<std::int64_t> end;
};

// The time range of a query: a non-empty `period` (a preset) gives now minus
// the preset and no end, whatever start and end say; otherwise start and end
// in seconds become milliseconds (fraction below a millisecond dropped).
// Refusals: 400 bad_value for an unknown period or an end before the start;
// 422 for times whose milliseconds do not fit 64 bits.
LogRange logs_range(const std::optional<std::string>& period, std::optional<double> start,
                    std::optional<double> end, double now_s);

// A comma-separated list: absent stays absent; empty or blank pieces are
// dropped, the others kept exactly as written (blanks included).
std::optional<std::vector<std::string>> logs_list(const std::optional<std::string>& text);

// GET /query, /stats, /groups, /settings need the permission "logs"; PUT
// /settings and DELETE /api/logs need "admin", checked by the application's
// permission check. Store calls run on `pool`.
http::Router logs_router(LogStoreRef store, WorkerPool& pool);

}  // namespace ox::api
