/*
 * Uploads each recording over one FtpConnection, reading the port from the shared settings under
 * the context lock, and turns any exception into a logged failure result naming the step reached.
 */
#include "channels/ftp_upload.h"

#include <filesystem>

#include "channels/ftp.h"

namespace quallis {

UploadResult uploadFTP(Context& ctx, const std::string& ftp_server, const std::string& ftp_username,
                       const std::string& ftp_password, const std::vector<std::string>& audio_files,
                       const std::string& remotepath) {
    long long port = 21;
    {
        std::lock_guard guard(ctx.lock);
        port = ctx.settings.upload_ftp_port;
    }
    // Updated before each action so the catch can report where the failure happened.
    std::string step = "connecting";
    try {
        FtpConnection ftp({ftp_server, port, ftp_username, ftp_password}, ftp_upload_time_limit);
        for (const auto& path : audio_files) {
            step = "uploading " + path;
            ftp.store_file(ctx.workdir / path, remotepath + std::filesystem::path(path).filename().string());
            ctx.log.write(path + " uploaded to " + ftp_server);
        }
        step = "quitting";
    } catch (const std::exception& e) {
        report_error(ctx.log, "uploadFTP", Failure(step, e.what()));
        // The text's first line is "FtpError" for failures the connection reports and "IOError"
        // for any other exception.
        const char* type = dynamic_cast<const FtpError*>(&e) ? "FtpError" : "IOError";
        return {0, std::string(type) + "\n" + e.what() + "\nin uploadFTP, " + step + "\n While trying to upload to " + ftp_server};
    }
    ctx.log.write("returning");
    return {1, "audio file(s) uploaded to " + ftp_server};
}

}  // namespace quallis
