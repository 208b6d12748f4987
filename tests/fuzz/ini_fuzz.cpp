// The INI dialect: any text either fails as a whole with IniError or reads;
// what reads writes back to a text that reads to the same values.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/ini.h"

using quallis::IniFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    IniFile ini;
    try {
        ini = IniFile::parse(text);
    } catch (const quallis::IniError&) {
        return 0;
    }
    const IniFile again = IniFile::parse(ini.to_text());
    if (again.sections() != ini.sections()) std::abort();
    auto sections = ini.sections();
    sections.push_back(IniFile::default_section);
    for (const auto& section : sections) {
        if (again.keys(section) != ini.keys(section)) std::abort();
        for (const auto& key : ini.keys(section)) {
            const auto before = ini.get(section, key), after = again.get(section, key);
            if (before.state != after.state || (before.present() && before.text != after.text)) std::abort();
            if (before.present() && before.text.size() > IniFile::max_value_length) std::abort();
        }
    }
    return 0;
}
