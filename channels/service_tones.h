#pragma once
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/ini.h"

namespace quallis {

// The tone sets from the service: fetches its pager-group list, takes over its
// polling interval as update_interval (config.cfg written only on a change),
// replaces tones.cfg whole with one tone set per group (only when every group
// converted and there is at least one), then loads the tone sets, whatever
// happened before.
void zelvor_updatetones(Context& ctx);

// The tone file for a pager-group list: Tone<n> for "ab tone" groups and
// Longtone<n> for the others, numbered apart in list order. Throws Failure
// naming the group and member that is missing or cannot be written.
IniFile tone_file_from_pager_groups(const nlohmann::json& groups);

}  // namespace quallis
