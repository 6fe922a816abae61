#include "orvantix/local/local_store.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "orvantix/base/json.hpp"
#include "orvantix/logging/logging.hpp"
#include "orvantix/files/store.hpp"

namespace ox::local {

LocalStore::LocalStore(std::filesystem::path data_dir) : path_(std::move(data_dir) / "install.json") {}

std::string LocalStore::name() const {
  std::string text;
  {
    std::lock_guard lock(mu_);
    std::error_code ec;
    if (std::filesystem::exists(path_, ec)) {
      try {
        Json data = json::parse(files::read_bytes(path_));
        if (data.is_object()) {
          auto it = data.find("name");
          if (it != data.end() && it->is_string()) text = it->get<std::string>();
        }
      } catch (const std::exception& e) {
        log::get("orvantix.local").warning("não foi possível ler {}: {}", path_.string(), e.what());
      }
    }
  }
  if (!text.empty()) return text;
  std::string host = host_name();
  return host.empty() ? "Orvantix" : host;
}

std::string host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace ox::local
