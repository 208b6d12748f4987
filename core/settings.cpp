/*
 * Maps config.cfg's [Section1] onto the Settings record through one table of keys. Each entry
 * pairs a name with a conversion type, a member pointer, a required flag, a secret kind and an
 * accepted range. read_settings walks that table in order, converting each value and filling
 * derived defaults. write_settings_file loads the existing file and overwrites only the write-back
 * keys and the two conditional secrets, so every other key keeps the text the file already holds.
 * setting_text is the single way back from a member to file text, and it protects secrets anew on
 * each call.
 */
#include "core/settings.h"

#include <array>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/number_text.h"

namespace quallis {
namespace {

using S = Settings;

// Order matters: the defaults in read_settings use email_user and email_port, which must be read
// before email_from and email_security. A true fourth field marks a key whose absence or bad value
// stops start-up.
const std::array<SettingKey, 39> keys_in_reading_order{{
    {"zelvor_api_key", KeyType::text, &S::zelvor_api_key, false, Secret::api_key},
    {"email_user", KeyType::text, &S::email_user},
    {"email_from", KeyType::text, &S::email_from},
    {"email_pwd", KeyType::text, &S::email_pwd, false, Secret::password},
    {"email_server", KeyType::text, &S::email_server},
    {"email_port", KeyType::whole, &S::email_port, false, Secret::none, port_range},
    {"email_security", KeyType::text, &S::email_security},
    {"upload_ftp_server", KeyType::text, &S::upload_ftp_server},
    {"upload_ftp_port", KeyType::whole, &S::upload_ftp_port, false, Secret::none, port_range},
    {"upload_ftp_username", KeyType::text, &S::upload_ftp_username},
    {"upload_ftp_password", KeyType::text, &S::upload_ftp_password, false, Secret::password},
    {"upload_ftp_remote_path", KeyType::text, &S::upload_ftp_remote_path},
    {"upload_file_prefix", KeyType::text, &S::upload_file_prefix},
    {"tone_offset", KeyType::number, &S::tone_offset, true},
    {"mp3_bitrate", KeyType::text, &S::mp3_bitrate, true},
    {"bcc", KeyType::whole, &S::bcc},
    {"copy_from_email", KeyType::whole, &S::copy_from_email},
    {"email_priority", KeyType::text, &S::email_priority},
    {"update_interval", KeyType::number, &S::update_interval},
    {"audio_channel", KeyType::text, &S::audio_channel},
    {"email_authentication", KeyType::whole, &S::email_authentication},
    {"keep_wav", KeyType::whole, &S::keep_wav},
    {"start_headless", KeyType::whole, &S::start_headless},
    {"allow_remote_access", KeyType::whole, &S::allow_remote_access},
    {"gui_remote_access_port", KeyType::whole, &S::gui_remote_access_port, false, Secret::none, port_range},
    {"instance_id", KeyType::text, &S::instance_id},
    {"email_send_sequential", KeyType::text, &S::email_send_sequential},
    {"input_device_index", KeyType::whole, &S::input_device_index, true, Secret::none, int_range},
    {"output_device_index", KeyType::whole, &S::output_device_index, true, Secret::none, int_range},
    {"audio_threshold", KeyType::rounded, &S::audio_threshold, true},
    {"gui_password", KeyType::text, &S::gui_password, false, Secret::password},
    {"ui_without_desktop", KeyType::whole, &S::ui_without_desktop},
    {"health_admin_email", KeyType::text, &S::health_admin_email},
    {"health_silence_hours", KeyType::number, &S::health_silence_hours},
    {"health_stuck_minutes", KeyType::number, &S::health_stuck_minutes},
    {"health_clip_percent", KeyType::number, &S::health_clip_percent},
    {"zelvor_secret_key", KeyType::text, &S::zelvor_secret_key, false, Secret::api_key},
    {"zelvor_production_server", KeyType::text, &S::zelvor_production_server},
    {"zelvor_test_server", KeyType::text, &S::zelvor_test_server},
}};

// The health keys, ui_without_desktop and the server names are never written back, and the two
// secrets are written separately below. Each name here also appears in the reading table.
const std::array<std::string_view, 29> write_back_order{
    "audio_threshold",      "input_device_index",     "output_device_index", "zelvor_api_key",
    "email_user",           "email_from",             "email_pwd",           "email_server",
    "email_port",           "email_security",         "email_authentication", "tone_offset",
    "email_priority",       "mp3_bitrate",            "bcc",                 "copy_from_email",
    "update_interval",      "audio_channel",          "start_headless",      "allow_remote_access",
    "gui_remote_access_port", "email_send_sequential", "upload_ftp_server",  "upload_ftp_port",
    "upload_ftp_username",  "upload_ftp_password",    "upload_ftp_remote_path", "upload_file_prefix",
    "instance_id",
};

// Example: port 465 gives "SSL", 25 gives "none", and any other port, such as 587, gives
// "STARTTLS".
std::string derived_security(long long port) {
    if (port == 465) return "SSL";
    if (port == 25) return "none";
    return "STARTTLS";
}

// Converts a value text to the key's type and stores it; false when it does not convert.
bool store(Settings& s, const SettingKey& key, const std::string& text, SecretBox& secrets) {
    // A text key always succeeds, even when a secret fails to decode and becomes empty. Whole and
    // rounded keys must fall within the key's range, while plain numbers take any value that
    // parses.
    switch (key.type) {
        case KeyType::text: {
            std::string value = text;
            if (key.secret == Secret::password) value = read_stored_password(secrets, text);
            if (key.secret == Secret::api_key) value = read_stored_key(secrets, text);
            s.*std::get<std::string S::*>(key.field) = value;
            return true;
        }
        case KeyType::whole: {
            const auto v = parse_whole(text);
            if (!v || *v < key.range.low || *v > key.range.high) return false;
            s.*std::get<long long S::*>(key.field) = *v;
            return true;
        }
        case KeyType::number: {
            const auto v = parse_number(text);
            if (v) s.*std::get<double S::*>(key.field) = *v;
            return bool(v);
        }
        case KeyType::rounded: {
            const auto v = parse_number(text);
            const auto rounded = v ? round_half_even(*v) : std::nullopt;
            if (!rounded || *rounded < key.range.low || *rounded > key.range.high) return false;
            s.*std::get<long long S::*>(key.field) = *rounded;
            return true;
        }
    }
    // Reached only for a type value outside the four cases, which counts as a failed conversion.
    return false;
}

}  // namespace

std::span<const SettingKey> setting_keys() { return keys_in_reading_order; }
std::span<const std::string_view> written_setting_keys() { return write_back_order; }

// A linear search over the 39 entries; an unknown name gives nullptr.
const SettingKey* find_setting_key(std::string_view name) {
    for (const auto& key : keys_in_reading_order)
        if (key.name == name) return &key;
    return nullptr;
}

// An absent or unconvertible optional key keeps the member's default. A required one throws,
// blaming the missing section only when [Section1] itself is absent.
Settings read_settings(const IniFile& ini, SecretBox& secrets) {
    Settings s;
    const bool has_section = ini.has_section(settings_section);
    for (const auto& key : keys_in_reading_order) {
        const IniValue value = ini.get(settings_section, key.name);
        const bool read = value.present() && store(s, key, value.text, secrets);
        if (!read && key.required) {
            if (!has_section) throw Failure("read_settings", "config.cfg has no section [Section1]");
            throw Failure("read_settings", std::string("required setting '") + std::string(key.name) + "' is " +
                                               (value.state == IniValue::State::absent ? "absent" : "unreadable"));
        }
        // Defaults that depend on values read before.
        if (key.name == "email_from" && !read) s.email_from = s.email_user;
        if (key.name == "email_security" && !read) s.email_security = derived_security(s.email_port);
        // The file's "none" becomes an empty id here, and setting_text writes an empty id back as
        // "none", so the text survives a read and write cycle.
        if (key.name == "instance_id" && s.instance_id == "none") s.instance_id.clear();
        if (key.name == "email_send_sequential" && s.email_send_sequential == "verizon") s.email_send_sequential = "Verizon";
    }
    return s;
}

// Secret text keys are protected afresh, so their stored text changes on every save even when the
// value does not. Doubles go through format_number and whole numbers through std::to_string.
std::string setting_text(const Settings& s, const SettingKey& key, SecretBox& secrets) {
    return std::visit(
        [&](auto member) -> std::string {
            const auto& value = s.*member;
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::string>) {
                if (key.secret != Secret::none) return secrets.protect(value);
                if (key.name == "instance_id" && value.empty()) return "none";
                return value;
            } else if constexpr (std::is_same_v<T, double>) {
                return format_number(value);
            } else {
                return std::to_string(value);
            }
        },
        key.field);
}

