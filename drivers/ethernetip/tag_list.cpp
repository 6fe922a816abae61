#include "drivers/ethernetip/tag_list.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>


namespace ox::drivers::ethernetip {

const MemberDef* StructDef::member(std::string_view name) const {
  for (const auto& m : members)
    if (m.name == name) return &m;
  return nullptr;
}

std::uint64_t TagDef::elements() const {
  std::uint64_t n = 1;
  for (int i = 0; i < dim && i < 3; ++i) n *= dimensions[static_cast<std::size_t>(i)];
  return n;
}

void TagList::add(TagDef def) {
  auto [it, fresh] = index_.emplace(def.name, tags_.size());
  if (!fresh) {
    tags_[it->second] = std::move(def);
    return;
  }
  tags_.push_back(std::move(def));
}

const TagDef* TagList::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &tags_[it->second];
}

Json to_json(const StructDef& s) {
  Json members = Json::object();
  for (const auto& m : s.members) members[m.name] = to_json(m);
  Json out = Json::object();
  out["name"] = s.name;
  out["attributes"] = s.attributes;
  out["internal_tags"] = std::move(members);
  if (s.string) out["string"] = s.string;
  return out;
}

Json to_json(const MemberDef& m) {
  Json out = Json::object();
  out["tag_type"] = m.is_struct() ? "struct" : "atomic";
  out["data_type_name"] = m.data_type_name;
  out["data_type"] = m.is_struct() ? to_json(*m.structure) : Json(m.data_type_name);
  out["array"] = m.array;
  if (m.bit >= 0) out["bit"] = m.bit;
  out["offset"] = m.offset;
  return out;
}

Json to_json(const TagDef& t) {
  Json out = Json::object();
  out["tag_name"] = t.name;
  out["instance_id"] = t.instance;
  out["tag_type"] = t.tag_type();
  out["data_type_name"] = t.data_type_name;
  out["data_type"] = t.is_struct() ? to_json(*t.structure) : Json(t.data_type_name);
  out["dim"] = t.dim;
  out["dimensions"] = Json::array({t.dimensions[0], t.dimensions[1], t.dimensions[2]});
  out["external_access"] = t.external_access;
  return out;
}

// --- resolution ----------------------------------------------------------------

