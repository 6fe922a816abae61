#include "drivers/ethernetip/cip.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace ox::drivers::ethernetip {

// --- errors -----------------------------------------------------------------

CipError::CipError(const std::string& text, std::string kind, std::shared_ptr<const ErrorLink> cause)
    : std::runtime_error(text), kind_(std::move(kind)), cause_(std::move(cause)) {}

std::shared_ptr<const ErrorLink> CipError::chain() const { return error_link(kind_, what(), cause_); }

CipCommError::CipCommError(const std::string& text, std::shared_ptr<const ErrorLink> cause)
    : CipError(text, "CipCommError", std::move(cause)) {}

std::shared_ptr<const ErrorLink> error_link(std::string kind, std::string text,
                                            std::shared_ptr<const ErrorLink> cause) {
  return std::make_shared<const ErrorLink>(ErrorLink{std::move(kind), std::move(text), std::move(cause)});
}

// --- bytes ---------------------------------------------------------------------

void put_u8(Bytes& b, std::uint8_t v) { b.push_back(v); }
void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_bytes(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }

ByteView Reader::take(std::size_t n) {
  if (n > left()) throw CipError(fmt::format("not enough data in the reply ({} of {} bytes)", left(), n));
  ByteView out = d_.subspan(pos_, n);
  pos_ += n;
  return out;
}
std::uint8_t Reader::u8() { return take(1)[0]; }
std::uint16_t Reader::u16() {
  auto b = take(2);
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t Reader::u32() {
  auto b = take(4);
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
std::uint64_t Reader::u64() {
  const std::uint64_t lo = u32();
  const std::uint64_t hi = u32();
  return lo | (hi << 32);
}

// --- encapsulation ---------------------------------------------------------------

namespace encap {

Bytes frame(std::uint16_t command, std::uint32_t session, std::uint64_t context, ByteView data) {
  if (data.size() > MAX_DATA) throw CipError("request too large for one encapsulation frame");
  Bytes b;
  b.reserve(HEADER_SIZE + data.size());
  put_u16(b, command);
  put_u16(b, static_cast<std::uint16_t>(data.size()));
  put_u32(b, session);
  put_u32(b, 0);
  put_u64(b, context);
  put_u32(b, 0);
  put_bytes(b, data);
  return b;
}

Header parse_header(ByteView h) {
  Reader r(h);
  Header out;
  out.command = r.u16();
  out.length = r.u16();
  out.session = r.u32();
  out.status = r.u32();
  out.context = r.u64();
  out.options = r.u32();
  return out;
}

Bytes register_session_data() {
  Bytes b;
  put_u16(b, 1);  // protocol version
  put_u16(b, 0);  // options
  return b;
}

namespace {
Bytes cpf(std::uint16_t addr_type, ByteView addr, std::uint16_t data_type, ByteView data) {
  Bytes b;
  put_u32(b, 0);  // interface handle: CIP
  put_u16(b, 0);  // time-out: the encapsulation leaves it to the CIP layer
  put_u16(b, 2);
  put_u16(b, addr_type);
  put_u16(b, static_cast<std::uint16_t>(addr.size()));
  put_bytes(b, addr);
  put_u16(b, data_type);
  put_u16(b, static_cast<std::uint16_t>(data.size()));
  put_bytes(b, data);
  return b;
}
}  // namespace

Bytes rr_data(ByteView message) { return cpf(ITEM_NULL, {}, ITEM_UNCONNECTED_DATA, message); }

Bytes unit_data(std::uint32_t connection_id, ByteView connected) {
  Bytes id;
  put_u32(id, connection_id);
  return cpf(ITEM_CONNECTED_ADDRESS, id, ITEM_CONNECTED_DATA, connected);
}

std::vector<Item> parse_items(ByteView data) {
  Reader r(data);
  r.skip(6);
  const std::uint16_t count = r.u16();
  // Each item needs 4 bytes at least: a larger count is a lie.
  if (count > r.left() / 4) throw CipError("malformed reply: item count beyond the data");
  std::vector<Item> items;
  items.reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    Item it;
    it.type = r.u16();
    const std::uint16_t len = r.u16();
    it.data = r.take(len);
    items.push_back(it);
  }
  return items;
}

}  // namespace encap

// --- paths -------------------------------------------------------------------

namespace {
void put_logical(Bytes& p, std::uint8_t kind, std::uint32_t v) {
  if (v <= 0xFF) {
    p.push_back(kind);
    p.push_back(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFFFF) {
    p.push_back(kind | 1);
    p.push_back(0);
    put_u16(p, static_cast<std::uint16_t>(v));
  } else {
    p.push_back(kind | 2);
    p.push_back(0);
    put_u32(p, v);
  }
}

bool symbol_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == ':';
}

std::optional<std::uint32_t> number(std::string_view s) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}
}  // namespace

