/*
 * libcurl helpers shared by requests: certificate and host-name checks, with an optional CA file
 * taken from QUALLIS_CA_FILE, and a write callback that collects the body.
 */
#include "core/curl_options.h"

#include <cstdlib>
#include <string>

namespace quallis {

void verify_peers(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = std::getenv("QUALLIS_CA_FILE"); ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
}

std::size_t append_to_string(char* data, std::size_t size, std::size_t n, void* text) {
    static_cast<std::string*>(text)->append(data, size * n);
    return size * n;
}

}  // namespace quallis
