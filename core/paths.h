#pragma once
#include <algorithm>
#include <filesystem>

namespace quallis {

// Whether `file` lies inside `folder` (or is it), both already made canonical:
// a check on path parts, not on text, so "/srv/audio2" is not inside "/srv/audio".
inline bool lies_within(const std::filesystem::path& folder, const std::filesystem::path& file) {
    return std::mismatch(folder.begin(), folder.end(), file.begin(), file.end()).first == folder.end();
}

}  // namespace quallis
