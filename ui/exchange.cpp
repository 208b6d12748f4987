/*
 * Moves settings and tone files between files on disk and the UI pages as JSON. Going out,
 * section_map turns an IniFile into nested objects of raw text, with secrets masked and device
 * lists added for the settings. Coming in, applied converts each exchanged key on a copy of the
 * current settings; the result is copied into ctx.settings and saved under ctx.lock, and rolled
 * back if the save fails. Tone sets from the pages are validated, ordered by tone_set_order and
 * written either plain or enciphered, with tone_file_path keeping names inside the working folder
 * and ctx.tone_file_mutex taken around each file access.
 */
#include "ui/exchange.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/atomic_file.h"
#include "core/number_text.h"
#include "detect/tone_loader.h"
#include "tonesource/enciphered_tone_file.h"

namespace quallis {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// How a value from the pages becomes a field of the settings record.
enum class Conversion { text, whole, number, unchanged, password, api_key, instance };

// applied and copy_exchanged_fields look each name up with find_setting_key and use its field
// directly.
struct ExchangedKey {
    std::string_view name;
    Conversion conversion;
};

// The 26 settings the pages edit, in the order they are applied.
constexpr ExchangedKey exchanged_keys[] = {
    {"zelvor_api_key", Conversion::api_key},     {"email_user", Conversion::text},
    {"email_from", Conversion::text},            {"email_pwd", Conversion::password},
    {"email_server", Conversion::text},          {"email_port", Conversion::whole},
    {"email_security", Conversion::unchanged},   {"email_authentication", Conversion::whole},
    {"tone_offset", Conversion::number},         {"email_priority", Conversion::unchanged},
    {"mp3_bitrate", Conversion::unchanged},      {"bcc", Conversion::whole},
    {"copy_from_email", Conversion::whole},      {"update_interval", Conversion::number},
    {"audio_channel", Conversion::unchanged},    {"start_headless", Conversion::whole},
    {"allow_remote_access", Conversion::whole},  {"gui_remote_access_port", Conversion::whole},
    {"email_send_sequential", Conversion::unchanged}, {"upload_ftp_server", Conversion::unchanged},
    {"upload_ftp_port", Conversion::whole},      {"upload_ftp_username", Conversion::unchanged},
    {"upload_ftp_password", Conversion::password}, {"upload_ftp_remote_path", Conversion::unchanged},
    {"upload_file_prefix", Conversion::unchanged}, {"instance_id", Conversion::instance},
};

// Marked noreturn so functions that return a value can end in it.
[[noreturn]] void refuse(const std::string& operation, const std::string& why) { throw Failure(operation, why); }

// A tone-file key must be 8 characters; another length gets the operator's
// message and the operation goes no further.
bool key_length_right(Context& ctx, const std::string& key) {
    if (key.size() == 8) return true;
    // The operator gets a warning instead of an exception, and the caller returns quietly.
    warn_operator(ctx, "Decryption Error", "Key Length Incorrect - Must be Exactly 8 Characters");
    return false;
}

// A value's text as the pages send it: texts as they are, numbers in decimal.
std::optional<std::string> text_of(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_number_unsigned()) return std::to_string(value.get<unsigned long long>());
    // Floats go through format_number; booleans, null, arrays and objects give nothing, and
    // callers refuse them.
    if (value.is_number_float()) return format_number(value.get<double>());
    return std::nullopt;
}

// The value the record holds for a text the pages sent in the file's form
// ("%%" for "%"); a single "%" could never be written back.
std::string read_form(const std::string& key, const std::string& raw) {
    // The text is stored in a scratch one-section IniFile and read back, so it is decoded just as
    // config.cfg would be: "50%%" gives "50%".
    IniFile one = IniFile::parse("[v]\n");
    one.set("v", "value", raw);
    const IniValue v = one.get("v", "value");
    // When the read fails, the IniValue's text holds the reason, which goes into the Failure.
    if (!v.present()) refuse("receive_config_json", "'" + key + "' cannot be read: " + v.text);
    return v.text;
}

// Takes integers, floats cut toward zero, and decimal text: 25.9 gives 25 and -3.7 gives -3. The
// result must lie within the setting's range, both ends included.
long long whole_of(const std::string& key, const json& value, const SettingKey& setting) {
    std::optional<long long> n;
    if (value.is_number_integer()) {
        n = value.get<long long>();
    } else if (value.is_number_float()) {
        const double d = std::trunc(value.get<double>());  // a fraction is cut off toward zero
        // The bounds keep the cast within long long, and the isfinite check rejects infinity and
        // NaN.
        if (std::isfinite(d) && d >= -9.2e18 && d <= 9.2e18) n = static_cast<long long>(d);
    } else if (value.is_string()) {
        n = parse_whole(value.get<std::string>());
    }
    if (!n || *n < setting.range.low || *n > setting.range.high)
        refuse("receive_config_json", "'" + key + "' is not a whole number it can hold");
    return *n;
}

