#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace quallis {

class Logger;

// Writes `content` to a temporary file beside `file` and renames it over
// `file`, so a crash or a full disk never leaves half a file. False on failure,
// with `file` unchanged.
bool write_file_atomically(const std::filesystem::path& file, std::string_view content);

// The whole content of a file, as bytes. Throws std::runtime_error naming the
// file when it cannot be opened or read.
std::string read_whole_file(const std::filesystem::path& file);

// Removes the temporary files of writes above, in `folder`, whose process no
// longer runs (a save killed half-way), one log line each.
void remove_stale_temporary_files(const std::filesystem::path& folder, Logger& log);

}  // namespace quallis
