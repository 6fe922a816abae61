#include "drivers/ethernetip/fast_logix.hpp"

namespace ox::drivers::ethernetip {

void FastLogix::forget_reads() {
  rc_key_.reset();
  rc_parsed_.reset();
  rc_reqs_.reset();
}

std::shared_ptr<const ParsedTags> FastLogix::parse_tag_requests(const std::vector<std::string>& names,
                                                                RequestKind kind) {
  // Writes always parse afresh and leave the cache as it is.
  if (kind != RequestKind::READ) return LogixClient::parse_tag_requests(names, kind);
  if (rc_key_ && *rc_key_ == names && rc_parsed_) return rc_parsed_;
  auto parsed = LogixClient::parse_tag_requests(names, kind);
  rc_key_ = names;
  rc_parsed_ = parsed;
  rc_reqs_.reset();
  return parsed;
}

std::vector<ReadRequestPtr> FastLogix::build_read_requests(const std::shared_ptr<const ParsedTags>& parsed) {
  // Only the very list the cache parsed is served from it.
  if (parsed != rc_parsed_ || !parsed) return LogixClient::build_read_requests(parsed);
  if (rc_reqs_) {
    for (const auto& r : *rc_reqs_) r->sequence = next_sequence();
    return *rc_reqs_;
  }
  auto built = LogixClient::build_read_requests(parsed);
  for (const auto& r : built)
    if (r->error || !r->sequence) return built;
  rc_reqs_ = built;
  return built;
}

}  // namespace ox::drivers::ethernetip
