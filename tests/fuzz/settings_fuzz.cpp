// config.cfg: any text reads into a settings record or fails naming a key;
// a record written back reads back to the same values.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/log.h"
#include "core/settings.h"

using namespace quallis;

namespace {

SecretBox& box() {
    static const std::filesystem::path folder = [] {
        char name[] = "/tmp/quallis-fuzz-XXXXXX";
        return std::filesystem::path(::mkdtemp(name));
    }();
    static SecretBox secrets(folder / "secret.key");
    return secrets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Settings settings;
    try {
        settings = read_settings(IniFile::parse(text), box());
    } catch (const IniError&) {
        return 0;
    } catch (const Failure&) {
        return 0;
    }
    IniFile written = IniFile::parse("[Section1]\n");
    for (const auto name : written_setting_keys())
        written.set(settings_section, name, IniFile::escaped(setting_text(settings, *find_setting_key(name), box())));
    const Settings again = read_settings(IniFile::parse(written.to_text()), box());
    for (const auto name : written_setting_keys()) {
        const SettingKey& key = *find_setting_key(name);
        if (key.secret != Secret::none) continue;  // fresh nonces every time
        if (setting_text(settings, key, box()) != setting_text(again, key, box())) std::abort();
    }
    return 0;
}