std::pair<std::string, std::vector<std::string>> split_tag(std::string_view tag) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const auto dot = tag.find('.', start);
    parts.emplace_back(tag.substr(start, dot == std::string_view::npos ? tag.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::string base = std::move(parts.front());
  std::vector<std::string> members(parts.begin() + 1, parts.end());
  if (base.starts_with("Program:") && !members.empty()) {
    base += "." + members.front();
    members.erase(members.begin());
  }
  return {std::move(base), std::move(members)};
}

std::string strip_index(std::string_view name) { return std::string(name.substr(0, name.find('['))); }

EipPathDef describe(const TagList& tags, std::string_view path) {
  EipPathDef d;
  if (path.starts_with("Program:") && path.find('.') == std::string_view::npos) {
    d.program = std::string(path);
    return d;
  }
  auto [base, members] = split_tag(path);
  const TagDef* t = tags.find(strip_index(base));
  if (t == nullptr) throw PathNotFound(std::string(path));
  d.type = t->data_type_name;
  d.tag_type = t->tag_type();
  if (t->is_struct())
    d.data_type = t->structure;
  else
    d.data_type = t->data_type_name;
  for (int i = 0; i < t->dim && i < 3; ++i) d.dims.push_back(t->dimensions[static_cast<std::size_t>(i)]);
  d.access = t->external_access;
  if (base.find('[') != std::string::npos) d.dims.clear();
  for (const std::string& m : members) {
    const auto* sd = std::get_if<std::shared_ptr<const StructDef>>(&d.data_type);
    if (sd == nullptr || !*sd || !d.dims.empty()) throw PathNotFound(std::string(path));
    const MemberDef* md = (*sd)->member(strip_index(m));
    if (md == nullptr) throw PathNotFound(std::string(path));
    d.type = md->data_type_name;
    d.tag_type = md->is_struct() ? "struct" : "atomic";
    if (md->is_struct())
      d.data_type = md->structure;
    else
      d.data_type = md->data_type_name;
    d.dims.clear();
    if (md->array != 0 && m.find('[') == std::string::npos) d.dims.push_back(md->array);
  }
  return d;
}

bool is_string(const EipPathDef& d) {
  const auto* sd = std::get_if<std::shared_ptr<const StructDef>>(&d.data_type);
  return sd && *sd && (*sd)->string != 0;
}

std::string orvantix_type(std::string_view logix_type) {
  // Logix type names are ASCII.
  std::string t(logix_type);
  for (char& c : t)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (t == "BOOL" || t == "BIT") return "Bool";
  if (t == "REAL" || t == "LREAL") return "Float";
  for (const char* n : {"SINT", "INT", "DINT", "LINT", "USINT", "UINT", "UDINT", "ULINT", "BYTE", "WORD", "DWORD"})
    if (t == n) return "Int";
  return "String";
}

// --- wire forms ----------------------------------------------------------------

std::vector<SymbolEntry> parse_symbol_page(ByteView data) {
  std::vector<SymbolEntry> out;
  Reader r(data);
  while (r.left() > 0) {
    SymbolEntry s;
    s.instance = r.u32();
    const std::uint16_t len = r.u16();
    auto name = r.take(len);
    s.name.assign(name.begin(), name.end());
    s.type = r.u16();
    for (auto& d : s.dims) d = r.u32();
    s.access = r.u8();
    out.push_back(std::move(s));
  }
  return out;
}

bool user_symbol(const SymbolEntry& s) {
  if (s.is_system() || s.name.empty() || s.name.starts_with("__")) return false;
  return s.name.find(':') == std::string::npos;
}

std::string access_text(std::uint8_t a) {
  switch (a) {
    case 0:
      return "Read/Write";
    case 2:
      return "Read Only";
    case 3:
      return "None";
    default:
      return "Unknown";
  }
}

TemplateInfo parse_template_attributes(ByteView data) {
  Reader r(data);
  TemplateInfo t;
  const std::uint16_t count = r.u16();
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint16_t id = r.u16();
    const std::uint16_t status = r.u16();
    if (status != 0) throw CipError(fmt::format("template attribute {} refused: {}", id, status_text(static_cast<std::uint8_t>(status))));
    switch (id) {
      case 1:
        t.handle = r.u16();
        break;
      case 2:
        t.members = r.u16();
        break;
      case 4:
        t.definition_words = r.u32();
        break;
      case 5:
        t.size = r.u32();
        break;
      default:
        throw CipError(fmt::format("template attribute {} not understood", id));
    }
  }
  return t;
}

std::uint32_t template_bytes(const TemplateInfo& t) {
  // The definition size counts 23 bytes of the object's own header.
  const std::uint64_t total = static_cast<std::uint64_t>(t.definition_words) * 4;
  return total > 23 ? static_cast<std::uint32_t>(std::min<std::uint64_t>(total - 23, 1u << 24)) : 0;
}

namespace {
std::string next_cstring(Reader& r) {
  std::string s;
  while (r.left() > 0) {
    const std::uint8_t c = r.u8();
    if (c == 0) break;
    s.push_back(static_cast<char>(c));
  }
  return s;
}
}  // namespace

RawTemplate parse_template(ByteView def, std::uint16_t member_count) {
  Reader r(def);
  RawTemplate t;
  if (member_count > r.left() / 8) throw CipError("template definition shorter than its members");
  t.members.resize(member_count);
  for (auto& m : t.members) {
    m.info = r.u16();
    m.type = r.u16();
    m.offset = r.u32();
  }
  std::string head = next_cstring(r);
  t.name = head.substr(0, head.find(';'));
  for (auto& m : t.members) m.name = next_cstring(r);
  return t;
}

bool hidden_member(std::string_view name) {
  return name.starts_with("ZZZZZZZZZZ") || name.starts_with("__");
}

}  // namespace ox::drivers::ethernetip
