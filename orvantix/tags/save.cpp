#include "orvantix/tags/save.hpp"

#include <nlohmann/json.hpp>

#include "orvantix/config/config.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"

namespace ox::tags {

namespace fs = std::filesystem;

void save_tags(const Json& cfg, const TagEngine& engine, std::chrono::system_clock::time_point now) {
  const fs::path target = config::resolve(config::setting_text(cfg, "tags_file", "data/tags.json"));
  files::backup(target, now);
  files::atomic_write_json(target, engine.export_defs());
  log::get("orvantix.store").info("tags salvas em {}", target.string());
}

}  // namespace ox::tags
