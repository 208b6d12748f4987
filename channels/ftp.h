#pragma once
#include <curl/curl.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quallis {

// An FTP account: plain FTP, user and password login.
struct FtpAccount {
    std::string server;
    long long port = 21;
    std::string user, password;
};

// Which step of an FTP access failed.
enum class FtpStep { connect, login, transfer };

struct FtpError : std::runtime_error {
    FtpError(FtpStep step, const std::string& message) : std::runtime_error(message), step(step) {}
    FtpStep step;
};

// Bounds on one whole operation (connecting, login and transfer): an upload of
// a recording, and a tracking file read or written while an alert waits on it.
inline constexpr long ftp_upload_time_limit = 300;
inline constexpr long ftp_tracking_time_limit = 30;

// One FTP control connection, opened by the first operation and kept for the
// next ones; QUIT when it ends. Transfers are in image type over passive data
// connections. Connecting and every server reply are bounded by 10 s, a data
// connection by 10 s without progress, and each whole operation by
// `time_limit` seconds, so a server that trickles cannot hold it. The user and
// password go to the server as USER and PASS only: never into a URL or a log
// line. Each operation throws FtpError naming the step that failed.
class FtpConnection {
public:
    FtpConnection(FtpAccount account, long time_limit);
    ~FtpConnection();
    FtpConnection(const FtpConnection&) = delete;
    FtpConnection& operator=(const FtpConnection&) = delete;

    // Remote names are relative to the login folder; "/" separates folders.
    void store(const std::string& remote_name, std::string_view bytes);
    void store_file(const std::filesystem::path& local_file, const std::string& remote_name);
    void append(const std::string& remote_name, std::string_view bytes);
    std::string retrieve(const std::string& remote_name);
    // The names in the login folder (NLST).
    std::vector<std::string> list();

    // Progress seen in the server's replies, for telling the failing step.
    struct Progress {
        bool greeted = false, logged_in = false;
    };

private:
    void upload(const std::string& remote_name, std::string_view bytes, bool append);
    // A file's bytes, or with `names_only` the folder's names (NLST).
    std::string download(const std::string& remote_name, bool names_only, const char* what);
    void perform(const std::string& remote_name, const char* what);
    std::string url(const std::string& remote_name) const;

    FtpAccount account_;
    CURL* curl_ = nullptr;
    Progress progress_;
    char error_[CURL_ERROR_SIZE] = "";
};

}  // namespace quallis
