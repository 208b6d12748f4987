// Stored passwords and keys, as a config.cfg may hold them: any text decodes
// to a value or to empty, never to something that is not UTF-8 for a password.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/secrets.h"

using namespace quallis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path folder = [] {
        char name[] = "/tmp/quallis-fuzz-XXXXXX";
        return std::filesystem::path(::mkdtemp(name));
    }();
    static SecretBox box(folder / "secret.key");
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string password = read_stored_password(box, text);
    if (!valid_utf8(password)) std::abort();
    (void)read_stored_key(box, text);
    if (const auto bytes = base64_decode_lenient(text)) {
        if (base64_decode_lenient(base64_encode(*bytes)) != bytes) std::abort();
    }
    // What is protected unprotects to itself.
    if (box.unprotect(box.protect(text)) != text) std::abort();
    return 0;
}
