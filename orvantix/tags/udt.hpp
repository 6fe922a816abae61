#pragma once
// User-defined tag types (UDTs): parameters and brace substitution, the
// validation of definitions, their expansion into member definitions, member
// overrides and the device variables that members need. Pure functions: no
// state, no files, arguments never modified; safe on any thread.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "orvantix/base/json.hpp"
#include "orvantix/tags/engine_fwd.hpp"
#include "orvantix/tags/tag_error.hpp"
#include "orvantix/tags/model.hpp"

namespace ox::tags {

// The text of a value given in a UDT record; empty for a value that counts
// as "not given" (absent, null, false, zero or empty).
std::string text_or_empty(const Json* v);

// A refused UDT definition, parameter or calculation. Callers that catch
// invalid values catch it too.
class UdtError : public InvalidValue {
 public:
  using InvalidValue::InvalidValue;
};

// A UDT that instances or other UDTs still use: "conflict", with the paths
// of all its direct instances.
class UdtInUse : public TagError {
 public:
  UdtInUse(std::string message, std::vector<std::string> paths);
  std::vector<std::string> instances;
};

inline constexpr std::array<std::string_view, 3> PARAM_TYPES{"text", "number", "device"};
inline constexpr std::string_view BUILTIN = "Instancia";
inline constexpr std::string_view BUILTIN_PATH = "Caminho";
inline constexpr int MAX_DEPTH = 8;
inline constexpr std::array<std::string_view, 3> MEMBER_ONLY{"name", "address", "var_type"};
inline constexpr std::array<std::string_view, 18> OVERRIDABLE{
    "kind",     "datatype",    "source",  "value",         "writable",    "deadband",
    "eng_unit", "description", "enabled", "format_string", "write_roles", "read_roles",
    "custom",   "history",     "alarms",  "query",         "expression",  "reference"};

// --- parameters and brace arithmetic ---------------------------------------
bool param_name_match(std::string_view name);
// The parameter list of a UDT as parameter records {name, type, default, description}.
Json clean_params(const Json& raw);
// Parameter name -> value for one instance, then "Instancia" and "Caminho".
Json resolve_params(const Json& udt, const Json& given, const std::string& inst_name,
                    const std::string& inst_path = "");
// The text of one brace content, or nullopt when it is no parameter expression.
std::optional<std::string> calc(std::string_view expr, const Json& params);
std::string sub_text(std::string_view s, const Json& params);
std::string sub_address(const Json& s, const Json& params);
Json sub_deep(const Json& obj, const Json& params);
// A value read as a number (integer or real); InvalidValue otherwise.
Json udt_num(const Json& v);
// A computed number as text: integral reals as integers.
std::string fmt_num(const Json& v);
// The brace contents of a text, trimmed, left to right.
std::vector<std::string> brace_contents(std::string_view s);

// --- definitions -------------------------------------------------------------
Json clean_member(const Json& m);
Json clean_udt(const Json& raw);

// --- expansion -----------------------------------------------------------------
// One member tag of an instance: its path inside the instance, its tag
// definition with the parameters substituted, and the device variable it
// needs (null when none).
struct UdtEntry {
  std::string member;
  Json def;
  Json var;
};
// `udts` is the UDT table of a collection (name -> definition).
std::vector<UdtEntry> expand(const Json& udts, const std::string& udt_name, const Json& given,
                             const std::string& inst_name, const std::string& inst_path = "");
bool uses_udt(const Json& udts, const std::string& name, const std::string& target);

// --- member overrides and member device variables ------------------------------
Json diff(const Json& base, const Json& changed);
Json apply_override(const Json& d, const Json& ov);
// The variable definition for the driver of the member's device; null when
// the driver cannot make a variable from an address.
Json variable_def(std::string_view driver, const Json& spec);

}  // namespace ox::tags
