/*
 * Derives the version name from the executable path, and picks the test endpoint for names ending
 * in UAT.
 */
#include "core/version.h"

namespace quallis {

std::string version_from_executable(std::string_view path) {
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return std::string(path.substr(0, path.find('.')));
}

bool uses_test_endpoint(std::string_view version) { return version.ends_with("UAT"); }

}  // namespace quallis
