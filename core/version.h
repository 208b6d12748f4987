#pragma once
#include <string>
#include <string_view>

namespace quallis {

// The version name: the executable's file name without its folder, cut before
// its first ".".
std::string version_from_executable(std::string_view executable_path);
// Versions whose name ends in "UAT" talk to the service's test endpoint.
bool uses_test_endpoint(std::string_view version);

}  // namespace quallis
