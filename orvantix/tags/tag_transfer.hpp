#pragma once
// Tag definitions as files: the CSV table and the JSON list that users
// download, edit and send back, and the import that applies such a list to
// the engine record by record. Nothing here reads or writes files, logs or
// saves: saving the definitions after an import is the caller's business.
//
// Threading: the import changes the engine, so it runs on the event-loop
// thread; the text functions are pure.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orvantix/base/json.hpp"

namespace ox::tags {

class TagEngine;

// The columns of the CSV table, in the order of every header row.
inline constexpr std::array<std::string_view, 24> CSV_COLUMNS{
    "path",   "kind",          "datatype", "deadband", "eng_unit", "description", "writable",    "value",
    "device", "variable",      "enabled",  "format_string", "custom", "history",  "alarms",      "query",
    "udt",    "params",        "overrides", "write_roles", "expression", "reference", "read_roles", "persist"};

// The CSV table (";" between cells, CR LF after every row, header first) of
// every user tag and UDT instance definition. No byte-order mark: the
// download adds it.
std::string export_csv(const TagEngine& engine);
// The JSON list of the same definitions, indented by 2, non-ASCII as is, no
// final line break.
std::string export_json(const TagEngine& engine);

// The same two texts for a list of definition records the caller took (and
// perhaps trimmed) itself.
std::string csv_text(const Json& defs);
std::string json_text(const Json& defs);

// Reads a CSV table (byte-order marks at the start ignored, ";" or ","
// told from the header line) into definition records; a row without a path
// gives an empty record, so that the import reports it by its place.
// Throws std::invalid_argument for a deadband cell that is not a number and
// for a text that cannot be cut into records (a lone CR ending a line).
Json parse_csv(std::string_view text);

// Called before a record creates a tag (`me` empty) or changes the tag with
// id `me`, with the record's path member; throws to refuse the record.
using ImportGuard = std::function<void(const Json& path, std::optional<std::int64_t> me)>;

// Applies the records in order inside one bulk-change block: an existing tag
// or UDT instance (path compared without letter case) is changed, a new one
// created. A record
// refused by a tag error or an invalid or wrong-typed value becomes an entry
// of `errors` ({line, path, error}) and the next record follows. Returns
// {created, updated, errors}.
Json import_defs(TagEngine& engine, const Json& defs, const ImportGuard& guard = {});

// Cell forms of the export: the text form of a value, the expression cell,
// and the number reader of the deadband column (nullopt for an empty text;
// std::invalid_argument for a text that is not a decimal number).
std::string fmt_cell(const Json& v);
std::string expr_cell(const Json& e);
std::optional<double> num_cell(std::string_view s);

}  // namespace ox::tags
