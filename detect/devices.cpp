/*
 * Lists the devices of the first host API and chooses an input and an output in up to two scans.
 * The first scan looks for a device named "pulse". When no input bears that name, a second scan
 * looks for "default". Each scan records names and indices and marks the devices it chose by name.
 * Afterwards, configured indices that name no listed device are moved to the lowest listed index.
 * The audio system is acquired only for the device query and is released on every path out.
 */
#include "detect/devices.h"

namespace quallis {
namespace {

// One scan over the devices; a device that can both record and play is listed, and can be chosen,
// on both sides.
struct Pass {
    DeviceChoice& choice;
    Logger& log;
    bool input_chosen = false;
    bool output_chosen = false;

    void run(const std::vector<DeviceInfo>& devices, const std::string& preferred) {
        auto& l = choice.lists;
        for (int i = 0; i < int(devices.size()); ++i) {
            const auto& d = devices[size_t(i)];
            if (d.max_input_channels > 0) {
                l.input_devices.push_back(d.name);
                // When a name occurs twice, the later and higher index overwrites the earlier map
                // entry.
                l.input_device_indices[d.name] = i;
                if (d.name == preferred) {
                    choice.input_device = i;
                    choice.input_device_index = i;
                    input_chosen = true;
                    log.write(d.name + " selected as audio input device");
                }
            }
            if (d.max_output_channels > 0) {
                l.output_devices.push_back(d.name);
                l.output_device_indices[d.name] = i;
                if (d.name == preferred) {
                    choice.output_device = i;
                    choice.output_device_index = i;
                    output_chosen = true;
                    log.write(d.name + " selected as audio output device");
                }
            }
        }
    }
};

// Each device index is stored under one name, so keys do not collide; the inverse lets an index be
// checked, and its begin() gives the lowest listed index.
std::map<int, std::string> inverse(const std::map<std::string, int>& m) {
    std::map<int, std::string> inv;
    for (const auto& [name, index] : m) inv[index] = name;
    return inv;
}

}  // namespace

DeviceChoice discover_devices(AudioSystem& audio, long long configured_input, long long configured_output,
                              Logger& log) {
    DeviceChoice choice;
    choice.input_device_index = configured_input;
    choice.output_device_index = configured_output;
    bool acquired = false;
    try {
        audio.acquire();
        acquired = true;
        const auto devices = audio.devices();
        Pass pass{choice, log};
        pass.run(devices, "pulse");
        if (!pass.input_chosen) {
            // Only the name lists are cleared, because the second scan rewrites the same map
            // entries. The same Pass is reused, so an output chosen as "pulse" by the first scan
            // stays chosen unless a "default" output replaces it.
            choice.lists.input_devices.clear();
            choice.lists.output_devices.clear();
            pass.run(devices, "default");
        }
        // Released before the checks below, so their early returns do not leave the audio system
        // acquired.
        audio.release();
        acquired = false;
        auto& l = choice.lists;
        l.inv_input_device_indices = inverse(l.input_device_indices);
        l.inv_output_device_indices = inverse(l.output_device_indices);
        if (l.input_devices.empty()) {
            choice.outcome = DiscoveryOutcome::no_input_device;
            return choice;
        }
        if (l.output_devices.empty()) {
            choice.outcome = DiscoveryOutcome::no_output_device;
            return choice;
        }
        // The second test catches a configured value that does not fit an int, whose cast could
        // otherwise name a listed device; for example, 4294967297 casts to 1.
        if (!l.inv_input_device_indices.count(int(choice.input_device_index)) ||
            choice.input_device_index != int(choice.input_device_index))
            choice.input_device_index = l.inv_input_device_indices.begin()->first;
        if (!l.inv_output_device_indices.count(int(choice.output_device_index)) ||
            choice.output_device_index != int(choice.output_device_index))
            choice.output_device_index = l.inv_output_device_indices.begin()->first;
        choice.input_chosen_by_name = pass.input_chosen;
        // With no input chosen by name, both devices use the corrected configured indices; with
        // one, only an output not chosen by name falls back to its index.
        if (!pass.input_chosen) {
            log.write("using audio device from config.cfg");
            choice.input_device = int(choice.input_device_index);
            choice.output_device = int(choice.output_device_index);
        } else if (!pass.output_chosen) {
            choice.output_device = int(choice.output_device_index);
        }
    } catch (const std::exception& e) {
        // acquired is true only between acquire and release, so a throw from devices() still leads
        // to exactly one release.
        if (acquired) audio.release();
        report_error(log, "discover_devices", e);
        choice.outcome = DiscoveryOutcome::failed;
    }
    return choice;
}

}  // namespace quallis
