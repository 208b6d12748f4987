#include "alert/dispatch.h"

#include <algorithm>

#include "alert/groups.h"
#include "alert/hooks.h"
#include "alert/placeholders.h"
#include "core/time_text.h"
#include "core/wait.h"
#include "detect/tone_loader.h"
#include "redundancy/tracking_file.h"

namespace quallis {
namespace {

double rearm_delay(const ToneTable& table, const AlertEntry& entry) {
    const ToneSet* set = table.find(entry.toneset);
    return set ? set->ignore_after : 4;
}

void rearm(Context& ctx, const ToneTable& table, const AlertEntry& entry) {
    ctx.spawner->spawn("reset_tones",
                       [&ctx, delay = rearm_delay(table, entry), name = entry.toneset] { reset_tones(ctx, delay, name); });
}

// Re-arms, on this thread, the pages whose re-arming thread did not start, each
// after its delay counted from now: a page left disabled is never heard again.
void rearm_here(Context& ctx, const ToneTable& table, const AlertGroup& group, const std::vector<char>& rearmed) {
    std::vector<std::pair<double, std::string>> pending;
    for (size_t i = 0; i < group.size(); ++i)
        if (!rearmed[i]) pending.emplace_back(rearm_delay(table, group[i]), group[i].toneset);
    if (pending.empty()) return;
    std::sort(pending.begin(), pending.end());
    auto& clock = ctx.seams.clock;
    const double start = clock.monotonic();
    for (const auto& [delay, name] : pending) {
        wait_sec(clock, delay - (clock.monotonic() - start));
        arm_tone_set(ctx, name, delay);
    }
}

struct DispatchSettings {
    std::string api_key, ftp_server, ftp_user, ftp_password, ftp_remote_path;
    long long ftp_port, keep_wav;
};

// Runs one guarded step: a failure is logged and the next step follows.
template <class F>
void guarded(Context& ctx, const char* step, F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        report_error(ctx.log, std::string("dispatch ") + step, e);
    }
}

}  // namespace

bool copy_keeping_time(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    if (std::filesystem::equivalent(from, to, ec)) return true;  // equal names in the same second
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return false;
    const auto when = std::filesystem::last_write_time(from, ec);
    if (!ec) std::filesystem::last_write_time(to, when, ec);
    return true;
}

void rearm_group(Context& ctx, const ToneTable& table, const AlertGroup& group) {
    for (const auto& entry : group) rearm(ctx, table, entry);
}

