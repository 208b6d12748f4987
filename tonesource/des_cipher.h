#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quallis {

// The enciphered tone file: DES in ECB mode, every 8-byte block on its own,
// no header or length; a key of exactly 8 characters used as its 8 bytes
// (parity bits ignored, as DES does). OpenSSL's DES from its legacy provider,
// loaded into a library context of this module's own.
inline constexpr size_t des_key_length = 8;

// The text followed by 0 to 7 ";" so its length is a multiple of 8.
std::string with_fill(std::string_view text);
// Enciphers a text whose length is a multiple of 8 (see with_fill). Throws
// std::runtime_error when the key is not 8 bytes or DES is not available.
std::string des_ecb_encipher(std::string_view plain, std::string_view key);
// The plain bytes, or nothing when the length is not a multiple of 8. Throws
// like des_ecb_encipher.
std::optional<std::string> des_ecb_decipher(std::string_view cipher, std::string_view key);

}  // namespace quallis
