#include "core/program.h"

#include "core/atomic_file.h"

#include <cstdlib>
#include <sstream>
#include <thread>

#include "alert/alert.h"
#include "channels/ftp_upload.h"
#include "channels/mail.h"
#include "channels/service_alerts.h"
#include "channels/service_tones.h"
#include "core/service_notify.h"
#include "redundancy/instance_monitor.h"
#include "redundancy/redundancy_startup.h"
#include "core/ini.h"
#include "core/retention.h"
#include "core/version.h"
#include "detect/detection_loop.h"
#include "detect/tone_loader.h"
#include "ui/bridge.h"

namespace quallis {
namespace {

struct AudioMessage {
    const char* window_lines[3];
    const char* log_line;
};

const AudioMessage no_input_message{
    {"No audio input devices found.",
     "If using onboard sound card, try plugging an audio cable into the input and output.", "Quallis will now exit"},
    "No audio input devices found. If using onboard sound card, try plugging an audio cable into the input and "
    "output.  Quallis will now exit"};

const AudioMessage no_output_message{
    {"No audio output devices found.",
     "If using onboard sound card, try plugging an audio cable into the input and output.", "Quallis will now exit"},
    "No audio output devices found. If using onboard sound card, try plugging an audio cable into the input and "
    "output.  Quallis will now exit"};

const AudioMessage device_trouble_message{
    {"Quallis had trouble finding or accessing an audio device on your system.",
     "You may need to plug a speaker and/or line input into your PC in order for the system to activate the audio "
     "device.",
     "Quallis will now exit."},
    "Quallis had trouble finding or accessing an audio device on your system.  You may need to plug a speaker "
    "and/or line input into your PC in order for the system to activate the audio device. Quallis will now exit."};

constexpr const char* stream_trouble_line =
    "Audio Device Error - Quallis had trouble finding or accessing an audio device on your system.  You may need "
    "to plug a speaker and/or line input into your PC in order for the system to activate the audio device. "
    "Quallis will now exit.";

// Shows an audio-device message (error window with a desktop, one log line
// without) and ends the program.
[[noreturn]] void audio_device_exit(Context& ctx, const AudioMessage& message, const char* log_line) {
    if (ctx.desktop->available()) {
        std::string text = std::string(message.window_lines[0]) + "\n" + message.window_lines[1] + "\n" +
                           message.window_lines[2];
        ctx.desktop->display_error("Audio Device Error", text);
    } else {
        ctx.log.write(log_line);
    }
    exit_program(ctx);
}

std::string executable_name(std::string_view argv0) {
    if (!argv0.empty()) return std::string(argv0);
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

}  // namespace

bool write_config(Context& ctx) {
    try {
        std::lock_guard guard(ctx.lock);
        write_settings_file(ctx.path("config.cfg"), ctx.settings, ctx.secrets);
        return true;
    } catch (const std::exception& e) {
        report_error(ctx.log, "write_config", e);
        return false;
    }
}

void exit_program(Context& ctx) {
    // The tray icon first, then the settings, the stream and the audio library.
    try {
        ctx.desktop->stop_tray();
    } catch (...) {
    }
    try {
        write_config(ctx);
    } catch (...) {
    }
    // The detection loop may be reading on its own thread: the stream is
    // retired, which waits for that read, rather than closed under it.
    try {
        if (ctx.stream.retire()) ctx.seams.audio.shutdown();
    } catch (...) {
    }
    ctx.seams.end_process(0);
    std::_Exit(0);  // end_process never returns; this only satisfies [[noreturn]]
}

void start_audio_stream(Context& ctx) {
    std::string channel;
    {
        std::lock_guard guard(ctx.lock);
        channel = ctx.settings.audio_channel;
    }
    try {
        ctx.stream.open(ctx.input_device, channel);
    } catch (const std::exception& e) {
        report_error(ctx.log, "start_audio_stream", e);
        audio_device_exit(ctx, device_trouble_message, stream_trouble_line);
    }
}

namespace {

void change_device(Context& ctx, const std::string& value, bool input) {
    {
        std::lock_guard guard(ctx.lock);
        const auto& names = input ? ctx.devices.input_devices : ctx.devices.output_devices;
        const auto& indices = input ? ctx.devices.input_device_indices : ctx.devices.output_device_indices;
        if (std::find(names.begin(), names.end(), value) != names.end()) {
            const int index = indices.at(value);
            (input ? ctx.settings.input_device_index : ctx.settings.output_device_index) = index;
            (input ? ctx.input_device : ctx.output_device) = index;
        }
    }
    write_config(ctx);
    // The detection loop replaces the stream between two of its reads.
    std::lock_guard guard(ctx.lock);
    ctx.stream_reopen_pending = true;
}

}  // namespace

void update_audio_input_device(Context& ctx, const std::string& value) { change_device(ctx, value, true); }
void update_audio_output_device(Context& ctx, const std::string& value) { change_device(ctx, value, false); }

int run_startup(Context& ctx, std::string_view executable) {
    auto& log = ctx.log;
    auto& clock = ctx.seams.clock;
    ctx.started_at = clock.monotonic();

    // Libraries (the log file is not open yet: these reach the console only).
    log.write("STARTING IMPORTS");
    if (ctx.seams.init_libraries) ctx.seams.init_libraries();
    log.write("DONE IMPORTING");

    // Version name and service endpoint.
    ctx.version = version_from_executable(executable_name(executable));
    ctx.test_endpoint = uses_test_endpoint(ctx.version);

    // The hidden error window; without one there is no desktop.
    if (auto desktop = ctx.seams.open_desktop ? ctx.seams.open_desktop() : nullptr) ctx.desktop = std::move(desktop);

    // Live values.
    ctx.live = LiveValues{};

    // Folders.
    for (const char* folder : {"logfiles", "audio"}) {
        std::error_code ec;
        std::filesystem::create_directories(ctx.path(folder), ec);
        if (ec || !std::filesystem::is_directory(ctx.path(folder))) {
            log.write("ERROR in startup: cannot create the folder " + ctx.path(folder).string() + ": " +
                      (ec ? ec.message() : "not a folder"));
            return 1;
        }
    }

    // Retention purge, before this run's log file exists.
    purge_old_files(ctx.path("logfiles"), clock, log);
    purge_old_files(ctx.path("audio"), clock, log);

    // The run's log file.
    log.start_file(ctx.path("logfiles") / log_file_name(clock.now()), ctx.version);

    // Temporary files of saves a crash interrupted would otherwise stay for ever.
    remove_stale_temporary_files(ctx.workdir, log);
    remove_stale_temporary_files(ctx.path("logfiles"), log);

    // The ffmpeg probe; its banner is of no use on the console.
    ctx.ffmpeg = ctx.seams.processes.run_and_wait({"ffmpeg", "-version"}, "", true).exited_with(0);
    log.write(ctx.ffmpeg ? "FFMPEG FOUND" : "FFMPEG NOT FOUND");

    // Settings.
    try {
        const IniFile ini = IniFile::load(ctx.path("config.cfg"));
        Settings settings = read_settings(ini, ctx.secrets);
        std::lock_guard guard(ctx.lock);
        ctx.settings = std::move(settings);
        ctx.zelvor_server =
            ctx.test_endpoint ? ctx.settings.zelvor_test_server : ctx.settings.zelvor_production_server;
    } catch (const std::exception& e) {
        report_error(log, "startup reading config.cfg", e);
        return 1;
    }

    // Audio devices.
    long long configured_input, configured_output;
    {
        std::lock_guard guard(ctx.lock);
        configured_input = ctx.settings.input_device_index;
        configured_output = ctx.settings.output_device_index;
    }
    DeviceChoice choice = discover_devices(ctx.seams.audio, configured_input, configured_output, log);
    switch (choice.outcome) {
        case DiscoveryOutcome::no_input_device:
            audio_device_exit(ctx, no_input_message, no_input_message.log_line);
        case DiscoveryOutcome::no_output_device:
            audio_device_exit(ctx, no_output_message, no_output_message.log_line);
        case DiscoveryOutcome::failed:
            audio_device_exit(ctx, device_trouble_message, device_trouble_message.log_line);
        case DiscoveryOutcome::ok:
            break;
    }
    {
        std::lock_guard guard(ctx.lock);
        ctx.devices = std::move(choice.lists);
        ctx.settings.input_device_index = choice.input_device_index;
        ctx.settings.output_device_index = choice.output_device_index;
        ctx.input_device = choice.input_device;
        ctx.output_device = choice.output_device;
    }

    // Primary and backup instances: redundant.cfg and the shared tracking files.
    start_redundancy(ctx);

    // Instance id, on a line of its own (empty when none is set).
    // Threshold floor, at start-up only.
    {
        std::string instance;
        {
            std::lock_guard guard(ctx.lock);
            instance = ctx.settings.instance_id;
            if (ctx.settings.audio_threshold < 1) ctx.settings.audio_threshold = 1;
        }
        log.write(instance);
    }

    // The UI's window mode and interfaces, and its port: the first free one
    // from the configured port up, which the next write-back stores.
    UiStart ui;
    {
        std::lock_guard guard(ctx.lock);
        ui.window = ctx.settings.start_headless != 1;
        ui.all_interfaces = ctx.settings.allow_remote_access == 1;
        ui.port = int(ctx.settings.gui_remote_access_port);
    }
    const std::optional<int> ui_port = probe_ui_port(ui.port, log);
    if (ui_port) {
        std::lock_guard guard(ctx.lock);
        ctx.settings.gui_remote_access_port = ui.port = *ui_port;
    }

    // The playback token is free and the active-alert list empty; every
    // detection starts an alert on a thread of its own.
    {
        std::lock_guard guard(ctx.lock);
        ctx.playback_token = -1;
        ctx.alert_list.clear();
    }
    if (!ctx.start_alert)
        ctx.start_alert = [&ctx](const std::string& toneset) {
            ctx.spawner->spawn("alert", [&ctx, toneset] { alert(ctx, toneset); });
        };
    if (!ctx.send_mail)
        ctx.send_mail = [&ctx](const std::string& to, const std::string& subject, const std::string& body,
                               const std::string& attach) { return mail(ctx, to, subject, body, attach); };
    if (!ctx.upload_ftp)
        ctx.upload_ftp = [&ctx](const std::string& server, const std::string& user, const std::string& password,
                                const std::vector<std::string>& mp3s, const std::string& remote) {
            uploadFTP(ctx, server, user, password, mp3s, remote);
        };
    if (!ctx.notify_service) ctx.notify_service = notify_service_manager;
    if (!ctx.redundant_QLS_check) ctx.redundant_QLS_check = [&ctx] { redundant_QLS_check(ctx); };
    if (!ctx.zelvor_updatetones) ctx.zelvor_updatetones = [&ctx] { zelvor_updatetones(ctx); };
    if (!ctx.zelvor_prealert)
        ctx.zelvor_prealert = [&ctx](const std::string& group, double alert_time, const std::string& api_key) {
            return Zelvor_prealert(ctx, group, alert_time, api_key);
        };
    if (!ctx.zelvor_audioalert)
        ctx.zelvor_audioalert = [&ctx](const std::string& group, double alert_time, const std::string& mp3,
                                       const std::string& api_key, const std::optional<std::string>& prealert_id) {
            Zelvor_audioalert(ctx, group, alert_time, mp3, api_key, prealert_id);
        };

    // The first tone load, into an empty table.
    {
        std::lock_guard guard(ctx.lock);
        ctx.tones = ToneState{};
        ctx.toneconfig_prev.clear();
    }
    try {
        updatetones(ctx);
    } catch (const std::exception& e) {
        report_error(log, "startup loading the tone sets", e);
    }
    // Duplicate descriptions: a warning that holds nothing up.
    warn_duplicate_descriptions(ctx);

    // Detection stream.
    start_audio_stream(ctx);
    std::ostringstream opened;
    opened.precision(3);
    opened << std::fixed << "detection stream open on device " << ctx.input_device << ", "
           << ctx.stream.channels() << " channel(s), " << clock.monotonic() - ctx.started_at << " s after start";
    log.write(opened.str());
    // Started as a service: start-up is done once the radio can be heard.
    if (ctx.notify_service) ctx.notify_service("READY=1");

    // The hand-off. With a desktop this thread runs the tray icon, and the
    // start routine on a thread of its own starts the UI server (on threads of
    // its own) and runs the detection loop. Without one the detection loop
    // runs here, and the UI server only when ui_without_desktop asks for it.
    auto detect = [&ctx] {
        DetectionLoop loop(ctx);
        loop.start();
    };
    if (!ctx.desktop->available()) {
        bool serve = false;
        {
            std::lock_guard guard(ctx.lock);
            serve = ctx.settings.ui_without_desktop == 1;
        }
        if (serve && ui_port && ctx.seams.start_ui) {
            UiStart without_window = ui;
            without_window.window = false;
            ctx.seams.start_ui(ctx, without_window);
        }
        detect();
    }
    auto start_routine = [&ctx, ui, ui_port, detect] {
        if (ui_port && ctx.seams.start_ui) ctx.seams.start_ui(ctx, ui);
        detect();
    };
    auto open_action = [&ctx] {
        long long port;
        {
            std::lock_guard guard(ctx.lock);
            port = ctx.settings.gui_remote_access_port;
        }
        const std::string url = "http://localhost:" + std::to_string(port) + "/index.html";
        if (!ctx.seams.processes.start_detached({"xdg-open", url}))
            ctx.log.write("ERROR in open_action: the web browser could not be started for " + url);
    };
    ctx.desktop->run_tray(ctx.path("Quallis.ico"), open_action, start_routine);
    // The tray stops only on the way out: exit_program ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace quallis