// Any JSON number, or text that parse_number accepts; only finite values pass, and no range is
// checked.
double number_of(const std::string& key, const json& value) {
    std::optional<double> n;
    if (value.is_number()) n = value.get<double>();
    else if (value.is_string()) n = parse_number(value.get<std::string>());
    if (!n || !std::isfinite(*n)) refuse("receive_config_json", "'" + key + "' is not a number");
    return *n;
}

std::string password_of(const std::string& key, const json& value, const std::string& stored) {
    const auto text = text_of(value);
    if (!text) refuse("receive_config_json", "'" + key + "' is not a text");
    // The mask that send_config_json sent out, coming back unchanged, keeps the stored password.
    if (*text == secret_mask) return stored;
    const auto bytes = base64_decode_lenient(*text);
    // Any other text must be Base64 of valid UTF-8.
    if (!bytes || !valid_utf8(*bytes)) refuse("receive_config_json", "'" + key + "' is not Base64 of UTF-8 text");
    return *bytes;
}

// The settings record with the pages' values applied, or a Failure naming the
// first key that is missing or does not convert.
Settings applied(const Settings& current, const json& section) {
    // Working on a copy leaves current untouched when a key fails partway; each exchanged key is
    // required.
    Settings next = current;
    for (const auto& [name, conversion] : exchanged_keys) {
        const std::string key(name);
        if (!section.contains(key)) refuse("receive_config_json", "'" + key + "' is missing");
        const json& value = section.at(key);
        const SettingKey& setting = *find_setting_key(name);
        // The text path shared by several conversions: text_of, then the file's decoding through
        // read_form.
        auto text = [&] {
            const auto t = text_of(value);
            if (!t) refuse("receive_config_json", "'" + key + "' is not a text");
            return read_form(key, *t);
        };
        switch (conversion) {
            case Conversion::text:
            // unchanged values take the same text path as text values here.
            case Conversion::unchanged:
                next.*std::get<std::string Settings::*>(setting.field) = text();
                break;
            case Conversion::instance: {
                const std::string id = text();
                // "none" from the pages is stored as an empty instance id.
                next.instance_id = id == "none" ? "" : id;
                break;
            }
            case Conversion::api_key: {
                const std::string k = text();
                // The mask compared after decoding keeps the stored key.
                next.zelvor_api_key = k == secret_mask ? current.zelvor_api_key : k;
                break;
            }
            case Conversion::password:
                next.*std::get<std::string Settings::*>(setting.field) =
                    password_of(key, value, current.*std::get<std::string Settings::*>(setting.field));
                break;
            case Conversion::whole:
                next.*std::get<long long Settings::*>(setting.field) = whole_of(key, value, setting);
                break;
            case Conversion::number:
                next.*std::get<double Settings::*>(setting.field) = number_of(key, value);
                break;
        }
    }
    // The UI password: optional, as pages of earlier versions do not send it.
    if (section.contains("gui_password"))
        next.gui_password = password_of("gui_password", section.at("gui_password"), current.gui_password);
    return next;
}

// Copies exactly the fields applied can change: each exchanged key's field, of whatever type,
// through visit, plus gui_password. Other fields keep their current values, including any that
// other threads changed after the snapshot.
void copy_exchanged_fields(Settings& to, const Settings& from) {
    for (const auto& [name, conversion] : exchanged_keys)
        std::visit([&](auto member) { to.*member = from.*member; }, find_setting_key(name)->field);
    to.gui_password = from.gui_password;
}

// The sort number of a tone set name: N for "Tone<N>" (N below 500), N + 500
// for "Longtone<N>", N in decimal without leading zeros; nothing otherwise.
std::optional<long long> sort_number(const std::string& name) {
    auto number = [](std::string_view d) -> std::optional<long long> {
        // At most 9 digits, so stoll cannot overflow; "Tone07" is refused for its leading zero.
        if (d.empty() || d.size() > 9 || (d.size() > 1 && d[0] == '0')) return std::nullopt;
        for (char c : d)
            if (c < '0' || c > '9') return std::nullopt;
        return std::stoll(std::string(d));
    };
    const std::string_view n(name);
    // Longtone is tested first: "Longtone3" gives 503, "Longtone600" gives 1100, "Tone3" gives 3,
    // and "Tone600" is refused.
    if (n.starts_with("Longtone"))
        if (const auto v = number(n.substr(8))) return *v + 500;
    if (n.starts_with("Tone"))
        if (const auto v = number(n.substr(4)); v && *v < 500) return *v;
    return std::nullopt;
}

}  // namespace

