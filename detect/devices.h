#pragma once
#include <map>
#include <string>
#include <vector>

#include "core/log.h"
#include "detect/audio_system.h"

namespace quallis {

// The sound devices found at start-up, as the UI lists them.
struct DeviceLists {
    std::vector<std::string> input_devices;   // input-capable, in index order
    std::vector<std::string> output_devices;  // output-capable, in index order
    std::map<std::string, int> input_device_indices;  // name -> highest index bearing it
    std::map<std::string, int> output_device_indices;
    std::map<int, std::string> inv_input_device_indices;
    std::map<int, std::string> inv_output_device_indices;
};

enum class DiscoveryOutcome { ok, no_input_device, no_output_device, failed };

struct DeviceChoice {
    DiscoveryOutcome outcome = DiscoveryOutcome::ok;
    DeviceLists lists;
    long long input_device_index = 0;   // to store in the settings
    long long output_device_index = 0;
    int input_device = -1;              // the devices streams are opened on
    int output_device = -1;
    bool input_chosen_by_name = false;
};

// Finds the devices of the first host API and chooses input and output:
// "pulse" first, then "default", else the configured indices corrected to
// devices that exist. Logs the choices; a library failure is logged as an
// error report and gives `failed`.
DeviceChoice discover_devices(AudioSystem& audio, long long configured_input, long long configured_output,
                              Logger& log);

}  // namespace quallis
