#pragma once
// Fernet tokens (version 0x80): AES-128-CBC with PKCS#7 padding, signed with
// HMAC-SHA256, in URL-safe Base64 with padding. Byte-compatible with every
// other Fernet implementation, so stored secrets can be checked from outside.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ox::secrets {

// URL-safe Base64 ('-' and '_') with '=' padding.
std::string base64url_encode(std::string_view bytes);
// Strict: only the URL-safe alphabet, whole quads, padding only at the end.
// False (and `out` unspecified) for any other text.
bool base64url_decode(std::string_view text, std::string& out);

class Fernet {
 public:
  // The key as text: 32 bytes (signing key, then encryption key) in URL-safe
  // Base64, 44 characters. nullopt when the text is no such key.
  static std::optional<Fernet> from_key(std::string_view key_text);
  // A new random key as text.
  static std::string generate_key();

  ~Fernet();
  Fernet(const Fernet&) = default;
  Fernet& operator=(const Fernet&) = default;

  // A token of `plain` (any bytes) made now, with a fresh random IV.
  std::string encrypt(std::string_view plain) const;
  // The same at a given time and IV (for fixed test vectors).
  std::string encrypt_at(std::string_view plain, std::uint64_t seconds,
                         const std::array<unsigned char, 16>& iv) const;
  // The plain bytes, or nullopt for anything that is not a token signed with
  // this key. The token's age is not examined.
  std::optional<std::string> decrypt(std::string_view token) const;

  // Whether `token` has the shape of a Fernet token (alphabet, length,
  // version byte), whatever its key.
  static bool is_token_shaped(std::string_view token);

 private:
  Fernet() = default;
  std::array<unsigned char, 16> signing_{};
  std::array<unsigned char, 16> encryption_{};
};

}  // namespace ox::secrets
