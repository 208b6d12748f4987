#include "alert/dispatch.h"

#include "alert/groups.h"
#include "alert/hooks.h"
#include "alert/placeholders.h"
#include "detect/tone_loader.h"

namespace quallis {
namespace {

void rearm(Context& ctx, const ToneTable& table, const AlertEntry& entry) {
    const ToneSet* set = table.find(entry.toneset);
    const double delay = set ? set->ignore_after : 4;
    ctx.spawner->spawn("reset_tones", [&ctx, delay, name = entry.toneset] { reset_tones(ctx, delay, name); });
}

}  // namespace

bool copy_keeping_time(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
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
    size_t rearmed = 0;
    try {
        // Copies of the group's audio for every later page.
        if (group.size() > 1) ctx.log.write("going to try to copy files now");
        for (size_t i = 1; i < group.size(); ++i) {
            const AudioPaths own = audio_paths(group[i].description, group[i].alert_time);
            if (!copy_keeping_time(ctx.workdir / job.paths.mp3, ctx.workdir / own.mp3))
                report_error(ctx.log, "dispatch", Failure("copy", "could not copy " + job.paths.mp3 + " to " + own.mp3));
            if (!copy_keeping_time(ctx.workdir / job.paths.amr, ctx.workdir / own.amr))
                ctx.log.write("could not copy AMR - not found");
        }
        const std::string first_time = alert_time_text(group.front().alert_time);
        for (const auto& entry : group) {
            const ToneSet* set = job.table->find(entry.toneset);
            const AudioPaths own = audio_paths(entry.description, entry.alert_time);
            try {
                rearm(ctx, *job.table, entry);
            } catch (const std::exception& e) {
                report_error(ctx.log, "dispatch re-arming", e);
            }
            ++rearmed;
            if (!set) continue;
            try {
                run_hook(ctx, "post_email_command", set->post_email_command,
                         {entry.description, own.mp3, own.amr, own.wav, first_time});
            } catch (const std::exception& e) {
                report_error(ctx.log, "dispatch post-mail command", e);
            }
        }
    } catch (const std::exception& e) {
        report_error(ctx.log, "dispatch", e);
        // Every page's tone set comes back, sent or not.
        for (size_t i = rearmed; i < group.size(); ++i) rearm(ctx, *job.table, group[i]);
    }
    bool removed;
    {
        std::lock_guard guard(ctx.lock);
        removed = remove_group(ctx.alert_list, group);
    }
    if (!removed)
        report_error(ctx.log, "dispatch", Failure("remove_group", "the group was no longer in the active-alert list"));
    ctx.log.write("RETURNING AND REMOVING STUFF HERE");
}

}  // namespace quallis