// Keeps each key's raw text as the file holds it, so "%%" stays as written; ordered_json keeps the
// file's order. Keys with no raw value are left out.
ordered_json section_map(const IniFile& ini) {
    ordered_json map = ordered_json::object();
    for (const auto& section : ini.sections()) {
        ordered_json keys = ordered_json::object();
        for (const auto& key : ini.keys(section))
            if (const auto raw = ini.raw(section, key)) keys[key] = *raw;
        map[section] = std::move(keys);
    }
    return map;
}

std::string send_config_json(Context& ctx) {
    IniFile ini;
    try {
        ini = IniFile::load(ctx.path("config.cfg"));
    } catch (const IniError& e) {
        // An unreadable config.cfg becomes a Failure for this operation.
        refuse("send_config_json", std::string("config.cfg cannot be read: ") + e.what());
    }
    ordered_json map = section_map(ini);
    if (map.contains(settings_section)) {
        auto& section = map[std::string(settings_section)];
        // Every secret the settings hold goes to the page masked.
        for (const SettingKey& key : setting_keys()) {
            const std::string name(key.name);
            if (key.secret == Secret::none || !section.contains(name)) continue;
            const std::string stored = section[name].get<std::string>();
            const std::string plain = key.secret == Secret::api_key ? read_stored_key(ctx.secrets, stored)
                                                                    : read_stored_password(ctx.secrets, stored);
            section[name] = plain.empty() ? "" : secret_mask;
        }
        // The device lists are added as extra keys of the settings section, read under ctx.lock.
        std::lock_guard guard(ctx.lock);
        section["Input Devices"] = ctx.devices.input_devices;
        section["Output Devices"] = ctx.devices.output_devices;
    }
    return map.dump();
}

void receive_config_json(Context& ctx, const std::string& data) {
    const json map = json::parse(data, nullptr, false);
    if (map.is_discarded() || !map.is_object() || !map.contains(settings_section) ||
        !map.at(std::string(settings_section)).is_object())
        refuse("receive_config_json", "the settings are not a JSON object with a \"Section1\" object");
    // The snapshot is taken under the lock and converted outside it, so conversion never holds
    // ctx.lock.
    Settings before;
    {
        std::lock_guard guard(ctx.lock);
        before = ctx.settings;
    }
    const Settings next = applied(before, map.at(std::string(settings_section)));
    {
        // The fields and the save as one step: no other thread sees half of it.
        std::lock_guard guard(ctx.lock);
        // The copy restored if the save throws.
        const Settings kept = ctx.settings;
        copy_exchanged_fields(ctx.settings, next);
        try {
            write_settings_file(ctx.path("config.cfg"), ctx.settings, ctx.secrets);
        } catch (...) {
            ctx.settings = kept;  // nothing changes when the save fails
            throw;
        }
        // A changed audio channel flags the stream for reopening, and only after a successful
        // save.
        if (kept.audio_channel != ctx.settings.audio_channel) ctx.stream_reopen_pending = true;
    }
    // Runs after ctx.lock is released.
    updatetones(ctx);
}

// Sorts by sort number and rebuilds each name from its number: ["Longtone1","Tone12","Tone3"]
// gives 501, 12, 3 and so ["Tone3","Tone12","Longtone1"]. One bad name fails the whole call.
std::vector<std::string> tone_set_order(const std::vector<std::string>& names) {
    std::vector<long long> numbers;
    for (const auto& name : names) {
        const auto n = sort_number(name);
        if (!n) refuse("receive_tones_json", "'" + name + "' is not a tone set name Tone<N> (N < 500) or Longtone<N>");
        numbers.push_back(*n);
    }
    std::sort(numbers.begin(), numbers.end());
    std::vector<std::string> ordered;
    for (long long n : numbers) ordered.push_back(n < 500 ? "Tone" + std::to_string(n) : "Longtone" + std::to_string(n - 500));
    return ordered;
}

std::filesystem::path tone_file_path(const Context& ctx, const std::string& name) {
    namespace fs = std::filesystem;
    std::string plain = name;
    // The working folder written out in front of the name names the same file.
    const std::string folder = fs::absolute(ctx.workdir).lexically_normal().string();
    // The working folder with either slash, then "./", is stripped from the front: with workdir
    // /srv/q, "/srv/q/tones.cfg" gives "tones.cfg".
    for (const std::string& prefix : {folder + "/", folder + "\\", std::string("./")})
        if (plain.rfind(prefix, 0) == 0) plain = plain.substr(prefix.size());
    const fs::path p(plain);
    static const std::set<std::string> reserved = {"config.cfg", "remote.cfg", "redundant.cfg", "temp", "temp.tmp"};
    // What is left must be a bare file name: no separators or NUL, not hidden, not a reserved
    // name, and with no ".tmp-" in it.
    if (plain.empty() || p.has_parent_path() || p.is_absolute() || plain == "." || plain == ".." ||
        plain.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || plain[0] == '.' || reserved.count(plain) ||
        plain.find(".tmp-") != std::string::npos)
        refuse("tone file", "'" + name + "' is not a tone file in the working folder");
    return ctx.workdir / p;
}

