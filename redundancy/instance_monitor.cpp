/*
 * Runs one heartbeat round over a tab-separated tracking file that instances share on an FTP
 * server. It copies the redundancy settings under the context lock, downloads the file, rewrites
 * it line by line in memory and uploads the result over a second connection. Any failure in the
 * download ends the round without writing. Each line holds an alias, epoch seconds and an optional
 * numeric flag; a flag other than 0 means the down mail has already been sent.
 */
#include "redundancy/instance_monitor.h"

#include <cmath>
#include <sstream>

#include "channels/ftp.h"
#include "core/number_text.h"
#include "core/time_text.h"
#include "redundancy/tracking_file.h"

namespace quallis {
namespace {

void mail_admin(Context& ctx, const RedundancySettings& r, const std::string& subject, const std::string& body) {
    ctx.log.write(body);
    // The body is always logged, but mail goes out only when a sender is set.
    if (ctx.send_mail) ctx.send_mail(r.redundant_admin_email, subject, body, "");
}

}  // namespace

void redundant_QLS_check(Context& ctx) {
    RedundancySettings r;
    {
        std::lock_guard guard(ctx.lock);
        // The settings are copied so the FTP work below runs without holding the lock.
        r = ctx.redundancy;
    }
    auto& clock = ctx.seams.clock;
    const FtpAccount account = tracking_account(r);
    ctx.log.write("checking " + r.QLS_tracking_file + " on " + r.ftp_server + " at " + time_text(clock.now()));
    std::string content;
    try {
        content = FtpConnection(account, ftp_tracking_time_limit).retrieve(r.QLS_tracking_file);
    } catch (const FtpError& e) {
        ctx.log.write(e.step == FtpStep::connect ? "could not connect to FTP server - exiting redundant check"
                      : e.step == FtpStep::login
                          ? "could not log in to FTP server - possibly bad credentials - exiting redunant check"
                          : "cound not retrieve QLS tracking file from FTP server - exiting redunant check");
        // Returning here leaves the file untouched, so no heartbeat is written when the file
        // cannot be read.
        return;
    } catch (const std::exception& e) {
        report_error(ctx.log, "redundant_QLS_check", e);
        return;
    }

    const double now = clock.epoch_seconds();
    const std::string own_line = r.redundant_instance_alias + "\t" + format_number(now) + "\n";
    std::string next;
    if (content.empty()) {
        ctx.log.write("empty file, adding this entry");
        next = own_line;
    } else {
        bool own_found = false;
        std::istringstream lines(content);
        for (std::string line; std::getline(lines, line);) {
            const auto fields = split_tracking_line(line);
            if (!fields) continue;  // a stray line goes
            const std::string& alias = fields->name;
            const std::string& time_field = fields->time_field;
            const auto time = parse_number(time_field);
            if (!time || !std::isfinite(*time)) {
                ctx.log.write("unreadable time in " + r.QLS_tracking_file + ", line kept as it is: " + line);
                // Such a line is kept verbatim so another instance's entry is not lost, but it is
                // never judged down.
                next += line + "\n";
                continue;
            }
            double flag = 0;
            if (fields->rest) {
                if (const auto f = parse_number(*fields->rest)) {
                    ctx.log.write("notification for " + alias + " already sent");
                    // Any third field that parses as a number becomes the flag; otherwise the flag
                    // stays 0.
                    flag = *f;
                }
            }
            if (alias == r.redundant_instance_alias) {
                ctx.log.write("found a duplicate for " + alias + " at " + time_field);
                if (flag != 0)
                    mail_admin(ctx, r, alias + " Quallis back up ", "Quallis instance " + alias + " is back online.");
                // This instance's line is replaced by a fresh time with no flag, which clears any
                // flag it had.
                next += own_line;
                own_found = true;
            } else if (now - *time > r.redundant_down_alert_time && flag == 0) {
                // Minutes are truncated: 930 s of silence reports 15 minutes.
                const long long minutes = static_cast<long long>((now - *time) / 60);
                mail_admin(ctx, r, alias + " Quallis down ",
                           "Quallis instance " + alias + " has not been heard from for " + std::to_string(minutes) +
                               " minutes");
                // The original time is kept and the flag set to 1, so later rounds do not mail
                // again; the flag stays until that instance rewrites its own line.
                next += alias + "\t" + time_field + "\t1\n";
            } else {
                next += line + "\n";
            }
        }
        // On a first run, or in a file without this alias, the heartbeat line is added at the end.
        if (!own_found) next += own_line;
    }

    try {
        // Store errors are logged and not rethrown.
        FtpConnection(account, ftp_tracking_time_limit).store(r.QLS_tracking_file, next);
    } catch (const FtpError& e) {
        ctx.log.write(e.step == FtpStep::connect
                          ? "could not connect to FTP server - exiting redundant check prior to write"
                      : e.step == FtpStep::login
                          ? "could not login to FTP server - possibly bad credentials - exiting redundant check prior to write"
                          : "cound not store QLS tracking file on FTP server");
    } catch (const std::exception& e) {
        report_error(ctx.log, "redundant_QLS_check", e);
    }
}

}  // namespace quallis
