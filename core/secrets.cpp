/*
 * Keeps the settings' secrets encrypted at rest with AES-256-GCM and reads the older stored forms
 * as well. protect and unprotect share one per-user key through load_key: protect creates the key
 * file on first use, while unprotect only reads it, so without the file every protected value
 * reads as empty. The Base64 helpers and the UTF-8 check serve both the protected blob and
 * passwords stored as plain Base64. read_stored_password and read_stored_key choose between these
 * forms by the marker prefix.
 */
#include "core/secrets.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace quallis {
namespace {

// A 32-byte key for AES-256, a 12-byte GCM nonce and a 16-byte authentication tag; unprotect
// relies on the same sizes to split a blob.
constexpr size_t key_size = 32, nonce_size = 12, tag_size = 16;

// Frees the OpenSSL context on every exit path, exceptions included; ctx is null when allocation
// failed, and both callers test for that first.
struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock writes. Example: 5 bytes give a 9-byte buffer, n is 8, and the resize drops
    // the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
    out.resize(size_t(n));
    return out;
}

// Example "QQ==": two letters make quad 2, the first "=" gives 2+1 < 4, and the second gives 2+2 =
// 4, so the group is complete. clean becomes "QQ" plus two "=", which decodes to one byte. An "="
// seen while quad is below 2 never counts toward the padding.
std::optional<std::string> base64_decode_lenient(std::string_view text) {
    std::string clean;
    size_t quad = 0, pads = 0;
    bool complete = false;
    for (char c : text) {
        if (c == '=') {
            // Padding ends the data once it completes a group of four.
            if (quad >= 2 && quad + ++pads >= 4) {
                complete = true;
                break;
            }
            continue;
        }
        if (!in_alphabet(c)) continue;
        pads = 0;  // a lone "=" inside the data is skipped
        clean += c;
        quad = (quad + 1) % 4;
    }
    // Without closing padding, the kept characters must fill whole groups of four, so unpadded
    // "QQ" gives nullopt.
    if (!complete && quad != 0) return std::nullopt;
    if (complete) clean.append(4 - quad, '=');
    // Empty input, or input made only of skipped characters, decodes to an empty string rather
    // than nullopt.
    if (clean.empty()) return std::string();
    std::string out(clean.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(clean.data()), int(clean.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes.
    size_t len = size_t(n);
    if (clean.size() >= 1 && clean[clean.size() - 1] == '=') --len;
    if (clean.size() >= 2 && clean[clean.size() - 2] == '=') --len;
    out.resize(len);
    return out;
}

// Accepts only well-formed UTF-8 of one to four bytes. It rejects truncated sequences, stray
// continuation bytes, overlong forms, surrogates and code points above U+10FFFF.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n;
        unsigned cp;
        if (c < 0x80) { ++i; continue; }
        else if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        // The last continuation byte sits at i + n, so it must be below size. A two-byte lead at
        // size-1 fails here, while one at size-2 passes.
        if (i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Example: C0 80 builds cp 0 with n 1, which is below 0x80, so this overlong form of NUL
        // is rejected.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

SecretBox::SecretBox(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

// When XDG_CONFIG_HOME and HOME are both unset or empty, the key goes under /tmp/quallis.
std::filesystem::path SecretBox::default_key_file() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".config";
    else
        base = "/tmp";
    return base / "quallis" / "secret.key";
}

bool SecretBox::is_protected(std::string_view stored) { return stored.starts_with(marker); }

// A file shorter than 32 bytes reads as no key. With create false the result is nullopt; with
// create true the result is a key or an exception, so callers may dereference it.
std::optional<std::string> SecretBox::load_key(bool create) {
    auto read = [this]() -> std::optional<std::string> {
        std::ifstream in(key_file_, std::ios::binary);
        if (!in) return std::nullopt;
        std::string key(key_size, '\0');
        if (!in.read(key.data(), key_size)) return std::nullopt;
        return key;
    };
    if (auto key = read()) return key;
    if (!create) return std::nullopt;

    std::error_code ec;
    const auto dir = key_file_.parent_path();
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
    unsigned char fresh[key_size];
    if (RAND_bytes(fresh, sizeof fresh) != 1) throw std::runtime_error("no random bytes for the secret key");
    // Written aside and linked into place, so two processes never see half a key
    // and the first one to finish wins.
    const auto tmp = key_file_.string() + ".new." + std::to_string(::getpid());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create the secret key file " + tmp);
    const bool written = ::write(fd, fresh, sizeof fresh) == ssize_t(sizeof fresh) && ::fsync(fd) == 0;
    ::close(fd);
    // link fails when the key file already exists, so a key another process put in place first is
    // kept. The temporary name is removed either way, and the re-read below returns whichever key
    // is there.
    if (written) (void)::link(tmp.c_str(), key_file_.c_str());
    ::unlink(tmp.c_str());
    if (auto key = read()) return key;
    throw std::runtime_error("cannot create the secret key file " + key_file_.string());
}

// Stored layout: marker, then Base64 of nonce, cipher text and tag. Example: 5 plain bytes make a
// 33-byte blob, 44 Base64 characters and 49 in all. A fresh nonce each call means the same value
// protects to different text on every save.
std::string SecretBox::protect(std::string_view plain) {
    const auto key = load_key(true);
    unsigned char nonce[nonce_size];
    if (RAND_bytes(nonce, sizeof nonce) != 1) throw std::runtime_error("no random bytes for a nonce");
    std::string blob(reinterpret_cast<char*>(nonce), nonce_size);
    // GCM cipher text is as long as the plain text, so len + fin equals plain.size() and the tag
    // fits in the last 16 bytes.
    std::vector<unsigned char> cipher(plain.size() + tag_size);
    CipherCtx c;
    int len = 0, fin = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), nonce) != 1 ||
        EVP_EncryptUpdate(c.ctx, cipher.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          int(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, cipher.data() + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, tag_size, cipher.data() + len + fin) != 1)
        throw std::runtime_error("secret protection failed");
    blob.append(reinterpret_cast<char*>(cipher.data()), size_t(len + fin) + tag_size);
    return std::string(marker) + base64_encode(blob);
}

// Returns empty without the marker, for undecodable Base64, for a blob shorter than 28 bytes, or
// when the key file is absent; it never creates a key.
std::string SecretBox::unprotect(std::string_view stored) {
    if (!is_protected(stored)) return {};
    const auto blob = base64_decode_lenient(stored.substr(marker.size()));
    if (!blob || blob->size() < nonce_size + tag_size) return {};
    const auto key = load_key(false);
    if (!key) return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(blob->data());
    const size_t clen = blob->size() - nonce_size - tag_size;
    // The extra byte keeps the buffer non-empty when the cipher text is empty.
    std::vector<unsigned char> plain(clen + 1);
    // The tag is the blob's last 16 bytes. It must be set before DecryptFinal, which is where a
    // mismatch fails.
    std::vector<unsigned char> tag(bytes + nonce_size + clen, bytes + blob->size());
    CipherCtx c;
    int len = 0, fin = 0;
    if (!c.ctx || EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, nonce_size, nullptr) != 1 ||
        EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()), bytes) != 1 ||
        EVP_DecryptUpdate(c.ctx, plain.data(), &len, bytes + nonce_size, int(clen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, tag_size, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, plain.data() + len, &fin) != 1)
        return {};  // another user's key, or a damaged value
    return std::string(reinterpret_cast<char*>(plain.data()), size_t(len + fin));
}

// A value without the marker must decode as Base64 to valid UTF-8; otherwise the password reads as
// empty rather than as the raw text.
std::string read_stored_password(SecretBox& box, std::string_view stored) {
    if (SecretBox::is_protected(stored)) return box.unprotect(stored);
    auto decoded = base64_decode_lenient(stored);
    if (!decoded || !valid_utf8(*decoded)) return {};
    return *decoded;
}

// Unlike passwords, an unprotected API key is taken verbatim.
std::string read_stored_key(SecretBox& box, std::string_view stored) {
    if (SecretBox::is_protected(stored)) return box.unprotect(stored);
    return std::string(stored);
}

}  // namespace quallis
