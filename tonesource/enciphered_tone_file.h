#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/ini.h"

namespace quallis {

// The operator's messages, as a box with a desktop, else one log line.
inline constexpr const char* decryption_error_title = "Decryption Error";
inline constexpr const char* key_length_message = "Key Length Incorrect - Must be Exactly 8 Characters";
inline constexpr const char* decrypt_failed_message = "Error Decrypting File - Please Check Key";

// An enciphered save: the tone text with its ";" fill, enciphered under the
// key, replaces `target` at once. With a key that is not 8 characters the
// operator gets the key-length message and nothing is written; false then.
// The plain text never touches the disk.
bool encipher_tone_file(Context& ctx, const std::string& text, const std::string& key,
                        const std::filesystem::path& target);

// An enciphered load: the parsed tone file; nothing after the key-length or
// the cannot-decipher message. An empty file holds no tone sets. The plain
// text stays in memory.
std::optional<IniFile> decipher_tone_file(Context& ctx, const std::filesystem::path& file, const std::string& key);

}  // namespace quallis
