/*
 * Saves and loads tone files enciphered with DES-ECB. Both directions check the key length first
 * and warn the operator instead of throwing; a file that cannot be read or written throws Failure.
 */
#include "tonesource/enciphered_tone_file.h"

#include <fstream>
#include <sstream>

#include "core/atomic_file.h"
#include "core/secrets.h"
#include "detect/tone_loader.h"
#include "tonesource/des_cipher.h"

namespace quallis {

bool encipher_tone_file(Context& ctx, const std::string& text, const std::string& key,
                        const std::filesystem::path& target) {
    if (key.size() != des_key_length) {
        warn_operator(ctx, decryption_error_title, key_length_message);
        return false;
    }
    // The fill makes whole 8-byte blocks, so des_ecb_encipher does not throw on length, and the
    // cipher text goes straight to the atomic write.
    if (!write_file_atomically(target, des_ecb_encipher(with_fill(text), key)))
        throw Failure("receive_tones_json", target.filename().string() + " cannot be written");
    return true;
}

std::optional<IniFile> decipher_tone_file(Context& ctx, const std::filesystem::path& file, const std::string& key) {
    if (key.size() != des_key_length) {
        warn_operator(ctx, decryption_error_title, key_length_message);
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Failure("send_tones_json", file.filename().string() + " cannot be read");
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const auto plain = des_ecb_decipher(bytes.str(), key);
    // An empty file deciphers to empty text and is accepted as a tone file with no sections,
    // before the section check below would turn it down.
    if (plain && plain->empty()) return IniFile{};
    try {
        if (plain && valid_utf8(*plain)) {
            IniFile ini = IniFile::parse(*plain);
            // Non-UTF-8 text, a wrong length, a parse exception and a parse with no sections all
            // end at the warning below.
            if (!ini.sections().empty()) return ini;
        }
    } catch (const std::exception&) {
        // Text that is not a tone file: a wrong key, or a file never enciphered.
    }
    warn_operator(ctx, decryption_error_title, decrypt_failed_message);
    return std::nullopt;
}

}  // namespace quallis
