#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "channels/ftp.h"
#include "core/context.h"

namespace quallis {

// The tone tracking file, shared by primary and backup instances: one line per
// page sent, "<description>\t<group alert time>\t<sender's delay>\n".
std::string tracking_line(const std::string& description, double group_alert_time, long long redundant_delay);

// A line of either tracking file, "<name>\t<time>[\t<rest>]", as its fields;
// nothing for a line without a tab.
struct TrackingFields {
    std::string name, time_field;
    std::optional<std::string> rest;
};
std::optional<TrackingFields> split_tracking_line(const std::string& line);

// The FTP account redundant.cfg names for the tracking files.
FtpAccount tracking_account(const RedundancySettings& r);

// Creates or empties a local file.
void empty_local_file(const std::filesystem::path& file);
// Appends a line to a local file (created when missing) in one write on a file
// opened for appending, so lines of two instances never interleave.
void append_local_line(const std::filesystem::path& file, const std::string& line);

// "\nSent from <alias> Quallis with delay = <delay>", for a backup's mails.
std::string backup_suffix(const RedundancySettings& r);

// A backup's check after its recording: waits redundant_delay, reads the tone
// tracking file and finds the pages another instance sent already (same
// description, group alert time less than 60 s away). Those are re-armed here,
// each after max(ignore_after - delay + its offset in the group, 0) s; the
// result marks them. When the file cannot be read, every page not matched yet
// is sent, just to be safe.
std::vector<char> backup_check(Context& ctx, const ToneTable& table, const AlertGroup& group);

// After a page's audio mails went out: its line in the tone tracking file.
void record_sent(Context& ctx, const AlertEntry& entry, double group_alert_time);

}  // namespace quallis
