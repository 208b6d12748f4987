#pragma once
#include <memory>

#include "alert/alert_entry.h"
#include "alert/naming.h"
#include "core/context.h"

namespace quallis {

// What an alert hands to dispatch once its audio is recorded and converted.
struct DispatchJob {
    std::shared_ptr<const ToneTable> table;  // the snapshot the alert started with
    AlertGroup group;
    AudioPaths paths;           // the group's files (its first entry's)
    Clock::WallTime reading;    // the alert's clock reading for exclusion windows
    // Per entry, 1 when a backup found it sent by another instance (and
    // re-armed it already); empty: every entry is sent.
    std::vector<char> sent_elsewhere = {};
};

// Sends every page of the group and ends the alert: copies of the group's
// audio under each later page's names, per page the re-arming of its tone set
// and its post-mail hook, then the group leaves the active-alert list. Each
// step is guarded; it never throws.
void dispatch(Context& ctx, const DispatchJob& job);

// Re-arms every entry's tone set after its ignore_after, each on its own thread.
void rearm_group(Context& ctx, const ToneTable& table, const AlertGroup& group);

// Copies a file, keeping its modification time; false when it could not.
bool copy_keeping_time(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quallis
