#pragma once
#include <nlohmann/json.hpp>

#include <string>

#include "core/context.h"

namespace quallis {

// What the pages get for a secret that is set; sent back unchanged, it keeps
// the stored value. Secrets themselves never reach a page.
inline constexpr const char* secret_mask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

// The JSON form of an INI file: a member per section in file order, a member
// per key in file order, each value the file's own text (no "%" expansion).
nlohmann::ordered_json section_map(const IniFile& ini);

// config.cfg as the pages edit it, with the device names added to Section1.
std::string send_config_json(Context& ctx);

// Applies the 26 settings the pages edit, whole or not at all: every value is
// checked first and a bad one fails the call naming its key, with nothing
// changed. Then the write-back (under the lock, with the fields), and a new
// load of the tone sets. A changed audio_channel reopens the detection stream
// between two of its reads. Throws Failure.
void receive_config_json(Context& ctx, const std::string& data);

// A tone file as [JSON text of its section map, the API key (masked)]. Only
// files in the working folder; a missing one gives "{}". Throws Failure.
nlohmann::json send_tones_json(Context& ctx, const std::string& tonefile, const std::string& key);

// Writes a tone file from its section map, sets ordered Tone<N> by number then
// Longtone<N> by number, replacing the file at once; a plain save of tones.cfg
// reloads the tone table. Only tone files in the working folder. Throws Failure
// before writing anything when a name or value cannot be written.
void receive_tones_json(Context& ctx, const std::string& data, const std::string& filename, const std::string& key);

// The order tone sets are written in: Tone<N> (N < 500) by N, then
// Longtone<N> by N. Throws Failure for any other name.
std::vector<std::string> tone_set_order(const std::vector<std::string>& names);

// The file a page names, when it may be exchanged as a tone file: a plain
// name in the working folder (also written out with the folder in front), not
// one of the program's other files. Throws Failure otherwise.
std::filesystem::path tone_file_path(const Context& ctx, const std::string& name);

}  // namespace quallis
