/*
 * Keeps the tone tracking file through which instances share which pages went out. record_sent
 * appends one line per page, by FTP append or a local append; backup_check, run by a backup after
 * its recording, waits redundant_delay, reads the whole file and marks each page of the group
 * whose description matches a line timed within 60 s of the group's alert time, re-arming its tone
 * set through a spawned reset_tones task. Both copy ctx.redundancy under ctx.lock and reach the
 * file under ctx.workdir or on the FTP account that redundant.cfg names.
 */
#include "redundancy/tracking_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <sstream>

#include "channels/ftp.h"
#include "core/atomic_file.h"
#include "core/number_text.h"
#include "core/time_text.h"
#include "core/wait.h"
#include "detect/tone_loader.h"

namespace quallis {
namespace {

// A copy is returned so the long waits and network calls afterwards run without holding the lock.
RedundancySettings settings_of(Context& ctx) {
    std::lock_guard guard(ctx.lock);
    return ctx.redundancy;
}

// Joins the descriptions with ", " for log lines, for example "Engine 1, Medic 2".
std::string group_text(const AlertGroup& group) {
    std::string out;
    for (const auto& e : group) out += (out.empty() ? "" : ", ") + e.description;
    return out;
}

}  // namespace

std::string tracking_line(const std::string& description, double group_alert_time, long long redundant_delay) {
    return description + "\t" + format_number(group_alert_time) + "\t" + std::to_string(redundant_delay) + "\n";
}

// Cuts at the first two tabs: "A\t12.5\t30" gives name "A", time "12.5", rest "30"; "A\t12.5"
// gives no rest; further tabs stay inside rest; a line with no tab gives nothing.
std::optional<TrackingFields> split_tracking_line(const std::string& line) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) return std::nullopt;
    const size_t second_tab = line.find('\t', tab + 1);
    TrackingFields fields{line.substr(0, tab), line.substr(tab + 1, second_tab == std::string::npos
                                                                        ? std::string::npos
                                                                        : second_tab - tab - 1),
                          std::nullopt};
    if (second_tab != std::string::npos) fields.rest = line.substr(second_tab + 1);
    return fields;
}

FtpAccount tracking_account(const RedundancySettings& r) {
    return {r.ftp_server, r.ftp_port, r.ftp_username, r.ftp_password};
}

void empty_local_file(const std::filesystem::path& file) {
    // O_TRUNC empties an existing file and O_CREAT makes a missing one; O_CLOEXEC keeps the
    // descriptor out of child processes.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot empty " + file.string() + ": " + std::strerror(errno));
    ::close(fd);
}

void append_local_line(const std::filesystem::path& file, const std::string& line) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + file.string() + ": " + std::strerror(errno));
    // A single write call; errno is saved before close can change it, and a short write is
    // reported as ENOSPC because write itself set no error.
    const ssize_t written = ::write(fd, line.data(), line.size());
    const int error = errno;
    ::close(fd);
    if (written != ssize_t(line.size()))
        throw std::runtime_error("cannot append to " + file.string() + ": " + std::strerror(written < 0 ? error : ENOSPC));
}

std::string backup_suffix(const RedundancySettings& r) {
    return "\nSent from " + r.redundant_instance_alias + " Quallis with delay = " + std::to_string(r.redundant_delay);
}

