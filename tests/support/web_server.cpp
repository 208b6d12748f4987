/*
 * Starts httpd.py to serve a folder's files on a free loopback port, over HTTPS when a TestPki is
 * given; url() names a file with the matching scheme, and requests() reads the server's
 * requests.log.
 */
#include "support/web_server.h"

#include "support/temp_folder.h"

namespace quallis::test {

WebServer::WebServer(const std::filesystem::path& folder, const TestPki* pki)
    : folder_(folder), https_(pki != nullptr), port_(free_port()) {
    std::filesystem::create_directories(folder);
    std::vector<std::string> args{"/usr/bin/python3", std::string(QUALLIS_TEST_SUPPORT) + "/httpd.py", "--port",
                                  std::to_string(port_), "--dir", folder.string(), "--max-seconds", "300"};
    // https_ is set from the same pointer, so url() says https exactly when the certificate
    // arguments were passed.
    if (pki) args.insert(args.end(), {"--cert", pki->cert.string(), "--key", pki->key.string()});
    pid_ = start_server(std::move(args), port_, "web server");
}

WebServer::~WebServer() { stop_server(pid_); }

std::string WebServer::url(const std::string& name) const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" + name;
}

std::string WebServer::requests() const {
    return std::filesystem::exists(folder_ / "requests.log") ? read_file(folder_ / "requests.log") : "";
}

}  // namespace quallis::test