json send_tones_json(Context& ctx, const std::string& tonefile, const std::string& key) {
    const auto file = tone_file_path(ctx, tonefile);
    std::string api_key;
    {
        std::lock_guard guard(ctx.lock);
        api_key = ctx.settings.zelvor_api_key;
    }
    // The page gets the mask or "", never the API key itself.
    const std::string shown_key = api_key.empty() ? "" : secret_mask;
    if (!key.empty()) {
        // Only the key's length is logged.
        ctx.log.write("key length: " + std::to_string(key.size()));
        std::optional<IniFile> deciphered;
        {
            std::lock_guard file_lock(ctx.tone_file_mutex);
            deciphered = decipher_tone_file(ctx, file, key);
        }
        // A file that cannot be deciphered gives "{}" instead of an error.
        return json::array({deciphered ? section_map(*deciphered).dump() : "{}", shown_key});
    }
    IniFile ini;
    {
        std::lock_guard file_lock(ctx.tone_file_mutex);
        try {
            ini = IniFile::load(file);
        } catch (const IniError& e) {
            refuse("send_tones_json", tonefile + " is not a tone file: " + e.what());
        }
    }
    return json::array({section_map(ini).dump(), shown_key});
}

void receive_tones_json(Context& ctx, const std::string& data, const std::string& filename, const std::string& key) {
    const auto file = tone_file_path(ctx, filename);
    const ordered_json map = ordered_json::parse(data, nullptr, false);
    if (map.is_discarded() || !map.is_object()) refuse("receive_tones_json", "the tone sets are not a JSON object");
    // The whole incoming map is written to the log.
    ctx.log.write(map.dump());
    std::vector<std::string> names;
    for (const auto& [name, keys] : map.items()) {
        // Every tone set must be an object before any is written.
        if (!keys.is_object()) refuse("receive_tones_json", "tone set '" + name + "' is not a JSON object");
        names.push_back(name);
    }
    IniFile ini;
    for (const auto& name : tone_set_order(names)) {
        ini.add_section(name);
        for (const auto& [k, value] : map.at(name).items()) {
            const auto text = text_of(value);
            if (!text) refuse("receive_tones_json", "tone set " + name + ": '" + k + "' is not a text");
            // A value with a '%' the file format cannot hold is refused.
            if (!IniFile::writable(*text))
                refuse("receive_tones_json", "tone set " + name + ": '" + k + "' holds a '%' that cannot be written");
            // A key must be non-empty and not all blanks, must hold none of = : CR LF [, and must
            // not start with # or ;.
            if (k.empty() || k.find_first_of("=:\r\n[") != std::string::npos || k[0] == '#' || k[0] == ';' ||
                k.find_first_not_of(" \t") == std::string::npos)
                refuse("receive_tones_json", "tone set " + name + ": '" + k + "' is not a key");
            ctx.log.write(name + " " + IniFile::lower(k) + " " + *text);
            ini.set(name, k, *text);
        }
    }
    if (!key.empty()) {
        // A key of the wrong length warns the operator, and nothing is written.
        if (!key_length_right(ctx, key)) return;
        // The program must always be able to read the file it loads its tone sets from.
        std::error_code ec;
        // Both paths are resolved before comparing, so another spelling of tones.cfg is caught as
        // well.
        if (std::filesystem::weakly_canonical(file, ec) == std::filesystem::weakly_canonical(ctx.path("tones.cfg"), ec))
            refuse("receive_tones_json", "tones.cfg is the file this monitor loads its tone sets from and must stay "
                                         "plain: save the enciphered copy under another name");
        std::lock_guard file_lock(ctx.tone_file_mutex);
        // The enciphered file is written without a readtones call.
        encipher_tone_file(ctx, ini.to_text(), key, file);
        return;
    }
    {
        std::lock_guard file_lock(ctx.tone_file_mutex);
        // The file is written atomically, under the tone-file mutex.
        if (!write_file_atomically(file, ini.to_text()))
            refuse("receive_tones_json", filename + " cannot be written");
    }
    // Only the literal name "tones.cfg" reloads the tone sets, after the mutex is released.
    if (filename == "tones.cfg") readtones(ctx);
}

}  // namespace quallis
