#pragma once
// The driver's client: our Logix client with a one-entry cache of the read
// requests of the last list of names read. A scan reads the same list over
// and over; while it is unchanged, names are not parsed again and no request
// is composed again: each cached request only gets a fresh sequence count.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drivers/ethernetip/logix_client.hpp"

namespace ox::drivers::ethernetip {

class FastLogix : public LogixClient {
 public:
  using LogixClient::LogixClient;

  // Empties the cache; the next read parses and builds afresh. Called when
  // the tag list is loaded again, since the cache was resolved against it.
  void forget_reads();

  // What the cache holds now (for the diagnostics of the cache itself).
  bool cached_parsed() const { return rc_parsed_ != nullptr; }
  bool cached_requests() const { return rc_reqs_.has_value(); }

 protected:
  std::shared_ptr<const ParsedTags> parse_tag_requests(const std::vector<std::string>& names,
                                                       RequestKind kind) override;
  std::vector<ReadRequestPtr> build_read_requests(const std::shared_ptr<const ParsedTags>& parsed) override;

 private:
  std::optional<std::vector<std::string>> rc_key_;
  std::shared_ptr<const ParsedTags> rc_parsed_;
  std::optional<std::vector<ReadRequestPtr>> rc_reqs_;
};

}  // namespace ox::drivers::ethernetip
