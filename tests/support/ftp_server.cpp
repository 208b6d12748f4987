/*
 * Starts the tests' FTP server as a python3 child running ftpd.py on a port from free_port, with
 * one user and home folder, optional login refusal and throttling flags, and a 300-second limit;
 * the destructor stops that child.
 */
#include "support/ftp_server.h"

#include "support/smtp_server.h"

namespace quallis::test {

FtpServer::FtpServer(const std::filesystem::path& home, const std::string& user, const std::string& password,
                     bool refuse_login, int bytes_per_second)
    : home_(home), port_(free_port()) {
    std::filesystem::create_directories(home);
    std::vector<std::string> args{"/usr/bin/python3", std::string(QUALLIS_TEST_SUPPORT) + "/ftpd.py", "--port",
                                  std::to_string(port_), "--home", home.string(), "--user", user, "--password",
                                  password, "--max-seconds", "300"};
    if (refuse_login) args.push_back("--refuse-login");
    if (bytes_per_second > 0) args.insert(args.end(), {"--bytes-per-second", std::to_string(bytes_per_second)});
    pid_ = start_server(std::move(args), port_, "FTP server");
}

FtpServer::~FtpServer() { stop_server(pid_); }

}  // namespace quallis::test
