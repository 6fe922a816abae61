#pragma once
// The bytes of EtherNet/IP and CIP as our Logix client speaks them: the
// encapsulation header and its common packet format, request paths (ports,
// classes, instances, symbols, elements), the message-router request and
// reply, the Connection Manager services, and the Logix data types.
//
// Every reader here is bounded: a length is checked against what is left
// before anything is copied or allocated, and a short or malformed input is a
// CipError, never a read past the end.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ox::drivers::ethernetip {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// --- errors -----------------------------------------------------------------

// One link of an error chain: the kind's name, its text and what caused it.
struct ErrorLink {
  std::string kind;
  std::string text;
  std::shared_ptr<const ErrorLink> cause;
};

// Every error of the CIP client. The kind names carry the words the driver
// reads to tell a refused connection from a time-out or a lost one.
class CipError : public std::runtime_error {
 public:
  explicit CipError(const std::string& text, std::string kind = "CipError",
                    std::shared_ptr<const ErrorLink> cause = nullptr);
  const std::string& kind() const { return kind_; }
  const std::shared_ptr<const ErrorLink>& cause() const { return cause_; }
  // This error and its causes, outermost first.
  std::shared_ptr<const ErrorLink> chain() const;

 private:
  std::string kind_;
  std::shared_ptr<const ErrorLink> cause_;
};

// The connection to the controller failed or is gone; the client must be
// connected again.
class CipCommError : public CipError {
 public:
  explicit CipCommError(const std::string& text, std::shared_ptr<const ErrorLink> cause = nullptr);
};

std::shared_ptr<const ErrorLink> error_link(std::string kind, std::string text,
                                            std::shared_ptr<const ErrorLink> cause = nullptr);

// --- little-endian byte building and bounded reading --------------------------

void put_u8(Bytes& b, std::uint8_t v);
void put_u16(Bytes& b, std::uint16_t v);
void put_u32(Bytes& b, std::uint32_t v);
void put_u64(Bytes& b, std::uint64_t v);
void put_bytes(Bytes& b, ByteView v);

class Reader {
 public:
  explicit Reader(ByteView data) : d_(data) {}
  std::size_t left() const { return d_.size() - pos_; }
  std::size_t pos() const { return pos_; }
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  ByteView take(std::size_t n);
  void skip(std::size_t n) { take(n); }
  ByteView rest() { return take(left()); }

 private:
  ByteView d_;
  std::size_t pos_ = 0;
};

// --- encapsulation ---------------------------------------------------------------

namespace encap {
inline constexpr std::uint16_t LIST_IDENTITY = 0x0063;
inline constexpr std::uint16_t REGISTER_SESSION = 0x0065;
inline constexpr std::uint16_t UNREGISTER_SESSION = 0x0066;
inline constexpr std::uint16_t SEND_RR_DATA = 0x006F;
inline constexpr std::uint16_t SEND_UNIT_DATA = 0x0070;
inline constexpr std::size_t HEADER_SIZE = 24;
// No answer of a Logix controller comes near this; a header that announces
// more is not believed.
inline constexpr std::size_t MAX_DATA = 65511;

inline constexpr std::uint16_t ITEM_NULL = 0x0000;
inline constexpr std::uint16_t ITEM_CONNECTED_ADDRESS = 0x00A1;
inline constexpr std::uint16_t ITEM_CONNECTED_DATA = 0x00B1;
inline constexpr std::uint16_t ITEM_UNCONNECTED_DATA = 0x00B2;

struct Header {
  std::uint16_t command = 0;
  std::uint16_t length = 0;
  std::uint32_t session = 0;
  std::uint32_t status = 0;
  std::uint64_t context = 0;
  std::uint32_t options = 0;
};

Bytes frame(std::uint16_t command, std::uint32_t session, std::uint64_t context, ByteView data);
Header parse_header(ByteView h);

Bytes register_session_data();
// SendRRData: Null address and unconnected data.
Bytes rr_data(ByteView message);
// SendUnitData: the connection's id and the connected data (sequence count
// and message).
Bytes unit_data(std::uint32_t connection_id, ByteView connected);

struct Item {
  std::uint16_t type = 0;
  ByteView data;
};
// The items of a SendRRData or SendUnitData answer (interface handle and
// time-out skipped).
std::vector<Item> parse_items(ByteView data);
// The items point into the data: never parse a temporary.
std::vector<Item> parse_items(Bytes&&) = delete;
}  // namespace encap

// --- request paths --------------------------------------------------------------

// A logical segment of a class, instance or attribute: 8-bit, 16-bit or
// 32-bit form as the value needs.
void put_class(Bytes& path, std::uint32_t cls);
void put_instance(Bytes& path, std::uint32_t inst);
void put_attribute(Bytes& path, std::uint32_t attr);
// An ANSI symbolic segment, padded to a whole word.
void put_symbol(Bytes& path, std::string_view name);
// An element (member index) segment, 8-, 16- or 32-bit.
void put_element(Bytes& path, std::uint32_t index);

// The route of a connection path text "host:port[/route]" as port
// segments: a bare number is a slot on the backplane (port 1); pairs name a
// port ("backplane" 1, "enet" 2, or a number) and an address (a number, or a
// dotted address as an extended link address). Empty for no route.
Bytes route_path(std::string_view route);

