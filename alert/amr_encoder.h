#pragma once
#include <filesystem>

namespace quallis {

// Encodes a WAV file as AMR-NB (10.2 kbit/s, 8000 Hz mono, "#!AMR\n" file).
// Never replaces an existing file. Throws Failure when it cannot.
void encode_amr(const std::filesystem::path& wav, const std::filesystem::path& amr);

}  // namespace quallis