void put_class(Bytes& path, std::uint32_t cls) { put_logical(path, 0x20, cls); }
void put_instance(Bytes& path, std::uint32_t inst) { put_logical(path, 0x24, inst); }
void put_attribute(Bytes& path, std::uint32_t attr) { put_logical(path, 0x30, attr); }
void put_element(Bytes& path, std::uint32_t index) { put_logical(path, 0x28, index); }

void put_symbol(Bytes& path, std::string_view name) {
  if (name.empty() || name.size() > 255) throw CipError(fmt::format("invalid tag request '{}'", name));
  path.push_back(0x91);
  path.push_back(static_cast<std::uint8_t>(name.size()));
  path.insert(path.end(), name.begin(), name.end());
  if (name.size() % 2) path.push_back(0);
}

Bytes route_path(std::string_view route) {
  Bytes p;
  if (route.empty()) return p;
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto slash = route.find('/', start);
    parts.push_back(route.substr(start, slash == std::string_view::npos ? route.npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() == 1) {
    auto slot = number(parts[0]);
    if (!slot || *slot > 255) throw CipError(fmt::format("invalid route '{}'", route));
    p = {0x01, static_cast<std::uint8_t>(*slot)};
    return p;
  }
  if (parts.size() % 2) throw CipError(fmt::format("invalid route '{}': port/address pairs", route));
  for (std::size_t i = 0; i < parts.size(); i += 2) {
    std::uint32_t port = 0;
    if (parts[i] == "backplane" || parts[i] == "bp") {
      port = 1;
    } else if (parts[i] == "enet" || parts[i] == "a") {
      port = 2;
    } else if (parts[i] == "b") {
      port = 3;
    } else if (auto n = number(parts[i]); n && *n >= 1 && *n <= 14) {
      port = *n;
    } else {
      throw CipError(fmt::format("invalid route '{}': unknown port '{}'", route, parts[i]));
    }
    const std::string_view addr = parts[i + 1];
    if (auto n = number(addr); n && *n <= 255) {
      p.push_back(static_cast<std::uint8_t>(port));
      p.push_back(static_cast<std::uint8_t>(*n));
    } else {
      if (addr.empty() || addr.size() > 255) throw CipError(fmt::format("invalid route '{}'", route));
      p.push_back(static_cast<std::uint8_t>(0x10 | port));
      p.push_back(static_cast<std::uint8_t>(addr.size()));
      p.insert(p.end(), addr.begin(), addr.end());
      if (addr.size() % 2) p.push_back(0);
    }
  }
  return p;
}

PathParts split_connection_path(std::string_view path) {
  PathParts out;
  const auto slash = path.find('/');
  const std::string_view hostport = path.substr(0, slash);
  if (slash != std::string_view::npos) out.route = std::string(path.substr(slash + 1));
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    out.host = std::string(hostport);
  } else {
    out.host = std::string(hostport.substr(0, colon));
    auto port = number(hostport.substr(colon + 1));
    if (!port || *port == 0 || *port > 65535) throw CipError(fmt::format("invalid connection path '{}'", path));
    out.port = static_cast<std::uint16_t>(*port);
  }
  if (out.host.empty()) throw CipError(fmt::format("invalid connection path '{}'", path));
  return out;
}

