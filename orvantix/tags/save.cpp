#include "orvantix/tags/save.hpp"

#include <nlohmann/json.hpp>

#include "orvantix/async/serial_writer.hpp"
#include "orvantix/config/config.hpp"
#include "orvantix/files/store.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/tags/engine.hpp"

namespace ox::tags {

namespace fs = std::filesystem;

namespace {

fs::path tags_target(const Json& cfg) {
  return config::resolve(config::setting_text(cfg, "tags_file", "data/tags.json"));
}

// The file steps of a save, on whatever thread runs them: they touch only
// their arguments.
void write_tags_file(const fs::path& target, const Json& defs, std::chrono::system_clock::time_point now) {
  files::backup(target, now);
  files::atomic_write_json(target, defs);
  log::get("orvantix.store").info("tags salvas em {}", target.string());
}

}  // namespace

void save_tags(const Json& cfg, const TagEngine& engine, std::chrono::system_clock::time_point now) {
  write_tags_file(tags_target(cfg), engine.export_defs(), now);
}

TagsSaver::TagsSaver(const Json& cfg, const TagEngine& engine)
    : cfg_(cfg), engine_(engine), writer_(std::make_unique<SerialWriter>("tags-save")) {}

TagsSaver::~TagsSaver() = default;

asio::awaitable<void> TagsSaver::save() {
  SerialWriter::Prepare prepare = [this] {
    // Taken when the save starts, not when it was asked for: a save that
    // waited behind another carries every edit made in the meantime.
    auto defs = std::make_shared<const Json>(engine_.export_defs());
    SerialWriter::Job job;
    job.write = [target = tags_target(cfg_), defs, now = std::chrono::system_clock::now()] {
      write_tags_file(target, *defs, now);
    };
    return job;
  };
  co_await writer_->write(std::move(prepare));
}

}  // namespace ox::tags
