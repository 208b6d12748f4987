/*
 * Reads redundant.cfg at start-up into the shared settings and empties the tone tracking file, so
 * a new run begins with no recorded pages. KeyReader looks keys up in the file's first section
 * only, logs every needed key that is missing, unreadable or out of range, and remembers whether
 * any failed. read_redundancy_settings turns those results into RedundancySettings plus the
 * clearable flag. start_redundancy loads the file, stores the settings in ctx under ctx.lock, and
 * then clears the tracking file over FTP or on disk, logging each failure and never stopping
 * start-up.
 */
#include "redundancy/redundancy_startup.h"

#include <sys/stat.h>

#include "channels/ftp.h"
#include "core/number_text.h"
#include "core/secrets.h"
#include "redundancy/tracking_file.h"

namespace quallis {
namespace {

// Reads one key of the first section, logging a needed key that fails.
class KeyReader {
public:
    // Only the first section is ever consulted; keys in later sections are ignored.
    KeyReader(Context& ctx, const IniFile& file) : ctx_(ctx), file_(file) {
        const auto sections = file.sections();
        if (!sections.empty()) section_ = sections.front();
    }
    bool has_section() const { return !section_.empty(); }
    std::optional<std::string> text(const char* key, bool needed) {
        // Without a section no lookup is made and the default IniValue is used.
        const IniValue v = section_.empty() ? IniValue{} : file_.get(section_, key);
        if (v.present()) return v.text;
        // A needed key is logged and spoils completeness, while an optional one just yields
        // nothing; an absent key and an unreadable one get different messages.
        if (needed) missing(key, v.state == IniValue::State::absent ? "is missing" : "cannot be read: " + v.text);
        return std::nullopt;
    }
    // The text must parse as a whole number of at least `low`; for example, redundant_delay "-5"
    // or "abc" fails against low 0 and, being needed, is logged.
    std::optional<long long> whole(const char* key, bool needed, long long low) {
        const auto t = text(key, needed);
        if (!t) return std::nullopt;
        const auto v = parse_whole(*t);
        if (v && *v >= low) return v;
        if (needed) missing(key, "is not a whole number of " + std::to_string(low) + " or more: " + *t);
        return std::nullopt;
    }
    // Optional and positive only: zero, negative or unparsable text yields nothing, so the
    // caller's default (300 for the alert time) applies.
    std::optional<double> number(const char* key) {
        const auto t = text(key, false);
        if (!t) return std::nullopt;
        const auto v = parse_number(*t);
        return v && *v > 0 ? v : std::nullopt;
    }
    bool complete() const { return complete_; }

private:
    // complete_ never turns true again, so a single bad needed key keeps redundancy off.
    void missing(const char* key, const std::string& why) {
        complete_ = false;
        ctx_.log.write("ERROR in redundant.cfg: " + std::string(key) + " " + why);
    }
    Context& ctx_;
    const IniFile& file_;
    std::string section_;
    bool complete_ = true;
};

// One connection empties the tone tracking file, then creates the instance tracking file only when
// the server's listing lacks it, so an existing one keeps its content; any exception logs both
// names and skips the success line.
void clear_over_ftp(Context& ctx, const RedundancySettings& r) {
    try {
        FtpConnection ftp(tracking_account(r), ftp_tracking_time_limit);
        ftp.store(r.tone_tracking_file, "");
        const auto names = ftp.list();
        if (std::find(names.begin(), names.end(), r.QLS_tracking_file) == names.end()) {
            ftp.store(r.QLS_tracking_file, "");
            ctx.log.write("successfully created " + r.QLS_tracking_file + " on " + r.ftp_server);
        }
    } catch (const std::exception& e) {
        report_error(ctx.log, "clearing the tracking files", e);
        ctx.log.write("could not clear " + r.tone_tracking_file + " or " + r.QLS_tracking_file + " on " + r.ftp_server);
        return;
    }
    ctx.log.write("successfully cleared " + r.tone_tracking_file + " on " + r.ftp_server);
}

void clear_locally(Context& ctx, const RedundancySettings& r) {
    try {
        empty_local_file(ctx.workdir / r.tone_tracking_file);
    } catch (const std::exception& e) {
        report_error(ctx.log, "clearing the tone tracking file", e);
        ctx.log.write("could not clear " + r.tone_tracking_file);
        return;
    }
    ctx.log.write("successfully cleared " + r.tone_tracking_file);
}

}  // namespace

// Every key is read even after one fails, so all problems are logged in one pass; the FTP keys
// become needed only when file_access is "ftp".
RedundancySettings read_redundancy_settings(Context& ctx, const IniFile& file, bool& clearable) {
    RedundancySettings r;
    KeyReader keys(ctx, file);
    if (!keys.has_section()) ctx.log.write("ERROR in redundant.cfg: the file has no section");
    const auto access = keys.text("file_access", true);
    const auto tracking = keys.text("tone_tracking_file", true);
    const auto delay = keys.whole("redundant_delay", true, 0);
    r.file_access = access.value_or("");
    r.tone_tracking_file = tracking.value_or("");
    r.redundant_down_alert_time = keys.number("redundant_down_alert_time").value_or(300);
    r.redundant_instance_alias = keys.text("redundant_instance_alias", false)
                                     .value_or("QLS delay of " + std::to_string(delay.value_or(0)) + " seconds");
    const bool ftp = r.ftp();
    const auto server = keys.text("ftp_server", ftp);
    const auto port = keys.whole("ftp_port", false, 1);
    const auto user = keys.text("ftp_username", ftp);
    const auto password = keys.text("ftp_password", ftp);
    const auto instances = keys.text("QLS_tracking_file", ftp);
    const auto admin = keys.text("redundant_admin_email", ftp);
    r.ftp_server = server.value_or("");
    // Port must be 1 to 65535, otherwise 21 is used; for example, 70000 falls back to 21.
    r.ftp_port = port && *port <= 65535 ? *port : 21;
    r.ftp_username = user.value_or("");
    // As written in the file, or in the protected form config.cfg uses.
    r.ftp_password = password ? read_stored_key(ctx.secrets, *password) : "";
    r.QLS_tracking_file = instances.value_or("");
    r.redundant_admin_email = admin.value_or("");

    r.redundant = keys.has_section() && keys.complete();
    r.redundant_delay = r.redundant ? delay.value_or(0) : 0;
    // clearable does not depend on `redundant`: local mode needs only the tracking file name, ftp
    // mode also server, user, password and instance file, so clearing can run even when, say,
    // redundant_delay was bad.
    clearable = (r.local() && tracking) || (ftp && tracking && server && user && password && instances);
    return r;
}

void start_redundancy(Context& ctx) {
    const auto path = ctx.path("redundant.cfg");
    std::error_code ec;
    // Without the file, or when its existence cannot be checked, ctx.redundancy keeps its defaults
    // and nothing is cleared.
    if (!std::filesystem::exists(path, ec)) return;
    IniFile file;
    try {
        file = IniFile::load(path);
    } catch (const std::exception& e) {
        report_error(ctx.log, "reading redundant.cfg", e);
        return;
    }
    bool clearable = false;
    RedundancySettings r = read_redundancy_settings(ctx, file, clearable);
    struct stat st{};
    // Warns only when a password was read and the group or other read bit is set; a failed stat
    // skips the warning.
    if (!r.ftp_password.empty() && ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)))
        ctx.log.write("WARNING: redundant.cfg holds the FTP password and other users can read it (chmod 600 redundant.cfg)");
    {
        // Stored under ctx.lock because the tracking code copies ctx.redundancy under the same
        // lock.
        std::lock_guard guard(ctx.lock);
        ctx.redundancy = r;
    }
    // Clearing runs after the settings are stored, in the mode they name.
    if (!clearable) return;
    if (r.ftp())
        clear_over_ftp(ctx, r);
    else
        clear_locally(ctx, r);
}

}  // namespace quallis