Bytes tag_path(std::string_view name) {
  Bytes p;
  auto bad = [&] { return CipError(fmt::format("invalid tag request '{}'", name)); };
  if (name.empty()) throw bad();
  std::size_t start = 0;
  // "Program:X" is one symbol; a dot inside it separates it from its tag.
  while (start <= name.size()) {
    const auto dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    const auto open = part.find('[');
    std::string_view sym = part.substr(0, open);
    if (sym.empty()) throw bad();
    for (char c : sym)
      if (!symbol_char(c)) throw bad();
    put_symbol(p, sym);
    if (open != std::string_view::npos) {
      if (part.back() != ']') throw bad();
      std::string_view idx = part.substr(open + 1, part.size() - open - 2);
      std::size_t k = 0;
      for (;;) {
        const auto comma = idx.find(',', k);
        auto n = number(idx.substr(k, comma == std::string_view::npos ? idx.npos : comma - k));
        if (!n) throw bad();
        put_element(p, *n);
        if (comma == std::string_view::npos) break;
        k = comma + 1;
      }
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (p.size() > 510) throw bad();
  return p;
}

// --- message router ----------------------------------------------------------

Bytes mr_request(std::uint8_t service, ByteView path, ByteView data) {
  if (path.size() % 2 || path.size() > 510) throw CipError("invalid tag request: request path");
  Bytes b;
  b.reserve(2 + path.size() + data.size());
  b.push_back(service);
  b.push_back(static_cast<std::uint8_t>(path.size() / 2));
  put_bytes(b, path);
  put_bytes(b, data);
  return b;
}

MrReply parse_mr_reply(ByteView msg) {
  Reader r(msg);
  MrReply out;
  const std::uint8_t svc = r.u8();
  if (!(svc & 0x80)) throw CipError("malformed reply: not a reply service");
  out.service = svc & 0x7F;
  r.skip(1);
  out.status = r.u8();
  const std::uint8_t ext = r.u8();
  for (int i = 0; i < ext; ++i) out.ext_status.push_back(r.u16());
  out.data = r.rest();
  return out;
}

std::string status_text(std::uint8_t status, const std::vector<std::uint16_t>& ext) {
  static const std::array<std::pair<std::uint8_t, const char*>, 19> names{{
      {0x00, "success"},
      {0x01, "connection failure"},
      {0x02, "resource unavailable"},
      {0x03, "invalid parameter value"},
      {0x04, "path segment error"},
      {0x05, "path destination unknown"},
      {0x06, "partial transfer"},
      {0x08, "service not supported"},
      {0x09, "invalid attribute value"},
      {0x0A, "attribute list error"},
      {0x0C, "object state conflict"},
      {0x10, "device state conflict"},
      {0x11, "reply data too large"},
      {0x13, "not enough data"},
      {0x14, "attribute not supported"},
      {0x15, "too much data"},
      {0x1E, "embedded service error"},
      {0x26, "path size invalid"},
      {0xFF, "general error"},
  }};
  std::string out = fmt::format("status 0x{:02x}", status);
  for (const auto& [code, name] : names)
    if (code == status) out = name;
  if (!ext.empty()) out += fmt::format(" (extended status 0x{:04x})", ext.front());
  return out;
}

Bytes multiple_service(const std::vector<Bytes>& requests) {
  Bytes data;
  put_u16(data, static_cast<std::uint16_t>(requests.size()));
  std::size_t offset = 2 + 2 * requests.size();
  for (const auto& r : requests) {
    put_u16(data, static_cast<std::uint16_t>(offset));
    offset += r.size();
  }
  for (const auto& r : requests) put_bytes(data, r);
  Bytes path;
  put_class(path, 0x02);
  put_instance(path, 0x01);
  return mr_request(service::MULTIPLE_SERVICE, path, data);
}

std::vector<ByteView> split_multiple_reply(ByteView data) {
  Reader r(data);
  const std::uint16_t count = r.u16();
  if (count > r.left() / 2) throw CipError("malformed reply: service count beyond the data");
  std::vector<std::uint16_t> offsets(count);
  for (auto& o : offsets) o = r.u16();
  std::vector<ByteView> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = offsets[i];
    const std::size_t to = i + 1 < count ? offsets[i + 1] : data.size();
    if (from < 2 + 2 * static_cast<std::size_t>(count) || from > to || to > data.size())
      throw CipError("malformed reply: service offsets out of order");
    out.push_back(data.subspan(from, to - from));
  }
  return out;
}

Bytes unconnected_send(ByteView message, ByteView route) {
  if (route.empty()) return Bytes(message.begin(), message.end());
  Bytes data;
  put_u8(data, 0x0A);  // priority and tick time
  put_u8(data, 0x0E);  // time-out ticks
  put_u16(data, static_cast<std::uint16_t>(message.size()));
  put_bytes(data, message);
  if (message.size() % 2) put_u8(data, 0);
  put_u8(data, static_cast<std::uint8_t>(route.size() / 2));
  put_u8(data, 0);
  put_bytes(data, route);
  Bytes path;
  put_class(path, 0x06);
  put_instance(path, 0x01);
  return mr_request(service::UNCONNECTED_SEND, path, data);
}

// --- Connection Manager ------------------------------------------------------

namespace {
Bytes connection_path(ByteView route) {
  Bytes p(route.begin(), route.end());
  put_class(p, 0x02);
  put_instance(p, 0x01);
  return p;
}
Bytes cm_path() {
  Bytes path;
  put_class(path, 0x06);
  put_instance(path, 0x01);
  return path;
}
}  // namespace

Bytes forward_open(const ForwardOpen& f, ByteView route) {
  Bytes d;
  put_u8(d, 0x0A);
  put_u8(d, 0x0E);
  put_u32(d, f.ot_id);
  put_u32(d, f.to_id);
  put_u16(d, f.serial);
  put_u16(d, f.vendor);
  put_u32(d, f.originator);
  put_u8(d, 0x03);  // time-out multiplier
  put_u8(d, 0);
  put_u8(d, 0);
  put_u8(d, 0);
  for (int dir = 0; dir < 2; ++dir) {
    put_u32(d, f.rpi_us);
    // Point-to-point, high priority, variable size.
    if (f.large)
      put_u32(d, 0x42000000u | f.size);
    else
      put_u16(d, static_cast<std::uint16_t>(0x4200 | (f.size & 0x1FF)));
  }
  put_u8(d, 0xA3);  // class 3, application trigger, server
  const Bytes cp = connection_path(route);
  put_u8(d, static_cast<std::uint8_t>(cp.size() / 2));
  put_bytes(d, cp);
  return mr_request(f.large ? service::LARGE_FORWARD_OPEN : service::FORWARD_OPEN, cm_path(), d);
}

std::uint32_t parse_forward_open_reply(ByteView data) {
  Reader r(data);
  return r.u32();
}

Bytes forward_close(const ForwardOpen& f, ByteView route) {
  Bytes d;
  put_u8(d, 0x0A);
  put_u8(d, 0x0E);
  put_u16(d, f.serial);
  put_u16(d, f.vendor);
  put_u32(d, f.originator);
  const Bytes cp = connection_path(route);
  put_u8(d, static_cast<std::uint8_t>(cp.size() / 2));
  put_u8(d, 0);
  put_bytes(d, cp);
  return mr_request(service::FORWARD_CLOSE, cm_path(), d);
}

// --- types -----------------------------------------------------------------

namespace {
struct AtomicType {
  std::uint16_t code;
  std::string_view name;
  std::size_t size;
  bool integer;
};
constexpr std::array<AtomicType, 15> ATOMIC_TYPES{{
    {types::BOOL, "BOOL", 1, false},
    {types::SINT, "SINT", 1, true},
    {types::INT, "INT", 2, true},
    {types::DINT, "DINT", 4, true},
    {types::LINT, "LINT", 8, true},
    {types::USINT, "USINT", 1, true},
    {types::UINT, "UINT", 2, true},
    {types::UDINT, "UDINT", 4, true},
    {types::ULINT, "ULINT", 8, true},
    {types::REAL, "REAL", 4, false},
    {types::LREAL, "LREAL", 8, false},
    {types::BYTE, "BYTE", 1, true},
    {types::WORD, "WORD", 2, true},
    {types::DWORD, "DWORD", 4, true},
    {types::LWORD, "LWORD", 8, true},
}};
}  // namespace

std::string_view atomic_name(std::uint16_t code) {
  for (const auto& t : ATOMIC_TYPES)
    if (t.code == code) return t.name;
  return {};
}
std::optional<std::uint16_t> atomic_code(std::string_view name) {
  for (const auto& t : ATOMIC_TYPES)
    if (t.name == name) return t.code;
  return std::nullopt;
}
std::size_t atomic_size(std::uint16_t code) {
  for (const auto& t : ATOMIC_TYPES)
    if (t.code == code) return t.size;
  return 0;
}
bool integer_type(std::uint16_t code) {
  for (const auto& t : ATOMIC_TYPES)
    if (t.code == code) return t.integer;
  return false;
}

}  // namespace ox::drivers::ethernetip
