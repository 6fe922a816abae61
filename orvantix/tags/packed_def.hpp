#pragma once
// A stored tag definition packed (MessagePack) in one allocation that holds
// its length and its bytes: every tag keeps one, so the holder is a single
// pointer instead of a std::string's 32 bytes.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "orvantix/base/json.hpp"

namespace ox::tags {

class PackedDef {
 public:
  PackedDef() = default;
  // `def` packed, to be read back exactly by `unpack`.
  static PackedDef pack(const Json& def);
  Json unpack() const;
  std::string_view bytes() const {
    if (!p_) return {};
    std::uint32_t n = 0;
    std::memcpy(&n, p_.get(), sizeof n);
    return {p_.get() + sizeof n, n};
  }

 private:
  std::unique_ptr<char[]> p_;
};

}  // namespace ox::tags
