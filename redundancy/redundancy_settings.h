#pragma once
#include <string>

namespace quallis {

// What redundant.cfg says, read once at start-up; read-only afterwards.
struct RedundancySettings {
    // On when redundant.cfg exists and every needed key was read.
    bool redundant = false;
    // Zero on the primary (and with redundancy off); a backup waits this many
    // seconds after its recording before it looks at the tone tracking file.
    long long redundant_delay = 0;
    std::string file_access;  // "ftp", "local", or anything else: no tracking file
    std::string tone_tracking_file;
    double redundant_down_alert_time = 300;
    std::string redundant_instance_alias;
    std::string ftp_server;
    long long ftp_port = 21;
    std::string ftp_username, ftp_password;
    std::string QLS_tracking_file;
    std::string redundant_admin_email;

    bool ftp() const { return file_access == "ftp"; }
    bool local() const { return file_access == "local"; }
};

}  // namespace quallis
