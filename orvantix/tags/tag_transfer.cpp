// Tag definitions as CSV and JSON texts, and their import into the engine.
#include "orvantix/tags/tag_transfer.hpp"

#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvantix/tags/derived.hpp"
#include "orvantix/tags/engine.hpp"
#include "orvantix/tags/path_dict.hpp"
#include "orvantix/tags/model.hpp"
#include "orvantix/tags/paths.hpp"
#include "orvantix/base/text.hpp"

namespace ox::tags {

namespace {

const Json& member(const Json& d, const char* key) {
  static const Json none;
  if (!d.is_object()) return none;
  auto it = d.find(key);
  return it == d.end() ? none : *it;
}

bool present_and_filled(const Json& v) { return !v.is_null() && !(v.is_structured() && v.empty()) && v != ""; }

// The JSON form of a cell: one line, ", " and ": ", non-ASCII as is.
std::string json_cell(const Json& v) { return json::dump_compact(v, true); }

std::string json_cell_if_filled(const Json& v) { return present_and_filled(v) ? json_cell(v) : std::string(); }

std::string roles_cell(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return {};
  std::string out;
  for (const auto& r : v) {
    if (!out.empty()) out += '|';
    out += r.is_string() ? r.get<std::string>() : json::py_str(r);
  }
  return out;
}

std::string kind_of(const Json& d) {
  const Json& k = member(d, "kind");
  if (k.is_null()) return "memory";
  return fmt_cell(k);
}

std::vector<std::string> tag_row(const Json& d) {
  const std::string kind = kind_of(d);
  const Json& source = member(d, "source");
  const Json& reference = member(d, "reference");
  const Json& writable = member(d, "writable");
  const Json& enabled = member(d, "enabled");
  std::string ref_cell;
  if (reference.is_string())
    ref_cell = reference.get<std::string>();
  else
    ref_cell = fmt_cell(member(reference, "path"));
  const Json& persist = member(d, "persist");
  return {fmt_cell(member(d, "path")),
          kind,
          fmt_cell(member(d, "datatype")),
          fmt_cell(member(d, "deadband")),
          fmt_cell(member(d, "eng_unit")),
          fmt_cell(member(d, "description")),
          writable.is_null() ? "true" : fmt_cell(writable),
          kind == "memory" ? fmt_cell(member(d, "value")) : std::string(),
          fmt_cell(member(source, "device")),
          fmt_cell(member(source, "variable")),
          enabled.is_null() ? "true" : fmt_cell(enabled),
          fmt_cell(member(d, "format_string")),
          json_cell_if_filled(member(d, "custom")),
          json_cell_if_filled(member(d, "history")),
          json_cell_if_filled(member(d, "alarms")),
          json_cell_if_filled(member(d, "query")),
          {},
          {},
          {},
          roles_cell(member(d, "write_roles")),
          expr_cell(member(d, "expression")),
          ref_cell,
          roles_cell(member(d, "read_roles")),
          kind == "memory" && persist.is_boolean() && !persist.get<bool>() ? "false" : std::string()};
}

std::vector<std::string> instance_row(const Json& d) {
  std::vector<std::string> row(CSV_COLUMNS.size());
  row[0] = fmt_cell(member(d, "path"));
  row[1] = "instance";
  row[5] = fmt_cell(member(d, "description"));
  row[16] = fmt_cell(member(d, "udt"));
  const Json& params = member(d, "params");
  row[17] = present_and_filled(params) ? json_cell(params) : "{}";
  row[18] = json_cell_if_filled(member(d, "overrides"));
  return row;
}

void append_cell(std::string& out, const std::string& cell) {
  if (cell.find_first_of(";\"\r\n") == std::string::npos) {
    out += cell;
    return;
  }
  out += '"';
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

template <class Row>
void append_row(std::string& out, const Row& row) {
  bool first = true;
  for (const auto& cell : row) {
    if (!first) out += ';';
    first = false;
    append_cell(out, std::string(cell));
  }
  out += "\r\n";
}

// --- reading ------------------------------------------------------------------

using Record = std::vector<std::string>;

// Cuts the text into records by the usual double-quote rules. A line with
// nothing on it gives no record, except as the very first (the header).
std::vector<Record> read_records(std::string_view s, char sep) {
  std::vector<Record> out;
  std::size_t i = 0;
  const std::size_t n = s.size();
  auto lone_cr = [] {
    throw std::invalid_argument("quebra de linha só com CR fora de aspas (use CR LF ou LF)");
  };
  while (i < n) {
    // An empty line.
    if (s[i] == '\n' || (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n')) {
      if (out.empty()) out.emplace_back();
      i += s[i] == '\n' ? 1 : 2;
      continue;
    }
    if (s[i] == '\r') lone_cr();
    Record rec;
    std::string cell;
    bool ended = false;
    while (!ended) {
      // One cell.
      if (i < n && s[i] == '"') {
        ++i;
        while (i < n) {
          if (s[i] == '"') {
            if (i + 1 < n && s[i + 1] == '"') {
              cell += '"';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          cell += s[i++];
        }
      }
      // The rest of the cell up to a separator or a line end (text after a
      // closing quote joins the cell).
      while (i < n && s[i] != sep && s[i] != '\r' && s[i] != '\n') cell += s[i++];
      rec.push_back(std::move(cell));
      cell.clear();
      if (i >= n) {
        ended = true;
      } else if (s[i] == sep) {
        ++i;
      } else if (s[i] == '\n') {
        ++i;
        ended = true;
      } else {  // '\r'
        if (i + 1 < n && s[i + 1] == '\n') {
          i += 2;
          ended = true;
        } else {
          lone_cr();
        }
      }
    }
    out.push_back(std::move(rec));
  }
  return out;
}

Json json_or_invalid(const std::string& cell) {
  try {
    return json::parse(cell);
  } catch (const Error&) {
    return "inválido";
  }
}

bool word_in(const std::string& cell, std::initializer_list<std::string_view> words) {
  const std::string low = text::lower(cell);
  for (auto w : words)
    if (low == w) return true;
  return false;
}

// One data record read through the header: cells by column name (trimmed),
// the later of two equal names winning, missing cells empty.
class Row {
 public:
  Row(const std::unordered_map<std::string, std::size_t>& columns, const Record& rec) : columns_(columns), rec_(rec) {}
  bool has(const char* name) const { return columns_.contains(name); }
  std::string cell(const char* name) const {
    auto it = columns_.find(name);
    if (it == columns_.end() || it->second >= rec_.size()) return {};
    return text::strip(rec_[it->second]);
  }

 private:
  const std::unordered_map<std::string, std::size_t>& columns_;
  const Record& rec_;
};

Json instance_record(const Row& row) {
  auto cell = [&](const char* k) { return row.cell(k); };
  Json d = Json::object();
  d["path"] = cell("path");
  d["kind"] = "instance";
  d["udt"] = cell("udt");
  for (const char* k : {"params", "overrides"}) {
    const std::string c = cell(k);
    d[k] = c.empty() ? Json::object() : json_or_invalid(c);
  }
  if (const std::string desc = cell("description"); !desc.empty()) d["description"] = desc;
  return d;
}

Json tag_record(const Row& row) {
  auto cell = [&](const char* k) { return row.cell(k); };
  Json d = Json::object();
  d["path"] = cell("path");
  const std::string kind_cell = cell("kind");
  const std::string kind = kind_cell.empty() ? "memory" : kind_cell;
  d["kind"] = kind;
  const std::string datatype = cell("datatype");
  if (!datatype.empty())
    d["datatype"] = datatype;
  else
    d["datatype"] = kind_cell == "device" ? Json() : Json("Float");
  if (const std::string db = cell("deadband"); !db.empty()) d["deadband"] = *num_cell(db);
  for (const char* k : {"eng_unit", "description"})
    if (const std::string c = cell(k); !c.empty()) d[k] = c;
  auto writable = [&] {
    if (const std::string w = cell("writable"); !w.empty()) d["writable"] = word_in(w, {"1", "true", "sim", "yes"});
  };
  if (kind == "device") {
    d["source"] = Json{{"device", cell("device")}, {"variable", cell("variable")}};
    writable();
  } else {
    writable();
    if (!row.has("value"))
      d["value"] = nullptr;
    else if (std::string v = cell("value"); !v.empty())
      d["value"] = std::move(v);
  }
  auto off_words = [](const std::string& c) { return !word_in(c, {"0", "false", "nao", "não", "no"}); };
  if (const std::string c = cell("enabled"); !c.empty()) d["enabled"] = off_words(c);
  for (const char* k : {"format_string", "write_roles", "read_roles"})
    if (const std::string c = cell(k); !c.empty()) d[k] = c;
  if (const std::string c = cell("persist"); !c.empty() && kind == "memory") d["persist"] = off_words(c);
  for (const char* k : {"custom", "history", "alarms"})
    if (const std::string c = cell(k); !c.empty()) d[k] = json_or_invalid(c);
  if (kind == "expression") {
    d.erase("value");
    d.erase("writable");
    const std::string c = cell("expression");
    Json e;
    if (c.size() >= 2 && c.front() == '{' && c.back() == '}') {
      e = json_or_invalid(c);
      if (!e.is_object() || !e.contains("code")) e = nullptr;
    }
    d["expression"] = e.is_null() ? Json{{"code", c}} : std::move(e);
  } else if (kind == "reference") {
    d.erase("value");
    d["reference"] = Json{{"path", cell("reference")}};
  } else if (kind == "query") {
    d.erase("value");
    const std::string c = cell("query");
    Json q = c.empty() ? Json::object() : json_or_invalid(c);
    if (q == "inválido") q = Json::object();
    d["query"] = std::move(q);
  }
  return d;
}

// Tags by their lower-cased path, kept up to date while the import adds and
// moves tags, so that a record matches a tag written in another letter case.
class CaselessPaths {
 public:
  explicit CaselessPaths(const TagEngine& engine) {
    for (auto it = engine.tags_by_path().begin(); it != engine.tags_by_path().end(); ++it) note((*it).first);
  }
  void note(const std::string& path) { by_lower_.emplace(text::lower(path), path); }
  void moved(const std::string& from, const std::string& to) {
    auto it = by_lower_.find(text::lower(from));
    if (it != by_lower_.end() && it->second == from) by_lower_.erase(it);
    by_lower_[text::lower(to)] = to;
  }
  const std::string* find(const std::string& path) const {
    auto it = by_lower_.find(text::lower(path));
    return it == by_lower_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, std::string> by_lower_;
};

}  // namespace

std::string fmt_cell(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return {};
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return json::py_str(v);
    default: return json::py_str(v);
  }
}

std::string expr_cell(const Json& e) {
  if (e.is_string()) return e.get<std::string>();
  if (!e.is_object() || e.empty()) return {};
  const Json& interval = member(e, "interval_ms");
  if (!interval.is_null() && interval != 0 && interval != false) return json_cell(e);
  return fmt_cell(member(e, "code"));
}

std::optional<double> num_cell(std::string_view s) {
  std::string t = text::strip(s);
  if (t.empty()) return std::nullopt;
  for (char& c : t)
    if (c == ',') c = '.';
  // A sign, digits with an optional fraction, an optional exponent.
  std::size_t i = 0;
  const std::size_t n = t.size();
  auto digits = [&] {
    const std::size_t from = i;
    while (i < n && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < n && t[i] == '.') {
    ++i;
    mantissa += digits();
  }
  bool ok = mantissa > 0;
  if (ok && i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    ok = digits() > 0;
  }
  if (!ok || i != n) throw std::invalid_argument("could not convert string to float: " + text::py_repr(t));
  return std::stod(t);
}

std::string csv_text(const Json& defs) {
  std::string out;
  append_row(out, CSV_COLUMNS);
  if (!defs.is_array()) return out;
  for (const auto& d : defs) {
    if (member(d, "kind") == "instance")
      append_row(out, instance_row(d));
    else
      append_row(out, tag_row(d));
  }
  return out;
}

std::string json_text(const Json& defs) {
  json::DumpOptions o;
  o.final_newline = false;
  return json::dump_file_text(defs, o);
}

std::string export_csv(const TagEngine& engine) { return csv_text(engine.export_defs()); }

std::string export_json(const TagEngine& engine) { return json_text(engine.export_defs()); }

Json parse_csv(std::string_view s) {
  while (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  // The separator: ";" unless the header line holds more "," than ";".
  const std::string_view header_line = s.substr(0, s.find_first_of("\r\n"));
  std::size_t semis = 0;
  std::size_t commas = 0;
  if (!text::strip(s).empty()) {
    for (char c : header_line) {
      if (c == ';') ++semis;
      if (c == ',') ++commas;
    }
  }
  const char sep = semis >= commas ? ';' : ',';
  std::vector<Record> records = read_records(s, sep);
  Json out = Json::array();
  if (records.empty()) return out;
  std::unordered_map<std::string, std::size_t> columns;
  for (std::size_t c = 0; c < records.front().size(); ++c) columns[text::strip(records.front()[c])] = c;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const Row row(columns, records[r]);
    if (row.cell("path").empty()) {
      out.push_back(Json::object());
      continue;
    }
    if (text::lower(row.cell("kind")) == "instance")
      out.push_back(instance_record(row));
    else
      out.push_back(tag_record(row));
  }
  return out;
}

Json import_defs(TagEngine& engine, const Json& defs, const ImportGuard& guard) {
  Json errors = Json::array();
  std::int64_t created = 0;
  std::int64_t updated = 0;
  {
    auto scope = engine.derived->bulk_changes();
    CaselessPaths caseless(engine);
    // Instance paths by their lower-cased form, kept up to date as the import
    // adds instances.
    std::unordered_map<std::string, std::string> instances;
    for (const auto& [path, rec] : engine.instances()) instances.emplace(text::lower(path), path);
    std::int64_t line = 0;
    for (const auto& item : defs) {
      ++line;
      try {
        if (!item.is_object() || !text::truthy(member(item, "path"))) throw InvalidValue("linha sem 'path'");
        const std::string norm = normalize_path(item["path"]);
        if (member(item, "kind") == "instance") {
          if (auto it = instances.find(text::lower(norm)); it != instances.end()) {
            Json changes = Json::object();
            for (const char* key : {"params", "udt", "description", "overrides"})
              if (item.contains(key)) changes[key] = item[key];
            engine.update_instance(Json(it->second), changes);
            ++updated;
          } else {
            if (guard) guard(item["path"], std::nullopt);
            engine.add_instance(item);
            // Kept under the path the engine stored, whose collection is
            // written canonically, so that a later row in another letter
            // case changes this very instance.
            const auto [coll, rel] = split_path(norm);
            const std::string stored = full_path(engine.user_collection(coll), rel);
            instances.emplace(text::lower(stored), stored);
            ++created;
          }
          continue;
        }
        const std::string* existing = nullptr;
        if (engine.tags_by_path().find(norm) != nullptr)
          existing = &norm;
        else
          existing = caseless.find(norm);
        if (existing != nullptr) {
          const std::string old_path = *existing;
          TagPtr before = engine.get(std::string_view(old_path));
          if (guard) guard(item["path"], before->id);
          TagPtr tag = engine.update_tag(Json(old_path), item);
          if (tag->path != old_path) caseless.moved(old_path, tag->path);
          ++updated;
        } else {
          if (guard) guard(item["path"], std::nullopt);
          TagPtr tag = engine.add_tag(item);
          caseless.note(tag->path);
          ++created;
        }
      } catch (const TagError& e) {
        errors.push_back(Json{{"line", line}, {"path", member(item, "path")}, {"error", e.message()}});
      } catch (const std::invalid_argument& e) {
        errors.push_back(Json{{"line", line}, {"path", member(item, "path")}, {"error", e.what()}});
      } catch (const nlohmann::json::type_error& e) {
        errors.push_back(Json{{"line", line}, {"path", member(item, "path")}, {"error", e.what()}});
      }
    }
  }
  return Json{{"created", created}, {"updated", updated}, {"errors", std::move(errors)}};
}

}  // namespace ox::tags
