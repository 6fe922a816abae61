#pragma once
// The application state: one named field per long-lived service, through
// which every route, layer, page and the start-and-stop hook reach the
// services. The assembly owns the services; the fields point at the very
// objects it wired together. A service that this build does not have is a
// null field, and whoever reads it behaves as for an absent service.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ox {
class Service;
using Json = nlohmann::ordered_json;
class WorkerPool;
namespace tags {
class TagEngine;
class TagsSaver;
}
namespace log::logstore {
class LogStore;
}
namespace audit {
class AuditStore;
}
namespace auth {
class AuthManager;
}
namespace drivers {
class DeviceManager;
}
namespace realtime {
class RealtimeHub;
class PagePresence;
class EditPresence;
}
namespace https {
class HttpsManager;
}
namespace local {
class LocalStore;
}
}  // namespace ox

namespace ox::app {

struct AppState {
  tags::TagEngine* engine = nullptr;
  log::logstore::LogStore* logstore = nullptr;
  audit::AuditStore* audit = nullptr;
  drivers::DeviceManager* devices = nullptr;
  realtime::RealtimeHub* hub = nullptr;
  // The configuration the assembly received (the same object, not a copy).
  Json* config = nullptr;
  std::optional<int> running_port;
  auth::AuthManager* auth = nullptr;
  https::HttpsManager* https = nullptr;
  realtime::EditPresence* edit_presence = nullptr;
  // Set by the process entry after the factory returns; asks the process to
  // stop and start again.
  std::function<void()> restart_hook;
  local::LocalStore* local = nullptr;
  realtime::PagePresence* page_presence = nullptr;

  // Worker threads for blocking work of the routes (files, archives,
  // compression of large answers).
  WorkerPool* workers = nullptr;
  // Writes the tag definitions file off the loop after every tag edit.
  tags::TagsSaver* tags_saver = nullptr;

  // The services in their start order, for the status pages.
  std::vector<const Service*> services;
};

}  // namespace ox::app
