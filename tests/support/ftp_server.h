#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>

namespace quallis::test {

// The tests' FTP server (pyftpdlib) on a free loopback port with one user whose
// login folder is `home`; stopped on destruction. It refuses every login when
// asked, and with `bytes_per_second` its data connections trickle.
class FtpServer {
public:
    FtpServer(const std::filesystem::path& home, const std::string& user, const std::string& password,
              bool refuse_login = false, int bytes_per_second = 0);
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;
    int port() const { return port_; }
    const std::filesystem::path& home() const { return home_; }

private:
    std::filesystem::path home_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace quallis::test
