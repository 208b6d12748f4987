/*
 * Enciphers and deciphers whole 8-byte blocks with DES in ECB mode through OpenSSL's EVP interface
 * with padding switched off, so every length handed to the cipher must be a multiple of 8;
 * with_fill appends ';' to reach one. des_ecb fetches the cipher once from a library context of
 * its own, and run drives a fresh EVP context on each call.
 */
#include "tonesource/des_cipher.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>
#include <stdexcept>

namespace quallis {
namespace {

// DES lives in OpenSSL 3's legacy provider. It is loaded into a library
// context of its own, so the rest of the program keeps the default algorithms.
const EVP_CIPHER* des_ecb() {
    static std::once_flag once;
    static EVP_CIPHER* cipher = nullptr;
    static OSSL_LIB_CTX* context = nullptr;
    // The fetch is tried once per process: if any step fails, cipher stays null and every later
    // call throws, with no second attempt.
    std::call_once(once, [] {
        context = OSSL_LIB_CTX_new();
        if (!context) return;
        if (!OSSL_PROVIDER_load(context, "legacy") || !OSSL_PROVIDER_load(context, "default")) return;
        cipher = EVP_CIPHER_fetch(context, "DES-ECB", nullptr);
    });
    if (!cipher) throw std::runtime_error("DES is not available (OpenSSL's legacy provider did not load)");
    return cipher;
}

std::string run(std::string_view input, std::string_view key, bool encipher) {
    if (key.size() != des_key_length) throw std::runtime_error("a DES key is 8 bytes");
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx ||
        !EVP_CipherInit_ex2(ctx.get(), des_ecb(), reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                            encipher ? 1 : 0, nullptr) ||
        !EVP_CIPHER_CTX_set_padding(ctx.get(), 0))
        throw std::runtime_error("DES cannot start");
    // One block of slack beyond the input is the most EVP_CipherUpdate can write; the string is
    // cut to the real total afterwards.
    std::string out(input.size() + 8, '\0');
    int written = 0, last = 0;
    if (!EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &written,
                          reinterpret_cast<const unsigned char*>(input.data()), int(input.size())) ||
        !EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + written, &last))
        throw std::runtime_error("DES failed");
    out.resize(size_t(written + last));
    return out;
}

}  // namespace

std::string with_fill(std::string_view text) {
    std::string out(text);
    // Example: a 13-byte text gets (8 - 5) % 8 = 3 fill bytes and becomes 16; a 16-byte text gets
    // (8 - 0) % 8 = 0.
    out.append((8 - out.size() % 8) % 8, ';');
    return out;
}

std::string des_ecb_encipher(std::string_view plain, std::string_view key) {
    if (plain.size() % 8 != 0) throw std::runtime_error("DES-ECB enciphers whole blocks of 8 bytes");
    return run(plain, key, true);
}

std::optional<std::string> des_ecb_decipher(std::string_view cipher, std::string_view key) {
    // A bad length gives no result instead of throwing, so a caller treats it as a failed decipher
    // rather than an error.
    if (cipher.size() % 8 != 0) return std::nullopt;
    return run(cipher, key, false);
}

}  // namespace quallis
