#pragma once
// Password hashes (scrypt, stored as "scrypt$N$r$p$salt$key" in standard
// Base64) and the random material of the users subsystem: session tokens,
// their digests and the first set-up code.
#include <cstddef>
#include <string>
#include <string_view>

namespace ox::auth {

inline constexpr unsigned SCRYPT_N = 16384;
inline constexpr unsigned SCRYPT_R = 8;
inline constexpr unsigned SCRYPT_P = 1;
inline constexpr std::size_t SCRYPT_SALT_BYTES = 16;
inline constexpr std::size_t SCRYPT_KEY_BYTES = 32;

// A new stored text for `password` (its UTF-8 bytes, unchanged) with a fresh
// random salt. One scrypt derivation (16 MiB, tens of milliseconds): call it
// off the event loop. Throws ox::Error("unavailable") when the random source
// or the derivation fails.
std::string hash_password(std::string_view password);

// Whether `password` matches `stored`. Never throws: an empty, malformed or
// unsupported stored text (N or r too large for the 32 MiB limit, bad
// Base64, an empty key) is a mismatch. The parameters of the stored text are
// the ones used; the comparison takes constant time.
bool verify_password(std::string_view password, std::string_view stored) noexcept;

// Standard Base64 with padding, and the lenient decoding of the reference
// runtime: characters outside the alphabet are skipped, a complete padding
// ends the data, missing padding is a failure (false).
std::string base64_encode(std::string_view bytes);
bool base64_decode_lenient(std::string_view text, std::string& out);

// `n` bytes from the operating system's secure random source. Throws
// ox::Error("unavailable") when the source fails.
std::string random_bytes(std::size_t n);

// A session token: 32 random bytes in URL-safe Base64 without padding
// (43 characters).
std::string new_token();

// SHA-256 of the text's bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// Comparison whose time does not depend on where the texts differ (it does
// depend on their lengths).
bool constant_time_equals(std::string_view a, std::string_view b) noexcept;

inline constexpr std::string_view SETUP_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t SETUP_CODE_LENGTH = 8;
// A first set-up code: 8 symbols drawn uniformly from SETUP_ALPHABET.
std::string new_setup_code();

}  // namespace ox::auth