// Throws Failure when the file cannot be read, lacks [Section1], or cannot be replaced. The file
// must therefore already exist, and a failed write leaves the old file in place.
void write_settings_file(const std::filesystem::path& file, const Settings& settings, SecretBox& secrets) {
    IniFile ini;
    try {
        ini = IniFile::load(file);
    } catch (const IniError& e) {
        throw Failure("write_config", std::string("config.cfg cannot be read: ") + e.what());
    }
    if (!ini.has_section(settings_section)) throw Failure("write_config", "config.cfg has no section [Section1]");
    for (const auto name : write_back_order) {
        // The lookup cannot be null, because every write-back name is in the reading table.
        const SettingKey* key = find_setting_key(name);
        ini.set(settings_section, name, IniFile::escaped(setting_text(settings, *key, secrets)));
    }
    // The UI password and the service's shared secret, protected, once set or
    // named by the file.
    for (const auto& [name, value] : {std::pair{"gui_password", &settings.gui_password},
                                      std::pair{"zelvor_secret_key", &settings.zelvor_secret_key}})
        if (!value->empty() || ini.raw(settings_section, name))
            ini.set(settings_section, name, setting_text(settings, *find_setting_key(name), secrets));
    // Only the complete text is written, through the atomic replace, after every key has been set.
    if (!write_file_atomically(file, ini.to_text()))
        throw Failure("write_config", "config.cfg cannot be written in " + file.parent_path().string());
}

}  // namespace quallis
