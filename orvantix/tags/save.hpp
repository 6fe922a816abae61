#pragma once
// The save of the tag definition file.
#include <chrono>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "orvantix/async/asio.hpp"

namespace ox {
class SerialWriter;
}

namespace ox::tags {

using Json = nlohmann::ordered_json;
class TagEngine;

// Saves the engine's tag definitions to the configuration's `tags_file`:
// a copy of the current file, then the atomic write. Throws on failure.
// Blocks for the copy, the write and its flushes to disk: code on the event
// loop goes through a TagsSaver instead.
void save_tags(const Json& cfg, const TagEngine& engine,
               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The same save with the loop left free: the definitions are taken on the
// loop (the engine is loop-confined), the copy, the write and the flushes
// run on the saver's own thread. One save runs at a time; edits made while
// one runs are carried by the next single save. The file is written by the
// same atomic steps as save_tags, so it is whole after a crash at any moment.
class TagsSaver {
 public:
  // `cfg` (for `tags_file`) and `engine` are kept by reference and must
  // outlive the saver.
  TagsSaver(const Json& cfg, const TagEngine& engine);
  // Waits for a save in progress to end.
  ~TagsSaver();
  TagsSaver(const TagsSaver&) = delete;
  TagsSaver& operator=(const TagsSaver&) = delete;

  // Completes once the definitions as they are now (or later) are on disk;
  // rethrows the failure of the save that carried them.
  asio::awaitable<void> save();

 private:
  const Json& cfg_;
  const TagEngine& engine_;
  std::unique_ptr<SerialWriter> writer_;
};

}  // namespace ox::tags
