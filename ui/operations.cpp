/*
 * Holds the table of named operations the pages call; each operation is a lambda that takes the
 * Context and a JSON array of positional arguments and returns JSON. call_ui_operation finds an
 * operation by name and runs it, and ui_operations exposes the whole table. Args checks each
 * argument before use, so a bad call fails with a Failure that names the operation and the
 * argument's position. Shared state in ctx is copied under ctx.lock, while logging, file writes
 * and building the JSON answer happen after the lock is released. Config and tone-file exchange is
 * handed on to the functions declared in exchange.h.
 */
#include "ui/operations.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "channels/mail.h"
#include "core/paths.h"
#include "core/program.h"
#include "detect/tone_loader.h"
#include "ui/exchange.h"

namespace quallis {
namespace {

using json = nlohmann::json;

// Positional arguments, checked before an operation uses them.
class Args {
public:
    // Holds references only: the operation name and the argument array must outlive the Args. Each
    // operation builds it from a literal and its own args within one call.
    Args(std::string_view operation, const json& args) : operation_(operation), args_(args) {}
    // A non-array argument value and an index past the end both report a missing argument, counted
    // from 1, so i = 0 gives "argument 1 is missing".
    const json& at(size_t i) const {
        if (!args_.is_array() || i >= args_.size())
            throw Failure(std::string(operation_), "argument " + std::to_string(i + 1) + " is missing");
        return args_[i];
    }
    std::string text(size_t i) const {
        const json& v = at(i);
        if (!v.is_string()) throw Failure(std::string(operation_), "argument " + std::to_string(i + 1) + " is not a text");
        return v.get<std::string>();
    }
    // Rejects non-numbers as well as NaN and infinities; an integer argument is returned as a
    // double.
    double number(size_t i) const {
        const json& v = at(i);
        if (!v.is_number() || !std::isfinite(v.get<double>()))
            throw Failure(std::string(operation_), "argument " + std::to_string(i + 1) + " is not a number");
        return v.get<double>();
    }

private:
    std::string_view operation_;
    const json& args_;
};

// Entries follow the map's ascending index order, e.g. {0:"hw", 2:"usb"} gives "{0: hw, 2: usb}";
// an empty map gives "{}".
std::string device_table(const std::map<int, std::string>& names) {
    std::string out;
    for (const auto& [index, name] : names) out += (out.empty() ? "" : ", ") + std::to_string(index) + ": " + name;
    return "{" + out + "}";
}

// A page may attach recordings only: a file inside ./audio.
std::string audio_attachment(Context& ctx, const std::string& attach) {
    // An empty name means no attachment and skips the check. Both paths are made weakly canonical,
    // so ".." parts and existing symlinks are resolved before the containment test; the folder
    // itself is refused. The page's own text is returned, not the resolved path.
    if (attach.empty()) return attach;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path audio = fs::weakly_canonical(ctx.path("audio"), ec);
    const fs::path file = fs::weakly_canonical(ctx.workdir / attach, ec);
    if (ec || !lies_within(audio, file) || file == audio)
        throw Failure("mail", "only recordings in ./audio can be attached, not " + attach);
    return attach;
}

// Looked up by a linear scan in this order, so the first entry with a given name is the one that
// runs.
const UiOperation operations[] = {
    {"pass_freq", [](Context& ctx, const json&) -> json {
         std::lock_guard guard(ctx.lock);
         return ctx.live.freq;
     }},
    {"pass_max_audio_level", [](Context& ctx, const json&) -> json {
         std::lock_guard guard(ctx.lock);
         // The level goes to the page as text.
         return std::to_string(ctx.live.max_audio_level);
     }},
    {"send_log_data", [](Context& ctx, const json&) -> json { return send_log_data(ctx.log); }},
    {"exit", [](Context& ctx, const json&) -> json { exit_program(ctx); }},
    {"send_version", [](Context& ctx, const json&) -> json {
         std::lock_guard guard(ctx.lock);
         // Answers [version, "<instance_id> Port <port>", whether a zelvor API key is set]; the
         // key itself is never sent. For example, instance "A" on port 8080 gives "A Port 8080".
         return json::array({ctx.version,
                             ctx.settings.instance_id + " Port " + std::to_string(ctx.settings.gui_remote_access_port),
                             !ctx.settings.zelvor_api_key.empty()});
     }},
    {"pass_squelch_slider_level", [](Context& ctx, const json&) -> json {
         // Answers [threshold as text, input device list, output device list, current input name,
         // current output name]. A name is empty when the configured index is not in the device
         // table. The table and the output name are logged only after the lock is released.
         json result;
         std::string table, current;
         {
             std::lock_guard guard(ctx.lock);
             const auto& d = ctx.devices;
             table = device_table(d.inv_output_device_indices);
             const auto in = d.inv_input_device_indices.find(int(ctx.settings.input_device_index));
             const auto out = d.inv_output_device_indices.find(int(ctx.settings.output_device_index));
             current = out == d.inv_output_device_indices.end() ? "" : out->second;
             result = json::array({std::to_string(ctx.settings.audio_threshold), d.input_devices, d.output_devices,
                                   in == d.inv_input_device_indices.end() ? "" : in->second, current});
         }
         ctx.log.write(table);
         ctx.log.write(current);
         return result;
     }},
    {"update_squelch_slider_level", [](Context& ctx, const json& args) -> json {
         const double value = Args("update_squelch_slider_level", args).number(0);
         // The 9e18 bound keeps the value inside long long, whose largest value is about 9.22e18.
         // Truncation gives 12.9 → 12 and -12.9 → -12.
         if (std::fabs(value) > 9e18) throw Failure("update_squelch_slider_level", "the level is out of range");
         {
             std::lock_guard guard(ctx.lock);
             ctx.settings.audio_threshold = static_cast<long long>(std::trunc(value));  // no rounding, no floor
         }
         // The save runs outside the lock; when it fails, the call throws but the new threshold
         // stays in the settings.
         if (!write_config(ctx)) throw Failure("update_squelch_slider_level", "the settings could not be saved");
         return nullptr;
     }},
    {"update_audio_input_device", [](Context& ctx, const json& args) -> json {
         update_audio_input_device(ctx, Args("update_audio_input_device", args).text(0));
         return nullptr;
     }},
    {"update_audio_output_device", [](Context& ctx, const json& args) -> json {
         update_audio_output_device(ctx, Args("update_audio_output_device", args).text(0));
         return nullptr;
     }},
    {"send_tones_json", [](Context& ctx, const json& args) -> json {
         const Args a("send_tones_json", args);
         return send_tones_json(ctx, a.text(0), a.text(1));
     }},
    {"send_config_json", [](Context& ctx, const json&) -> json { return send_config_json(ctx); }},
    {"send_audio_files", [](Context& ctx, const json&) -> json {
         // A folder that cannot be opened gives "[]". Every entry is listed, folders included, and
         // the answer is the JSON text rather than an array.
         json names = json::array();
         std::error_code ec;
         for (const auto& entry : std::filesystem::directory_iterator(ctx.path("audio"), ec))
             names.push_back(entry.path().filename().string());
         return names.dump();
     }},
    {"test_func", [](Context& ctx, const json& args) -> json {
         // The first argument may be any JSON value: a string is logged as it is, anything else as
         // its dump.
         const json& data = Args("test_func", args).at(0);
         ctx.log.write(data.is_string() ? data.get<std::string>() : data.dump());
         return nullptr;
     }},
    {"receive_tones_json", [](Context& ctx, const json& args) -> json {
         const Args a("receive_tones_json", args);
         receive_tones_json(ctx, a.text(0), a.text(1), a.text(2));
         return nullptr;
     }},
    {"receive_config_json", [](Context& ctx, const json& args) -> json {
         receive_config_json(ctx, Args("receive_config_json", args).text(0));
         return nullptr;
     }},
    {"reset_tones", [](Context& ctx, const json& args) -> json {
         const Args a("reset_tones", args);
         const double delay = a.number(0);
         const std::string toneset = a.text(1);
         // The wait runs on a thread of its own, not on the server's.
         ctx.spawner->spawn("reset_tones", [&ctx, delay, toneset] { reset_tones(ctx, delay, toneset); });
         return nullptr;
     }},
    {"mail", [](Context& ctx, const json& args) -> json {
         const Args a("mail", args);
         // The attachment is checked before anything is sent; the first three arguments go to mail
         // unchanged, and the answer is [status, text].
         const std::string attach = audio_attachment(ctx, a.text(3));
         const MailResult r = mail(ctx, a.text(0), a.text(1), a.text(2), attach);
         return json::array({r.status, r.text});
     }},
    // For the recordings page: every file in ./audio with its size and time
    // (seconds since the epoch), newest first.
    {"send_audio_file_details", [](Context& ctx, const json&) -> json {
         namespace fs = std::filesystem;
         struct Entry {
             std::string name;
             std::uintmax_t bytes;
             long long modified;
         };
         std::vector<Entry> entries;
         std::error_code ec;
         for (const auto& entry : fs::directory_iterator(ctx.path("audio"), ec)) {
             // stat follows symlinks, so a link to a regular file counts; directories and other
             // kinds are skipped.
             struct stat st{};
             // Gone since it was listed, or not a plain file: not a recording.
             if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
             entries.push_back({entry.path().filename().string(), std::uintmax_t(st.st_size), (long long)st.st_mtime});
         }
         // Newest first, with equal times ordered by name, e.g. "a.wav" and "b.wav" both at time
         // 100 come out as a.wav then b.wav.
         std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
             return a.modified != b.modified ? a.modified > b.modified : a.name < b.name;
         });
         json out = json::array();
         for (const auto& e : entries) out.push_back({{"name", e.name}, {"bytes", e.bytes}, {"modified", e.modified}});
         return out;
     }},
    // For the tone meter: the windows read since `after` (at most the last
    // minute) as [seq, time, level, frequency or null], and the squelch.
    {"send_recent_windows", [](Context& ctx, const json& args) -> json {
         const Args a("send_recent_windows", args);
         // A page's number, held to what a window number can be.
         const auto after = static_cast<long long>(std::clamp(a.number(0), -1.0, 1e15));
         std::vector<RecentWindows::Window> windows;
         long long threshold = 0;
         {
             std::lock_guard guard(ctx.lock);
             // The windows and the threshold are read under one lock, so they belong to the same
             // moment.
             windows = ctx.live.recent.after(after);
             threshold = ctx.settings.audio_threshold;
         }
         json list = json::array();
         for (const auto& w : windows)
             list.push_back({w.seq, w.time, w.level, std::isnan(w.freq) ? json(nullptr) : json(w.freq)});
         return {{"threshold", threshold}, {"windows", std::move(list)}};
     }},
    // The latest pages no tone set matched, newest first: {time, long_tone,
    // a_hz, a_seconds, b_hz, b_seconds}.
    {"send_unknown_pages", [](Context& ctx, const json&) -> json {
         std::vector<std::pair<std::string, UnknownPage>> pages;
         {
             std::lock_guard guard(ctx.lock);
             pages = ctx.live.unknown_pages;
         }
         json out = json::array();
         // Walks the copied list from its end, reversing the stored order.
         for (auto it = pages.rbegin(); it != pages.rend(); ++it) {
             const UnknownPage& p = it->second;
             out.push_back({{"time", it->first}, {"long_tone", p.long_tone}, {"a_hz", p.a_hz}, {"a_seconds", p.a_seconds},
                            {"b_hz", p.b_hz}, {"b_seconds", p.b_seconds}});
         }
         return out;
     }},
    // The tone sets in force (not the file, which may not have loaded), in
    // table order, with their tones and tolerance and whether each is armed.
    {"send_tone_table", [](Context& ctx, const json&) -> json {
         ToneState state;
         {
             std::lock_guard guard(ctx.lock);
             // The state is copied under the lock and only read afterwards.
             state = ctx.tones;
         }
         // The other_kind value marks a tone that is absent, and is sent as null.
         const auto tone = [](double hz) { return hz == other_kind ? json(nullptr) : json(hz); };
         json out = json::array();
         for (size_t i = 0; i < state.table->sets.size(); ++i) {
             const ToneSet& s = state.table->sets[i];
             out.push_back({{"name", s.name},
                            {"description", s.description},
                            {"long_tone", s.long_tone},
                            {"atone", tone(s.Atone)},
                            {"btone", tone(s.Btone)},
                            {"longtone", tone(s.Longtone)},
                            {"tolerance", s.tone_tolerance},
                            {"armed", i < state.armed.size() && state.armed[i]}});
         }
         return out;
     }},
};

}  // namespace

std::span<const UiOperation> ui_operations() { return operations; }

json call_ui_operation(Context& ctx, std::string_view name, const json& args) {
    for (const auto& op : operations)
        if (op.name == name) return op.run(ctx, args);
    // An unknown name throws without running anything.
    throw Failure("ui", "no UI operation " + std::string(name));
}

}  // namespace quallis
