#pragma once
// The restore's trial at start-up: a restored installation stays "on trial"
// until the server has come up with it; a start that ends before that puts
// everything back as it was at the next start.
#include <filesystem>
#include <optional>

#include "orvantix/config/config.hpp"
#include "orvantix/base/json.hpp"

namespace ox::backup {

// The staging folder under the backup folder and its files.
inline constexpr const char* STAGE = "_restaurar";
inline constexpr const char* REQUEST = "pedido.json";
inline constexpr const char* TRIAL = "em_teste.json";
inline constexpr const char* RESULT = "ultimo_restore.json";
inline constexpr const char* SYNC_RESULT = "ultima_sincronizacao.json";

std::filesystem::path stage_dir(const std::filesystem::path& backup_dir);
// The decoded result record `name` in the backup folder, or nothing.
std::optional<Json> read_result(const std::filesystem::path& backup_dir,
                                const std::string& name = RESULT);
// Current local time as ISO 8601 with whole seconds and the UTC offset.
std::string _now();

// Applies a staged restore request; nothing when there is none.
std::optional<Json> apply_pending(const Json& cfg, const config::Resolve& resolve,
                                  const std::filesystem::path& backup_dir);
// Undoes a restore whose start did not finish; nothing when there is none.
std::optional<Json> revert_failed(const std::filesystem::path& backup_dir);
// Marks the trial as loading; true when a restore is on trial.
bool mark_loading(const std::filesystem::path& backup_dir);
// Ends the trial once the server is up.
void confirm_started(const std::filesystem::path& backup_dir);
bool in_trial(const std::filesystem::path& backup_dir);

}  // namespace ox::backup
