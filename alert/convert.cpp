/*
 * Converts an alert's WAV to MP3 and AMR by running ffmpeg twice in the work folder. When ffmpeg
 * leaves no AMR, the in-process AMR encoder is used instead. Failures are logged and never thrown
 * to the caller.
 */
#include "alert/convert.h"

#include "alert/amr_encoder.h"
#include "alert/placeholders.h"
#include "core/time_text.h"

namespace quallis {

void convert_audio(Context& ctx, const AudioPaths& paths, const std::string& description) {
    if (!ctx.ffmpeg) return;
    std::string bitrate;
    {
        // ctx.settings is read under ctx.lock, as elsewhere in the alert code.
        std::lock_guard guard(ctx.lock);
        bitrate = ctx.settings.mp3_bitrate;
    }
    auto& clock = ctx.seams.clock;
    auto& runner = ctx.seams.processes;
    const std::string folder = ctx.workdir.string();
    // -n makes ffmpeg stop rather than overwrite an existing output file.
    const ProcessResult mp3 = runner.run_and_wait({"ffmpeg", "-n", "-i", paths.wav, "-b:a", bitrate, paths.mp3}, folder);
    // An MP3 run that could not start ends the conversion, so no AMR is attempted either.
    if (!mp3.started) {
        report_error(ctx.log, "convert_audio", Failure("ffmpeg", "the MP3 conversion could not be started"));
        return;
    }
    // A run ended by a signal is only logged; the AMR step still follows.
    if (mp3.signal) report_error(ctx.log, "convert_audio", Failure("ffmpeg", "the MP3 conversion " + mp3.describe()));
    ctx.log.write("done converting to MP3 " + description + " " + time_text(clock.now()));
    const ProcessResult amr_run =
        runner.run_and_wait({"ffmpeg", "-n", "-i", paths.wav, "-ac", "1", "-ar", "8000", "-ab", "10.2k", paths.amr}, folder);
    if (!amr_run.started) {
        ctx.log.write("AMR creation failed - check ffmpeg build");
        return;
    }
    if (amr_run.signal)
        report_error(ctx.log, "convert_audio", Failure("ffmpeg", "the AMR conversion " + amr_run.describe()));
    // Debian's ffmpeg has no AMR-NB encoder: when it left no AMR (or was
    // killed before writing one), the AMR is encoded here.
    const auto amr = ctx.workdir / paths.amr;
    std::error_code ec;
    // The fallback needs the WAV to still be present; an AMR that ffmpeg did write is left alone.
    if (!std::filesystem::exists(amr, ec) && std::filesystem::exists(ctx.workdir / paths.wav, ec)) {
        try {
            encode_amr(ctx.workdir / paths.wav, amr);
        } catch (const std::exception& e) {
            report_error(ctx.log, "convert_audio", e);
        }
    }
    ctx.log.write("done converting to AMR " + description + " " + time_text(clock.now()));
}

}  // namespace quallis
