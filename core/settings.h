#pragma once
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/ini.h"
#include "core/secrets.h"

namespace quallis {

// The program's own settings, one field per key of config.cfg, Section1.
// Secret fields hold the plain values in memory only.
struct Settings {
    std::string zelvor_api_key;
    std::string email_user;
    std::string email_from;
    std::string email_pwd;
    std::string email_server;
    long long email_port = 587;
    std::string email_security = "STARTTLS";
    std::string upload_ftp_server;
    long long upload_ftp_port = 21;
    std::string upload_ftp_username;
    std::string upload_ftp_password;
    std::string upload_ftp_remote_path;
    std::string upload_file_prefix;
    double tone_offset = 0;
    std::string mp3_bitrate;
    long long bcc = 0;
    long long copy_from_email = 0;
    std::string email_priority = "3";
    double update_interval = 60;
    std::string audio_channel = "mono";
    long long email_authentication = 1;
    long long keep_wav = 0;
    long long start_headless = 0;
    long long allow_remote_access = 0;
    long long gui_remote_access_port = 8080;
    std::string instance_id;
    std::string email_send_sequential = "none";
    long long input_device_index = 0;
    long long output_device_index = 0;
    long long audio_threshold = 0;
    // The password other machines log in to the UI with (allow_remote_access 1);
    // empty: no remote access.
    std::string gui_password;
    // Set to 1, the UI server starts without a desktop too (no tray, no
    // window), for a monitor on a PC without a screen; read, never added to the file.
    long long ui_without_desktop = 0;
    // The audio-health watch: who is told (empty: off), and its limits.
    std::string health_admin_email;
    double health_silence_hours = 24, health_stuck_minutes = 10, health_clip_percent = 20;
    // The responder-notification service's shared secret, sent with every
    // request; written back protected once set.
    std::string zelvor_secret_key;
    // Addresses of the responder-notification service; read, never written back.
    std::string zelvor_production_server = "https://api.zelvor.com/graphql";
    std::string zelvor_test_server = "https://uat-api.zelvor.com/graphql";
};

inline constexpr std::string_view settings_section = "Section1";

enum class KeyType { text, whole, number, rounded };  // rounded: a number held as a whole number
enum class Secret { none, password, api_key };
using SettingField = std::variant<std::string Settings::*, long long Settings::*, double Settings::*>;

// Whole numbers a key's use can hold; a value outside them is unreadable.
struct WholeRange {
    long long low = std::numeric_limits<long long>::min(), high = std::numeric_limits<long long>::max();
};
inline constexpr WholeRange port_range{0, 65535};
inline constexpr WholeRange int_range{std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};

struct SettingKey {
    std::string_view name;
    KeyType type;
    SettingField field;
    bool required = false;
    Secret secret = Secret::none;
    WholeRange range = {};  // whole and rounded keys
};

// Every key, in reading order.
std::span<const SettingKey> setting_keys();
// The keys the write-back sets, in the order it appends missing ones.
std::span<const std::string_view> written_setting_keys();

// Fills a settings record from the parsed config.cfg. Throws Failure naming the
// first required key that is absent or unreadable; keys after it stay unread.
Settings read_settings(const IniFile& ini, SecretBox& secrets);

// The text a field is written as.
std::string setting_text(const Settings& settings, const SettingKey& key, SecretBox& secrets);

// Rewrites config.cfg from the record: re-reads the file, sets the written keys
// in place (missing ones appended in order), leaves every other line's key and
// value as it was, and replaces the file whole. Every "%" of a text is written
// "%%", so each value reads back exactly as the record holds it. Throws
// Failure, leaving the file unchanged, when it cannot be parsed or lacks
// Section1. (A single "%" typed on a page is refused where the page's values
// are received, before they reach the record.)
void write_settings_file(const std::filesystem::path& file, const Settings& settings, SecretBox& secrets);

const SettingKey* find_setting_key(std::string_view name);

}  // namespace quallis
