#include "orvantix/backup/restore.hpp"

#include <ctime>
#include <system_error>

#include <nlohmann/json.hpp>

#include "orvantix/logging/logging.hpp"
#include "orvantix/files/store.hpp"

namespace ox::backup {

namespace fs = std::filesystem;

namespace {

ox::log::Logger& logger() { return ox::log::get("orvantix.backup"); }

// The trial record, when it reads as JSON other than null.
std::optional<Json> read_json_file(const fs::path& p) {
  try {
    Json v = json::parse(files::read_bytes(p));
    if (v.is_null()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void remove_tree_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// A real folder goes with its tree; a file or a link (to a folder too) is
// unlinked, so a link's target is never touched.
void remove_item(const fs::path& p) {
  auto st = fs::symlink_status(p);
  if (fs::is_directory(st)) {
    fs::remove_all(p);
  } else {
    fs::remove(p);
  }
}

void move_item(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("rename", from, to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::remove_all(from);
}

}  // namespace

fs::path stage_dir(const fs::path& backup_dir) { return backup_dir / STAGE; }

std::optional<Json> read_result(const fs::path& backup_dir, const std::string& name) {
  return read_json_file(backup_dir / name);
}

std::string _now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // +hhmm -> +hh:mm
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

std::optional<Json> apply_pending(const Json& cfg, const config::Resolve& resolve,
                                  const fs::path& backup_dir) {
  (void)cfg;
  (void)resolve;
  fs::path request = stage_dir(backup_dir) / REQUEST;
  std::error_code ec;
  if (!fs::exists(request, ec)) return std::nullopt;
  // Unpacking a staged archive comes with the backup archive reader; until
  // then a staged request is refused and nothing is replaced. The request is
  // left in place so that a later version can still apply it.
  Json result = Json::object();
  result["ok"] = false;
  result["sync"] = false;
  result["when"] = _now();
  result["error"] = "esta versão do Server não aplica restores";
  return result;
}

std::optional<Json> revert_failed(const fs::path& backup_dir) {
  fs::path stage = stage_dir(backup_dir);
  auto record = read_json_file(stage / TRIAL);
  if (!record || !record->is_object()) return std::nullopt;
  auto phase = record->find("phase");
  if (phase == record->end() || *phase != "loading") return std::nullopt;

  std::vector<std::string> errors;
  Json moved = record->value("moved", Json::array());
  if (!moved.is_array()) moved = Json::array();
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    const Json& pair = *it;
    std::string live_text = pair.is_array() && !pair.empty() && pair[0].is_string()
                                ? pair[0].get<std::string>()
                                : std::string();
    try {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string()) {
        throw std::runtime_error("par inválido");
      }
      fs::path live = live_text;
      std::error_code ec;
      if (fs::exists(live, ec) || fs::is_symlink(fs::symlink_status(live, ec))) remove_item(live);
      if (pair[1].is_string()) {
        fs::path kept = pair[1].get<std::string>();
        if (fs::exists(kept, ec)) {
          fs::create_directories(live.parent_path());
          move_item(kept, live);
        }
      }
    } catch (const std::exception& e) {
      std::string msg = e.what();
      if (auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) msg = fe->code().message();
      errors.push_back(live_text + ": " + msg);
    }
  }

  Json result = record->value("result", Json::object());
  if (!result.is_object() || result.empty()) result = Json::object();
  std::string error =
      "o Server não subiu com o backup restaurado: voltou tudo como estava antes do restore";
  if (!errors.empty()) {
    error += "; não foi possível voltar ";
    for (std::size_t i = 0; i < errors.size(); ++i) error += (i ? "; " : "") + errors[i];
  }
  result["ok"] = false;
  result["reverted"] = true;
  result["when"] = _now();
  result["error"] = error;
  std::string name = RESULT;
  if (auto rn = record->find("result_name"); rn != record->end() && rn->is_string() &&
                                             !rn->get<std::string>().empty()) {
    name = rn->get<std::string>();
  }
  files::atomic_write_json(backup_dir / name, result);
  if (errors.empty()) remove_tree_quietly(stage);
  logger().error("{}", error);
  return result;
}

bool mark_loading(const fs::path& backup_dir) {
  fs::path trial = stage_dir(backup_dir) / TRIAL;
  auto record = read_json_file(trial);
  if (!record) return false;
  if (!record->is_object()) return false;
  (*record)["phase"] = "loading";
  files::atomic_write_json(trial, *record);
  return true;
}

void confirm_started(const fs::path& backup_dir) {
  fs::path stage = stage_dir(backup_dir);
  if (!read_json_file(stage / TRIAL)) return;
  remove_tree_quietly(stage);
  logger().info("restore confirmado: o Server subiu com o backup restaurado");
}

bool in_trial(const fs::path& backup_dir) {
  return read_json_file(stage_dir(backup_dir) / TRIAL).has_value();
}

}  // namespace ox::backup