// The result holds one flag per entry, in group order; an empty group returns at once without
// waiting.
std::vector<char> backup_check(Context& ctx, const ToneTable& table, const AlertGroup& group) {
    const RedundancySettings r = settings_of(ctx);
    std::vector<char> sent(group.size(), 0);
    if (group.empty()) return sent;
    auto& clock = ctx.seams.clock;
    const std::string who = group_text(group);
    const std::string delay = std::to_string(r.redundant_delay);
    if (r.ftp())
        ctx.log.write("waiting " + delay + " seconds to check remote " + r.tone_tracking_file + " file on " +
                      r.ftp_server + " for " + who);
    else if (r.local())
        ctx.log.write("waiting " + delay + " seconds to check local " + r.tone_tracking_file + " file for " + who);
    // The wait happens in every mode; when file_access is neither mode, the throw below then logs
    // the fallback and nothing is marked.
    wait_sec(clock, double(r.redundant_delay));

    // Matching uses the first entry's time as the group's, while each re-arm wait below uses the
    // entry's own offset from the earliest entry.
    const double group_time = group.front().alert_time;
    double earliest = group_time;
    for (const auto& e : group) earliest = std::min(earliest, e.alert_time);
    try {
        std::string content;
        if (r.ftp()) {
            ctx.log.write("checking " + r.tone_tracking_file + " on " + r.ftp_server + " for " + who + " at " +
                          time_text(clock.now()));
            content = FtpConnection(tracking_account(r), ftp_tracking_time_limit).retrieve(r.tone_tracking_file);
        } else if (r.local()) {
            ctx.log.write("checking " + r.tone_tracking_file + " for " + who + " at " + time_text(clock.now()));
            content = read_whole_file(ctx.workdir / r.tone_tracking_file);
        } else {
            throw std::runtime_error("file_access is neither ftp nor local");
        }
        std::istringstream lines(content);
        // Any malformed line aborts the scan: entries already marked stay marked and re-armed, and
        // the rest are sent.
        for (std::string line; std::getline(lines, line);) {
            const auto fields = split_tracking_line(line);
            if (!fields) throw std::runtime_error("a line without a time: \"" + line + "\"");
            const std::string& description = fields->name;
            const std::string& time_field = fields->time_field;
            const auto time = parse_number(time_field);
            if (!time || !std::isfinite(*time)) throw std::runtime_error("a line whose time is not a number: \"" + line + "\"");
            for (size_t i = 0; i < group.size(); ++i) {
                const AlertEntry& entry = group[i];
                // Each entry matches at most once; with group time 1000, a line at 1059.9 matches
                // and one at 1060 does not.
                if (sent[i] || entry.description != description || std::fabs(*time - group_time) >= 60) continue;
                ctx.log.write("found a duplicate for " + description + " at " + time_field);
                sent[i] = 1;
                const ToneSet* set = table.find(entry.toneset);
                // A tone set missing from the table falls back to 4 s.
                const double ignore_after = set ? set->ignore_after : 4;
                const double wait =
                    std::max(ignore_after - double(r.redundant_delay) + (entry.alert_time - earliest), 0.0);
                // ctx is captured by reference and must outlive the task; the tone set name is
                // copied.
                ctx.spawner->spawn("reset_tones", [&ctx, wait, name = entry.toneset] { reset_tones(ctx, wait, name); });
            }
        }
    } catch (const std::exception& e) {
        report_error(ctx.log, "checking the tone tracking file", e);
        ctx.log.write("Could not access redundant file, program will attempt to send emails just to be safe!");
    }
    return sent;
}

// The line carries the group's alert time rather than the entry's, so a backup compares against
// the same value; failures are logged, never thrown, and with neither mode nothing is written or
// logged.
void record_sent(Context& ctx, const AlertEntry& entry, double group_alert_time) {
    const RedundancySettings r = settings_of(ctx);
    const std::string line = tracking_line(entry.description, group_alert_time, r.redundant_delay);
    const std::string when = time_text(ctx.seams.clock.now());
    if (r.ftp()) {
        try {
            FtpConnection(tracking_account(r), ftp_tracking_time_limit).append(r.tone_tracking_file, line);
        } catch (const std::exception& e) {
            report_error(ctx.log, "updating the tone tracking file", e);
            ctx.log.write("could not update " + r.tone_tracking_file + " on " + r.ftp_server + " with " + entry.description);
            return;
        }
        ctx.log.write("successfully updated " + r.tone_tracking_file + " on " + r.ftp_server + " with " +
                      entry.description + " at " + when);
    } else if (r.local()) {
        try {
            append_local_line(ctx.workdir / r.tone_tracking_file, line);
        } catch (const std::exception& e) {
            report_error(ctx.log, "updating the tone tracking file", e);
            ctx.log.write("could not update " + r.tone_tracking_file + " with " + entry.description + " at " + when);
            return;
        }
        ctx.log.write("successfully updated " + r.tone_tracking_file + " with " + entry.description + " at " + when);
    }
}

}  // namespace quallis
