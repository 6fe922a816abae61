#pragma once
// Our CIP client for Logix controllers, on the event loop: encapsulation
// session, identity, Forward Open (4000-byte Large Forward Open from
// firmware 20 on, 500 bytes before), the tag list with every structure
// definition, Multiple Service Packet reads, typed writes and bit writes by
// Read Modify Write.
//
// One request at a time: the owner serialises its calls (the driver holds
// its device lock). Every exchange has the deadline `io_timeout`; a
// time-out, a cancellation or a malformed answer closes the connection, so
// that no late answer is ever read as the answer to a later request.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/ethernetip/cip.hpp"
#include "drivers/ethernetip/tag_list.hpp"
#include "orvantix/async/asio.hpp"

namespace ox::drivers::ethernetip {

// One result of a read or a write.
struct TagResult {
  std::string tag;
  Json value;        // number, bool, text, list, or member map
  std::string type;  // Logix type name
  std::optional<std::string> error;
};

enum class RequestKind { READ, WRITE };

// One name of a read or write, resolved against the tag list.
struct ParsedTag {
  std::string name;                  // as requested
  std::optional<std::string> error;  // the name cannot be read or written
  Bytes path;                        // request path of the value read or written
  std::uint16_t count = 1;           // elements
  std::uint16_t type_code = 0;       // atomic code; 0 for a structure
  std::shared_ptr<const StructDef> structure;
  std::string type_name;
  int bit = -1;                      // a bit of the integer value
  bool list = false;                 // answer a list (a range)
  std::size_t value_size = 0;        // bytes of the whole answer data
};
using ParsedTags = std::vector<ParsedTag>;

// One request as sent: the connected message is the sequence count (2
// bytes) followed by `body`.
struct ReadRequest {
  std::vector<std::size_t> items;    // indexes into the parsed names
  bool multiple = false;             // a Multiple Service Packet
  bool fragmented = false;           // Read Tag Fragmented, offsets 0, n, ...
  std::optional<std::string> error;  // could not be built
  std::optional<std::uint16_t> sequence;
  Bytes body;

  Bytes message() const;
};
using ReadRequestPtr = std::shared_ptr<ReadRequest>;

class LogixClient {
 public:
  // No network. `path` is "host:port[/route]".
  LogixClient(Executor ex, std::string path, bool load_tags_at_open, bool with_program_tags);
  virtual ~LogixClient();
  LogixClient(const LogixClient&) = delete;
  LogixClient& operator=(const LogixClient&) = delete;

  // Seconds allowed to every socket operation.
  double io_timeout = 3.0;

  // Session, identity, CIP connection and (when asked at construction) the
  // tag list. False when the controller did not register the session.
  // Throws CipCommError (refused, time-out, lost) or CipError.
  asio::awaitable<bool> connect_plc();
  bool plc_connected() const;
  // Forward Close, Unregister Session, socket closed. Throws nothing worse
  // than CipError; the socket is closed whatever happens.
  asio::awaitable<void> disconnect_plc();

  // "vendor", "product_type", "product_code", "product_name", "revision"
  // {"major","minor"}, "serial", "keyswitch", "programs"; null before the
  // first identification.
  const Json& controller_info() const { return info_; }
  // "*": controller scope and every program; nullopt: controller scope.
  asio::awaitable<void> load_tag_list(std::optional<std::string> scope);
  std::shared_ptr<const TagList> loaded_tags() const { return tags_; }
  // The definition of a tag or member path; nullopt when not in the list.
  std::optional<Json> tag_definition(std::string_view path) const;

  std::uint16_t connection_size() const;
  bool micro800() const;

  // One result per name, in order. Names: tags, members, elements, bits of
  // integers ("Contador.5") and ranges ("Temperaturas[2]{8}").
  asio::awaitable<std::vector<TagResult>> read_tags(std::vector<std::string> names);
  asio::awaitable<TagResult> write_tag_value(std::string name, Json value);

  // Connected requests sent so far (each SendUnitData counts one).
  std::uint64_t requests_sent() const;

 protected:
  // The steps of a read that a subclass may take over.
  virtual std::shared_ptr<const ParsedTags> parse_tag_requests(const std::vector<std::string>& names,
                                                               RequestKind kind);
  virtual std::vector<ReadRequestPtr> build_read_requests(const std::shared_ptr<const ParsedTags>& parsed);
  std::uint16_t next_sequence();
  // Puts a whole new tag list in place (readers holding the old one keep it).
  void replace_tag_list(std::shared_ptr<const TagList> tags) { tags_ = std::move(tags); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Json info_;
  std::shared_ptr<const TagList> tags_;
};

// --- pure pieces, exposed for byte tables and the fuzz target ---------------------

// Resolves one name against the tag list (no network).
ParsedTag parse_tag_request(const TagList& tags, std::string_view name, RequestKind kind);
// The value in a Read Tag answer's data for `p` (type word first).
Json decode_value(const ParsedTag& p, ByteView data);
// The Write Tag request of `value` for `p`; nullopt with `error` set when the
// value does not fit the type.
std::optional<Bytes> write_request(const ParsedTag& p, const Json& value, std::string& error);
// The Read Modify Write request that sets or clears bit `bit` of an integer
// of `size` bytes at `path`; nullopt with `error` when the bit lies beyond it.
std::optional<Bytes> bit_write_request(ByteView path, std::size_t size, int bit, bool on, std::string& error);

}  // namespace ox::drivers::ethernetip