struct PathParts {
  std::string host;
  std::uint16_t port = 44818;
  std::string route;  // after the first "/", empty for none
};
// CipError for a path without "host:port".
PathParts split_connection_path(std::string_view path);

// The symbolic path of a Logix tag name: "Program:P.Tag[1,2].Member[3]"
// becomes symbols and element segments. Bits ("Tag.5") are not part of it:
// the caller takes them off first. CipError "invalid tag request" for a
// name it cannot encode.
Bytes tag_path(std::string_view name);

// --- message router ------------------------------------------------------------

// service, path size in words, path, data.
Bytes mr_request(std::uint8_t service, ByteView path, ByteView data = {});

struct MrReply {
  std::uint8_t service = 0;  // without the reply bit
  std::uint8_t status = 0;
  std::vector<std::uint16_t> ext_status;
  ByteView data;
};
MrReply parse_mr_reply(ByteView msg);
// The reply's data points into the message: never parse a temporary.
MrReply parse_mr_reply(Bytes&&) = delete;

// "path destination unknown" and the other general status names.
std::string status_text(std::uint8_t status, const std::vector<std::uint16_t>& ext = {});

namespace service {
inline constexpr std::uint8_t GET_ATTRIBUTES_ALL = 0x01;
inline constexpr std::uint8_t GET_ATTRIBUTE_LIST = 0x03;
inline constexpr std::uint8_t MULTIPLE_SERVICE = 0x0A;
inline constexpr std::uint8_t READ_TAG = 0x4C;
inline constexpr std::uint8_t READ_TEMPLATE = 0x4C;
inline constexpr std::uint8_t WRITE_TAG = 0x4D;
inline constexpr std::uint8_t READ_MODIFY_WRITE = 0x4E;
inline constexpr std::uint8_t FORWARD_CLOSE = 0x4E;
inline constexpr std::uint8_t READ_TAG_FRAGMENTED = 0x52;
inline constexpr std::uint8_t UNCONNECTED_SEND = 0x52;
inline constexpr std::uint8_t FORWARD_OPEN = 0x54;
inline constexpr std::uint8_t GET_INSTANCE_ATTRIBUTE_LIST = 0x55;
inline constexpr std::uint8_t LARGE_FORWARD_OPEN = 0x5B;
}  // namespace service

inline constexpr std::uint8_t STATUS_OK = 0x00;
inline constexpr std::uint8_t STATUS_PARTIAL = 0x06;
inline constexpr std::uint8_t STATUS_EMBEDDED = 0x1E;

// Multiple Service Packet: count, offsets from the count, the requests.
Bytes multiple_service(const std::vector<Bytes>& requests);
// The embedded replies of a Multiple Service Packet reply's data.
std::vector<ByteView> split_multiple_reply(ByteView data);
std::vector<ByteView> split_multiple_reply(Bytes&&) = delete;

// Unconnected Send of `message` along `route` (no route: sent as it is).
Bytes unconnected_send(ByteView message, ByteView route);

// --- Connection Manager -----------------------------------------------------------

struct ForwardOpen {
  bool large = false;
  std::uint16_t size = 500;  // connection size in bytes
  std::uint32_t ot_id = 0;   // proposed by us; the controller assigns its own
  std::uint32_t to_id = 0;
  std::uint16_t serial = 0;
  std::uint16_t vendor = 0x1337;
  std::uint32_t originator = 0x4F58;
  std::uint32_t rpi_us = 2'000'000;
};
// The Forward Open or Large Forward Open request to the Connection Manager,
// with `route` followed by the Message Router.
Bytes forward_open(const ForwardOpen& f, ByteView route);
// The connection id the controller assigned for our requests (O->T).
std::uint32_t parse_forward_open_reply(ByteView data);
Bytes forward_close(const ForwardOpen& f, ByteView route);

// --- Logix data types ---------------------------------------------------------

namespace types {
inline constexpr std::uint16_t BOOL = 0xC1;
inline constexpr std::uint16_t SINT = 0xC2;
inline constexpr std::uint16_t INT = 0xC3;
inline constexpr std::uint16_t DINT = 0xC4;
inline constexpr std::uint16_t LINT = 0xC5;
inline constexpr std::uint16_t USINT = 0xC6;
inline constexpr std::uint16_t UINT = 0xC7;
inline constexpr std::uint16_t UDINT = 0xC8;
inline constexpr std::uint16_t ULINT = 0xC9;
inline constexpr std::uint16_t REAL = 0xCA;
inline constexpr std::uint16_t LREAL = 0xCB;
inline constexpr std::uint16_t BYTE = 0xD1;
inline constexpr std::uint16_t WORD = 0xD2;
inline constexpr std::uint16_t DWORD = 0xD3;
inline constexpr std::uint16_t LWORD = 0xD4;
inline constexpr std::uint16_t STRUCT = 0x02A0;  // A0 02, then the handle
}  // namespace types

// "DINT" for 0xC4; empty for a code that is no atomic type.
std::string_view atomic_name(std::uint16_t code);
std::optional<std::uint16_t> atomic_code(std::string_view name);
// Bytes of one value of an atomic type; 0 for an unknown code.
std::size_t atomic_size(std::uint16_t code);
bool integer_type(std::uint16_t code);

}  // namespace ox::drivers::ethernetip
