#pragma once
#include <string>
#include <vector>

#include "core/context.h"

namespace quallis {

// What an upload returns: status 1 uploaded, 0 failed, and a text.
struct UploadResult {
    int status = 0;
    std::string text;
};

// Stores the recordings on the operator's FTP server over one connection, in
// order, each under `remotepath` followed by the file's own name (no separator
// added). The port is upload_ftp_port. Stops at the first failure, which is
// logged; what was stored stays. Never throws.
UploadResult uploadFTP(Context& ctx, const std::string& ftp_server, const std::string& ftp_username,
                       const std::string& ftp_password, const std::vector<std::string>& audio_files,
                       const std::string& remotepath);

}  // namespace quallis
