#pragma once
// The status overview of the administration pages: one line per service
// (a status word and a short detail), the state of the redundant pair and the
// alerts that need an administrator (damaged files set aside at start, a disk
// filling up). Every call reads the services afresh; nothing is kept.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ox::app {
struct AppState;
}
namespace ox::config::safe_files {
struct Issue;
}
namespace ox::perf::disk_watch {
struct Check;
}

namespace ox::admin::overview {

using Json = nlohmann::ordered_json;

// "ok", "warn", "error" or "off", and a Portuguese detail.
struct Summary {
  std::string status;
  std::string detail;
};

// What the caller read beforehand off the event loop (the audit statistics
// count rows of a database). Without it the summary reads inline.
struct Prefetched {
  std::optional<Json> audit_stats;
  std::string audit_failure;  // the text of a failed read, when it failed
};

using SummaryFn = Summary (*)(const app::AppState&, const Prefetched&);

struct Service {
  std::string_view key, name, page, icon;
  SummaryFn summary;
  std::string_view group;
};

// The eighteen lines, in their order.
extern const std::array<Service, 18> SERVICES;

// {services, redundancy, alerts}. A failing summary makes its own line
// "error"; a failing redundancy record or alert read fails the whole call.
Json overview(const app::AppState& state, const Prefetched& pre = {});
Json services(const app::AppState& state, const Prefetched& pre = {});
Json redundancy_info(const app::AppState& state);
Json alerts();

// --- the parts, for tests ---------------------------------------------------------

// "1 tag", "0 tags", "1500 tags".
std::string count_text(std::int64_t n, std::string_view singular, std::string_view plural);

// The redundancy line from the redundancy record.
Summary redundancy_summary(const Json& record);
// Devices from the status texts of every driver (registry present).
Summary devices_summary(const std::vector<std::string>& texts);
// Tags from their number and how many are Bad (engine present).
Summary tags_summary(std::int64_t tags, std::int64_t bad);
// Users from the login switch, the enabled users and the roles.
Summary users_summary(bool login_enabled, std::int64_t enabled_users, std::int64_t roles);
// Audit from its statistics (store present).
Summary audit_summary(const Json& stats);
// The newest export or import from the history file; "off" without one.
Summary transfer_summary(const std::filesystem::path& history_file);

// The alerts of these damaged-file records and this disk check.
Json alerts_of(const std::vector<config::safe_files::Issue>& issues, const perf::disk_watch::Check& disk);

}  // namespace ox::admin::overview
