#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/desktop.h"
#include "core/log.h"
#include "core/process.h"
#include "core/recent_windows.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "alert/alert_entry.h"
#include "channels/mail_result.h"
#include "core/tasks.h"
#include "detect/audio_system.h"
#include "detect/detection_stream.h"
#include "detect/devices.h"
#include "detect/tone_table.h"
#include "detect/unknown_pages.h"
#include "redundancy/redundancy_settings.h"

namespace quallis {

struct Context;

// How the UI server starts at the hand-off, when a desktop is available.
struct UiStart {
    int port = 8080;
    bool all_interfaces = false;  // allow_remote_access 1
    bool window = true;           // start_headless not 1: the start page in an application window
};

// The edges of the program: real ones in main(), scripted ones in tests.
struct Seams {
    Clock& clock;
    AudioSystem& audio;
    ProcessRunner& processes;
    std::ostream& console;
    // Opens the native window system; nullptr when there is none.
    std::function<std::unique_ptr<Desktop>()> open_desktop;
    // Ends the process with a status; does not return.
    std::function<void(int)> end_process;
    // Initialises the libraries the process uses, before any thread exists.
    std::function<void()> init_libraries = {};
    // Starts the UI server (and its window); empty: no UI.
    std::function<void(Context&, const UiStart&)> start_ui = {};
};

// Values the UI shows live.
struct LiveValues {
    double freq = 0;
    long long max_audio_level = 0;
    long long squelch_level = 0;
    double last_alert_time = 0;
    RecentWindows recent;
    // The latest pages no tone set matched, oldest first: (local time, page).
    std::vector<std::pair<std::string, UnknownPage>> unknown_pages;
};

// The tone sets in force: an immutable table and, per index, whether the set
// is armed (ToneDictActive holds its master pattern) or disabled after a page.
struct ToneState {
    std::shared_ptr<const ToneTable> table = std::make_shared<ToneTable>();
    std::vector<char> armed;

    // Arms or disarms the set of that name in the table in force; the set, or
    // nullptr when a load removed it. Callers hold the program's lock.
    const ToneSet* set_armed(std::string_view name, bool on) {
        const auto it = table->IndexDict.find(name);
        if (it == table->IndexDict.end()) return nullptr;
        armed[size_t(it->second)] = on;
        return &table->sets[size_t(it->second)];
    }
};

// The tone file as last parsed: section -> key -> value as read.
using ParsedToneFile = std::map<std::string, std::map<std::string, std::string>>;

// Everything one run of the program shares, built by main() (or a test) for
// one working folder and handed down. `lock` is the program-wide lock: held
// only for an access to the shared fields, never across waits, audio reads,
// network or process work.
struct Context {
    Context(std::filesystem::path working_folder, Seams seams, std::filesystem::path secret_key_file)
        : workdir(std::move(working_folder)),
          seams(std::move(seams)),
          log(this->seams.console),
          secrets(std::move(secret_key_file)),
          desktop(std::make_unique<NoDesktop>()),
          spawner(std::make_unique<ThreadSpawner>(log)),
          stream(this->seams.audio, this->seams.clock, log) {}

    std::filesystem::path path(const std::string& name) const { return workdir / name; }

    std::filesystem::path workdir;
    Seams seams;
    std::mutex lock;
    Logger log;
    SecretBox secrets;
    std::unique_ptr<Desktop> desktop;
    std::unique_ptr<TaskSpawner> spawner;

    Settings settings;
    RedundancySettings redundancy;  // from redundant.cfg at start-up; under `lock`
    std::string version;
    bool test_endpoint = false;
    std::string zelvor_server;
    LiveValues live;
    bool ffmpeg = false;
    double started_at = 0;  // monotonic seconds when the process began

    DeviceLists devices;
    int input_device = -1;
    int output_device = -1;
    DetectionStream stream;

    ToneState tones;                  // under `lock`
    ParsedToneFile toneconfig_prev;   // under `lock`
    std::mutex tone_file_mutex;       // reading and writing tones.cfg exclude one another
    std::vector<AlertGroup> alert_list;  // under `lock`: the active-alert list
    // Under `lock`: tone sets detected whose alert has not registered its group
    // yet (it may be in the service's pre-alert). A tone load waits for them
    // as for the active-alert list, so it cannot re-arm a set just detected.
    std::set<std::string> alerts_starting;
    // Under `lock`: the detection stream is to be closed and opened again (a
    // device or channel change from the pages), by the detection loop between
    // two of its reads, never under a running read.
    bool stream_reopen_pending = false;
    int playback_token = -1;             // under `lock`: tone set index playing back, -1 free
    // Starts the alert for a tone set after a detection (on a thread of its own).
    std::function<void(const std::string& toneset)> start_alert;

    // Ways out to the UI, the service and mail; empty ones do nothing.
    std::function<void(const std::string& line)> write_status_line;
    // The tone sets from the service (writes tones.cfg, then loads it).
    std::function<void()> zelvor_updatetones;
    // Tells a service manager the program's state ("READY=1", "WATCHDOG=1").
    std::function<void(const std::string& state)> notify_service;
    // One check of the other instances' heartbeats (redundancy over FTP).
    std::function<void()> redundant_QLS_check;
    std::function<std::optional<std::string>(const std::string& tone_id, double alert_time, const std::string& api_key)>
        zelvor_prealert;
    // Sends one mail (see channels/mail.h); blocks until sent or given up.
    std::function<MailResult(const std::string& to, const std::string& subject, const std::string& body,
                             const std::string& attach)>
        send_mail;
    std::function<void(const std::string& tone_id, double first_alert_time, const std::string& mp3,
                       const std::string& api_key, const std::optional<std::string>& prealert_id)>
        zelvor_audioalert;
    std::function<void(const std::string& server, const std::string& user, const std::string& password,
                       const std::vector<std::string>& mp3_paths, const std::string& remote_path)>
        upload_ftp;
};

}  // namespace quallis
