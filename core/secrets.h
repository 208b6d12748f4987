#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quallis {

// Protects the settings' secrets at rest: AES-256-GCM under a per-user key kept
// outside the working folder (mode 0600, created on first need). A protected
// value is the marker followed by Base64 of nonce, cipher text and tag; the
// marker holds characters outside the Base64 alphabet, so it can never be
// taken for an older Base64 password.
class SecretBox {
public:
    static constexpr std::string_view marker = "!qp1!";

    explicit SecretBox(std::filesystem::path key_file);
    // $XDG_CONFIG_HOME/quallis/secret.key, else ~/.config/quallis/secret.key.
    static std::filesystem::path default_key_file();

    static bool is_protected(std::string_view stored);
    // Throws when the key cannot be created or read.
    std::string protect(std::string_view plain);
    // The plain text, or empty when it was protected under another key or is damaged.
    std::string unprotect(std::string_view stored);

    const std::filesystem::path& key_file() const { return key_file_; }

private:
    std::optional<std::string> load_key(bool create);
    std::filesystem::path key_file_;
};

// Base64 as the settings file has held passwords: characters outside the
// alphabet are skipped; bad length or padding gives nullopt.
std::optional<std::string> base64_decode_lenient(std::string_view text);
std::string base64_encode(std::string_view bytes);
bool valid_utf8(std::string_view text);

// A password as stored: protected form, else Base64 of its UTF-8 bytes; anything
// else reads as empty.
std::string read_stored_password(SecretBox& box, std::string_view stored);
// The API key as stored: protected form, else the plain key.
std::string read_stored_key(SecretBox& box, std::string_view stored);

}  // namespace quallis
