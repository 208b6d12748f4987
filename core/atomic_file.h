#pragma once
#include <filesystem>
#include <string_view>

namespace quallis {

// Writes `content` to a temporary file beside `file` and renames it over
// `file`, so a crash or a full disk never leaves half a file. False on failure,
// with `file` unchanged.
bool write_file_atomically(const std::filesystem::path& file, std::string_view content);

}  // namespace quallis
