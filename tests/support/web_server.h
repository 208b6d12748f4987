#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/smtp_server.h"

namespace quallis::test {

// The tests' web server (httpd.py) serving the files of `folder` on a free
// loopback port, over HTTPS with the test CA's certificate when `pki` is given;
// stopped on destruction.
class WebServer {
public:
    WebServer(const std::filesystem::path& folder, const TestPki* pki = nullptr);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;
    int port() const { return port_; }
    std::string url(const std::string& name) const;
    const std::filesystem::path& folder() const { return folder_; }
    std::string requests() const;  // the request lines so far

private:
    std::filesystem::path folder_;
    bool https_ = false;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace quallis::test
