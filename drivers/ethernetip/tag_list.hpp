#pragma once
// The controller's tag list as the client loads it (controller scope and
// program scopes, with the definition of every structure type), how a Logix
// tag path resolves against it, and the tag datatype a Logix type suggests.
//
// A loaded list is never changed: a reload builds a new one and swaps the
// pointer, so a reader holding the old list keeps a consistent copy.
#include <array>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "drivers/ethernetip/cip.hpp"

namespace ox::drivers::ethernetip {

using Json = nlohmann::ordered_json;

struct StructDef;

// One member of a structure type, hidden members included.
struct MemberDef {
  std::string name;
  std::string data_type_name;               // "DINT", or the structure's name
  std::uint16_t type_code = 0;              // atomic code; 0 for a structure
  std::shared_ptr<const StructDef> structure;
  std::uint32_t array = 0;                  // element count of a member array
  std::uint32_t offset = 0;                 // byte offset in the structure
  int bit = -1;                             // a BOOL kept in a host integer
  bool hidden = false;

  bool is_struct() const { return structure != nullptr; }
};

struct StructDef {
  std::string name;
  std::uint16_t handle = 0;      // the structure handle written with A0 02
  std::uint32_t instance = 0;    // the template instance
  std::uint32_t size = 0;        // bytes of one value
  std::vector<MemberDef> members;         // declaration order
  std::vector<std::string> attributes;    // visible member names, in order
  std::uint32_t string = 0;      // character capacity of a string type, else 0

  const MemberDef* member(std::string_view name) const;
};

struct TagDef {
  std::string name;             // "Program:P.T" for program tags
  std::uint32_t instance = 0;
  std::string data_type_name;
  std::uint16_t type_code = 0;  // atomic code; 0 for a structure
  std::shared_ptr<const StructDef> structure;
  int dim = 0;
  std::array<std::uint32_t, 3> dimensions{};
  std::string external_access;

  bool is_struct() const { return structure != nullptr; }
  std::string tag_type() const { return is_struct() ? "struct" : "atomic"; }
  // Elements of the whole tag (1 when it is no array).
  std::uint64_t elements() const;
};

// The tag list in controller order, with an index by exact name.
class TagList {
 public:
  void add(TagDef def);
  const TagDef* find(std::string_view name) const;
  std::size_t size() const { return tags_.size(); }
  const std::vector<TagDef>& tags() const { return tags_; }
  // Program names, without "Program:".
  std::vector<std::string> programs;

 private:
  std::vector<TagDef> tags_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A tag or member definition in the form the driver reads: "tag_type",
// "data_type_name", "data_type" (the type name, or the structure's
// "attributes", "internal_tags" and "string"), "dim", "dimensions",
// "external_access"; members carry "array" instead of the dimensions.
Json to_json(const TagDef& t);
Json to_json(const StructDef& s);
Json to_json(const MemberDef& m);

// --- resolution of tag paths ---------------------------------------------------

// Cuts a path at its dots; a program scope keeps its tag: "Program:P.T.M"
// is ("Program:P.T", ["M"]).
std::pair<std::string, std::vector<std::string>> split_tag(std::string_view tag);
// The text before the first "[".
std::string strip_index(std::string_view name);

// What one path of the tag list denotes.
struct EipPathDef {
  std::optional<std::string> type;
  std::optional<std::string> tag_type;
  // The type name, or the structure to descend into.
  std::variant<std::monostate, std::string, std::shared_ptr<const StructDef>> data_type;
  std::vector<std::uint32_t> dims;  // sizes when the path is a whole array
  std::optional<std::string> access;
  // Set (to the path) for a bare program path, and nothing else is.
  std::optional<std::string> program;
};

// The path is not in the tag list; what() is the whole path.
class PathNotFound : public std::out_of_range {
 public:
  explicit PathNotFound(const std::string& path) : std::out_of_range(path) {}
};

// Resolves a path of the tag list. Indices are not checked against the
// sizes; a bit number never resolves (an integer has no members).
EipPathDef describe(const TagList& tags, std::string_view path);
bool is_string(const EipPathDef& d);
// "Bool", "Float", "Int" or "String" for a Logix type name, letter case ignored.
std::string orvantix_type(std::string_view logix_type);

inline constexpr std::array<std::string_view, 2> FLOAT_TYPES{"REAL", "LREAL"};

// --- the wire form of the Symbol and Template objects -------------------------

// The attributes asked of each symbol instance: name, type, dimensions and
// external access.
inline constexpr std::array<std::uint16_t, 4> SYMBOL_ATTRIBUTES{1, 2, 8, 10};

struct SymbolEntry {
  std::uint32_t instance = 0;
  std::string name;
  std::uint16_t type = 0;
  std::array<std::uint32_t, 3> dims{};
  std::uint8_t access = 0;

  bool is_struct() const { return (type & 0x8000) != 0; }
  bool is_system() const { return (type & 0x1000) != 0; }
  int dim() const { return (type >> 13) & 0x3; }
  std::uint16_t code() const { return type & 0x0FFF; }
};
std::vector<SymbolEntry> parse_symbol_page(ByteView data);
// Symbols that are not user tags: system symbols, "__" names, and names
// of other scopes ("Map:", "Task:"). Program instances are kept apart.
bool user_symbol(const SymbolEntry& s);
std::string access_text(std::uint8_t a);

struct TemplateInfo {
  std::uint16_t handle = 0;
  std::uint16_t members = 0;
  std::uint32_t definition_words = 0;
  std::uint32_t size = 0;
};
TemplateInfo parse_template_attributes(ByteView data);
// The bytes of the template definition that Read Template returns.
std::uint32_t template_bytes(const TemplateInfo& t);

// One member as the template definition gives it.
struct RawMember {
  std::uint16_t info = 0;  // array count or bit number
  std::uint16_t type = 0;  // atomic code, or 0x8000 | template instance
  std::uint32_t offset = 0;
  std::string name;
};
struct RawTemplate {
  std::string name;  // before ";"
  std::vector<RawMember> members;
};
RawTemplate parse_template(ByteView def, std::uint16_t member_count);
// A member hidden from users: the host integers of BOOL members and "__" names.
bool hidden_member(std::string_view name);

}  // namespace ox::drivers::ethernetip
