#pragma once
// Cleaners of the settings blocks of a tag definition. Each takes the tag's
// full path (the prefix of its messages) and the raw value, and returns the
// cleaned block or throws InvalidValue with the refusal message.
#include <cstddef>
#include <string>

#include "orvantix/base/json.hpp"

namespace ox::tags {

// {"device", "variable"} from an object or a "device::variable" text.
Json clean_source(const std::string& path, const Json& src);
// {"connection", "sql", "interval_s"}.
Json clean_query(const std::string& path, const Json& q);
// name -> {"type", "value"}.
Json clean_custom(const std::string& path, const Json& raw);
// {"code"[, "interval_ms"]}; the code is compiled to refuse bad formulas.
Json clean_expression(const std::string& path, const Json& raw);
// {"path"}: the normalised path of the referenced tag.
Json clean_reference(const std::string& path, const Json& raw);
// null, or {"enabled", "collection", ...}.
Json clean_tag_history(const std::string& path, const Json& raw);
// null, or the list of alarm definitions, each with a "name".
Json clean_tag_alarms(const std::string& path, const Json& raw, const std::string& datatype);

// Longest full path ("[collection]folder/name") of a tag or instance made
// or renamed by a user, in characters: with every character percent-encoded
// it still fits the HTTP request line, so every route can reach the tag.
inline constexpr std::size_t MAX_PATH_CHARS = 1024;
// Throws InvalidValue for a full path longer than MAX_PATH_CHARS.
void check_path_length(const std::string& path);

inline constexpr int MIN_INTERVAL_MS = 100;
inline constexpr int MAX_INTERVAL_MS = 86400000;
inline constexpr int MAX_ALARMS_PER_TAG = 20;
inline constexpr const char* COLL_OFF_ERROR = "Tag Collection desabilitado";

}  // namespace ox::tags
