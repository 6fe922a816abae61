#pragma once
// The application's own request layers and the decisions behind them, kept
// as plain functions so that each rule can be checked on its own.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvantix/http/application.hpp"

namespace ox {
class WorkerPool;
}  // namespace ox

namespace ox::https {
class HttpsManager;
}

namespace ox::app {

struct AppState;

// --- first-run set-up --------------------------------------------------------
// Whether a request is sent to the first-administrator set-up (GET of /,
// /studio, /view and the pages below the last two).
bool setup_redirects(std::string_view method, std::string_view path);
// "/login?next=" + the path (and "?" + query when not empty), percent-encoded.
std::string setup_location(std::string_view path, std::string_view query);
void add_setup_redirect(http::Application& app, AppState& state);

// --- page caching --------------------------------------------------------------
// Pages and client files (everything outside /api/ and /ws) are revalidated on
// every use.
void add_no_stale_frontend(http::Application& app);

// --- open server pages ---------------------------------------------------------
void add_page_seen(http::Application& app, AppState& state);

// --- redundancy ----------------------------------------------------------------
// What the guard needs of the redundancy service at the moment of a request.
struct RedundancyView {
  std::string role;            // "off", "principal", "reserva"
  bool active = true;
  std::string peer_name;       // may be empty
  std::string principal_name;  // the principal's name in the settings; may be empty
};
// An action on the plant: tag and device writes, acknowledgements, notes,
// script, write-group, query and project-script runs, link server actions.
bool is_operation(std::string_view path);
bool is_reserve_free(std::string_view path);
// The refusal for a request, or nothing when it passes.
std::optional<http::Response> redundancy_refusal(const RedundancyView& view, std::string_view method,
                                                 std::string_view path);
// `view` answers nothing while the server has no redundancy service.
void add_redundancy_guard(http::Application& app, std::function<std::optional<RedundancyView>()> view);

// --- HTTPS -----------------------------------------------------------------------
bool is_password_route(std::string_view path);
std::optional<http::Response> https_refusal(const https::HttpsManager& https, const http::Request& req);
void add_https_guard(http::Application& app, AppState& state);

// --- connection layers -------------------------------------------------------------
// The CPU label of a request from its Referer and client address.
std::string request_label(std::optional<std::string_view> referer, std::string_view client);
void add_perf_label(http::Application& app);

inline constexpr std::size_t GZIP_MIN = 262144;
// Large JSON answers are compressed on `pool` for clients that accept gzip.
void add_big_json_gzip(http::Application& app, WorkerPool& pool);

// --- API documentation -------------------------------------------------------------
// /openapi.json, /docs and /redoc, for administrators.
void add_api_docs(http::Application& app);

}  // namespace ox::app