void dispatch(Context& ctx, const DispatchJob& job) {
    const auto& group = job.group;
    DispatchSettings s;
    RedundancySettings redundancy;
    {
        std::lock_guard guard(ctx.lock);
        const Settings& c = ctx.settings;
        s = {c.zelvor_api_key, c.upload_ftp_server, c.upload_ftp_username, c.upload_ftp_password,
             c.upload_ftp_remote_path, c.upload_ftp_port, c.keep_wav};
        redundancy = ctx.redundancy;
    }
    // Pages another instance sent were re-armed by the backup check.
    std::vector<char> rearmed(group.size(), 0);
    for (size_t i = 0; i < job.sent_elsewhere.size() && i < group.size(); ++i) rearmed[i] = job.sent_elsewhere[i];
    size_t handled = 0;
    try {
        // Copies of the group's audio for every later page. A copy that fails
        // is logged; the page is still sent (its audio mails then fail).
        if (group.size() > 1) ctx.log.write("going to try to copy files now");
        for (size_t i = 1; i < group.size(); ++i) {
            const AudioPaths own = audio_paths(group[i].description, group[i].alert_time);
            if (!copy_keeping_time(ctx.workdir / job.paths.mp3, ctx.workdir / own.mp3))
                report_error(ctx.log, "dispatch", Failure("copy", "could not copy " + job.paths.mp3 + " to " + own.mp3));
            if (!copy_keeping_time(ctx.workdir / job.paths.amr, ctx.workdir / own.amr))
                ctx.log.write("could not copy AMR - not found");
        }

        const double first_time = group.front().alert_time;
        for (size_t i = 0; i < group.size(); ++i) {
            const AlertEntry& entry = group[i];
            if (i < job.sent_elsewhere.size() && job.sent_elsewhere[i]) continue;
            const ToneSet* set = job.table->find(entry.toneset);
            if (!set) {
                ctx.log.write("ERROR in dispatch: no tone set " + entry.toneset + " for " + entry.description);
                guarded(ctx, "re-arming", [&] {
                    rearm(ctx, *job.table, entry);
                    rearmed[i] = 1;
                });
                continue;
            }
            // The entry's address lists through its exclusion window, its names and texts.
            const ExclusionWindow window{set->exclude_from, set->exclude_to, set->exclude_emails};
            const std::string mp3_list = exclusion_filter(set->mp3_Emails, window, job.reading, ctx.log);
            const std::string amr_list = exclusion_filter(set->amr_Emails, window, job.reading, ctx.log);
            const std::string text_list = exclusion_filter(set->text_Emails, window, job.reading, ctx.log);
            const AudioPaths own = audio_paths(entry.description, entry.alert_time);
            const std::string t = alert_time_text(entry.alert_time);
            const std::string subject =
                replace_placeholders(set->email_subject, {entry.description, std::nullopt, std::nullopt, std::nullopt, t});
            std::string body = replace_placeholders(set->email_body, {entry.description, own.mp3, own.amr, own.wav, t});

            // The service's audio alert, with the group's first alert time.
            guarded(ctx, "service audio alert", [&] {
                if (!s.api_key.empty() && !set->zelvor_tone_id.empty() && ctx.zelvor_audioalert)
                    ctx.spawner->spawn("service audio alert", [&ctx, id = set->zelvor_tone_id, first_time, mp3 = own.mp3,
                                                                key = s.api_key, pre = entry.prealert] {
                        // The page's pre-alert may still be on its way: its id lets
                        // the service complete that alert rather than start another.
                        const auto prealert_id =
                            pre ? pre->await(ctx.seams.clock, prealert_time_limit + 5) : std::nullopt;
                        ctx.zelvor_audioalert(id, first_time, mp3, key, prealert_id);
                    });
            });
            ctx.log.write("sending " + entry.toneset + " (" + entry.description + ") of " + t);
            // Re-arming, its delay counted from now. Counted only once its
            // thread started, so the fall-back below re-arms it otherwise.
            guarded(ctx, "re-arming", [&] {
                rearm(ctx, *job.table, entry);
                rearmed[i] = 1;
            });
            // Primary and backup say so; a backup's mails say who sent them.
            if (redundancy.redundant) {
                const std::string now = time_text(ctx.seams.clock.now());
                if (redundancy.redundant_delay == 0) {
                    ctx.log.write("I am primary, did not check remote file, attempting to send emails at " + now);
                } else {
                    ctx.log.write("sending from backup with delay = " + std::to_string(redundancy.redundant_delay) +
                                  " at " + now);
                    body += backup_suffix(redundancy);
                }
            }
            // The audio mails. Without an MP3 (no converter, or a conversion
            // that failed) the MP3 recipients get the group's recording as WAV:
            // every page of a merged group has that one file.
            bool mp3_sent = false, amr_sent = false;
            guarded(ctx, "MP3 mail", [&] {
                std::error_code ec;
                if (mp3_list.empty()) {
                    mp3_sent = true;
                } else if (ctx.ffmpeg && std::filesystem::exists(ctx.workdir / own.mp3, ec)) {
                    mp3_sent = ctx.send_mail(mp3_list, subject, body, own.mp3).status == 1;
                } else {
                    ctx.log.write(ctx.ffmpeg ? "no MP3 for " + entry.description + ", sending the WAV file instead"
                                             : "ffmpeg not found, sending as WAV file instead of mp3");
                    ctx.send_mail(mp3_list, subject, body, job.paths.wav);
                }
            });
            guarded(ctx, "AMR mail", [&] {
                if (amr_list.empty()) {
                    amr_sent = true;
                } else if (ctx.ffmpeg) {
                    amr_sent = ctx.send_mail(amr_list, subject, body, own.amr).status == 1;
                } else {
                    ctx.log.write("ffmpeg not found, AMR email not sent!");
                }
            });
            // The post-mail hook, with the group's first alert time.
            guarded(ctx, "post-mail command", [&] {
                run_hook(ctx, "post_email_command", set->post_email_command,
                         {entry.description, own.mp3, own.amr, own.wav, alert_time_text(first_time)});
            });
            // The text mail after recording.
            guarded(ctx, "text mail", [&] {
                if (!text_list.empty() && (redundancy.redundant_delay != 0 || set->text_email_send == "after record" ||
                                           set->text_email_send == "both"))
                    ctx.spawner->spawn("text mail", [&ctx, text_list, subject, body] {
                        ctx.send_mail(text_list, subject, body, "");
                    });
            });
            // Sent: the other instances learn it from the tone tracking file.
            guarded(ctx, "tracking record", [&] {
                if (redundancy.redundant && mp3_sent && amr_sent) record_sent(ctx, entry, first_time);
            });
            ++handled;
        }

        // The group's WAV, unless kept: only after the last page that may mail it.
        guarded(ctx, "removing the WAV", [&] {
            std::error_code ec;
            if (handled > 0 && s.keep_wav == 0 && std::filesystem::exists(ctx.workdir / job.paths.wav, ec))
                std::filesystem::remove(ctx.workdir / job.paths.wav);
        });

        // The upload of every page's MP3.
        if (handled > 0 && !s.ftp_server.empty() && s.ftp_port != 0 && !s.ftp_user.empty() && !s.ftp_password.empty()) {
            ctx.log.write("FTP UPLOAD STARTS HERE");
            std::vector<std::string> mp3s;
            for (const auto& entry : group) mp3s.push_back(audio_paths(entry.description, entry.alert_time).mp3);
            if (ctx.upload_ftp)
                ctx.spawner->spawn("FTP upload", [&ctx, s, mp3s] {
                    ctx.upload_ftp(s.ftp_server, s.ftp_user, s.ftp_password, mp3s, s.ftp_remote_path);
                });
        }
    } catch (const std::exception& e) {
        report_error(ctx.log, "dispatch", e);
        // Every page's tone set comes back, sent or not.
        for (size_t i = 0; i < group.size(); ++i)
            if (!rearmed[i]) guarded(ctx, "re-arming", [&] {
                    rearm(ctx, *job.table, group[i]);
                    rearmed[i] = 1;
                });
    }
    bool removed;
    {
        std::lock_guard guard(ctx.lock);
        removed = remove_group(ctx.alert_list, group);
    }
    if (!removed)
        report_error(ctx.log, "dispatch", Failure("remove_group", "the group was no longer in the active-alert list"));
    ctx.log.write("RETURNING AND REMOVING STUFF HERE");
    rearm_here(ctx, *job.table, group, rearmed);
}

}  // namespace quallis
