#pragma once
#include <curl/curl.h>

#include <cstddef>

namespace quallis {

// Certificates are always checked, host name included: against the system's
// trust store, or the file named by the environment variable QUALLIS_CA_FILE
// (a department's own CA, or the tests').
void verify_peers(CURL* curl);

// A write callback that appends what arrives to the std::string given as its
// data.
std::size_t append_to_string(char* data, std::size_t size, std::size_t n, void* text);

}  // namespace quallis
