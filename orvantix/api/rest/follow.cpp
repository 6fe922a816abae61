// The follow-up of a tag rename: propagation of the new paths, the save of
// the rewritten definitions and the announcement of the rewritten projects.
#include "orvantix/api/rest/follow.hpp"

#include <nlohmann/json.hpp>

#include "orvantix/api/projects.hpp"
#include "orvantix/api/rest/internal.hpp"
#include "orvantix/app/state.hpp"
#include "orvantix/config/config.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/rename_refs.hpp"
#include "orvantix/base/text.hpp"
#include "orvantix/tags/save.hpp"

namespace ox::api {

namespace {

log::Logger& logger() { return log::get("orvantix.api"); }

// The usable pairs as texts; throws before anything changes when an element
// is not a pair.
std::vector<tags::RenamePair> usable_pairs(const Json& pairs) {
  std::vector<tags::RenamePair> out;
  if (pairs.is_null()) return out;
  if (!pairs.is_array()) throw Error("bad_value", "pares de renomeação devem ser uma lista");
  for (const auto& p : pairs) {
    if (!p.is_array() || p.size() != 2)
      throw Error("bad_value", "par de renomeação inválido: " + json::py_str(p));
    const Json& a = p[0];
    const Json& b = p[1];
    if (!text::truthy(a) || !text::truthy(b) || a == b) continue;
    out.emplace_back(json::py_str(a), json::py_str(b));
  }
  return out;
}

}  // namespace

asio::awaitable<Json> follow_rename(app::AppState& app, const Json& pairs) {
  std::vector<tags::RenamePair> kept = usable_pairs(pairs);
  if (kept.empty())
    co_return Json{{"tags", Json::array()}, {"projects", Json::object()}, {"scripts", Json::array()}, {"count", 0}};

  tags::TagEngine& engine = rest_detail::engine_of(app);
  const Json no_config = Json::object();
  const Json& cfg = app.config ? *app.config : no_config;
  const auto projects_root = config::resolve(config::setting_text(cfg, "projects_dir", "projects"));
  const auto scripts_dir = config::resolve(config::setting_text(cfg, "scripts_dir", "data/scripts"));

  tags::Propagation done;
  try {
    done = tags::apply(engine, projects_root, kept, scripts_dir);
  } catch (const std::exception& e) {
    done.result = Json{{"tags", Json::array()}, {"projects", Json::object()}, {"scripts", Json::array()}, {"count", 0}};
    done.error = e.what();
    done.failure = std::current_exception();
  }
  if (done.failure) {
    try {
      std::rethrow_exception(done.failure);
    } catch (const std::exception& e) {
      logger().exception(e, "renomear tag: erro ao atualizar quem usa");
    }
  }

  // Also after a failure part way: the definitions and project files already
  // rewritten are saved and announced, so the file on disk matches the
  // engine and clients holding a rewritten project reload it.
  if (!done.result["tags"].empty() || done.udt_changed) co_await save_tags(app, engine);
  for (const auto& [name, files] : done.result["projects"].items()) {
    try {
      co_await changed(app, name, "tags");
    } catch (const std::exception& e) {
      logger().warning("renomear tag: aviso do projeto {} não enviado: {}", name, e.what());
    }
  }
  if (done.error) done.result["error"] = *done.error;
  co_return std::move(done.result);
}

}  // namespace ox::api
