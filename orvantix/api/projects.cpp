// The projects API's announcement of a changed project.
#include "orvantix/api/projects.hpp"

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "orvantix/app/state.hpp"
#include "orvantix/config/config.hpp"
#include "orvantix/base/json.hpp"
#include "orvantix/realtime/hub.hpp"
#include "orvantix/files/store.hpp"

namespace ox::api {

namespace {

namespace fs = std::filesystem;

// The properties of a project (its project.json), or none when the project
// cannot be read.
std::optional<Json> project_props(const Json& cfg, const std::string& name) {
  // Only a plain folder name directly under the projects folder names a project.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos ||
      name.find('\0') != std::string::npos)
    return std::nullopt;
  const fs::path file = config::resolve(config::setting_text(cfg, "projects_dir", "projects")) / name / "project.json";
  try {
    Json props = json::parse(files::read_bytes(file));
    if (!props.is_object()) return std::nullopt;
    return props;
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

}  // namespace

asio::awaitable<void> changed(app::AppState& app, std::string name, std::string what, std::string path) {
  if (!app.hub || !app.config) co_return;
  auto props = project_props(*app.config, name);
  if (!props) co_return;
  std::string mode = "notify";
  if (auto it = props->find("view_update"); it != props->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    mode = it->get<std::string>();
  if (mode == "none") co_return;
  co_await app.hub->project_changed(std::move(name), std::move(what), std::move(path), std::move(mode));
}

}  // namespace ox::api
