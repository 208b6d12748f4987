#pragma once
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quallis::test {

// A port nobody listens on right now.
int free_port();

// Starts a helper server (its argv; standard output to /dev/null) and waits
// until it accepts on 127.0.0.1:port; its process id. Throws when it does not.
pid_t start_server(std::vector<std::string> args, int port, const std::string& what);
// Ends a helper server and waits for it.
void stop_server(pid_t pid);

// Listens on 127.0.0.1:port for the life of the object; `ok` when it could.
struct PortListener {
    explicit PortListener(int port);
    ~PortListener();
    PortListener(const PortListener&) = delete;
    PortListener& operator=(const PortListener&) = delete;
    int fd = -1;
    bool ok = false;
};

// A throw-away CA and server certificate for localhost, made once per folder.
struct TestPki {
    explicit TestPki(const std::filesystem::path& folder);
    std::filesystem::path ca, cert, key, bad_cert, bad_key;
};

struct ReceivedMail {
    std::string raw;   // as received
    std::string json;  // envelope: mail_from, rcpt_tos, auth_user, tls
};

// The tests' SMTP server (aiosmtpd) on a free loopback port, stopped on destruction.
class SmtpServer {
public:
    SmtpServer(const std::string& mode, const TestPki& pki, const std::filesystem::path& outdir,
               const std::string& user = "", const std::string& password = "", bool untrusted_cert = false);
    ~SmtpServer();
    int port() const { return port_; }
    // Messages accepted so far, oldest first.
    std::vector<ReceivedMail> mails() const;
    // Waits until at least `n` messages arrived; false after `seconds`.
    bool wait_for(size_t n, double seconds) const;
    void control(const std::string& json) const;  // faults for the next requests

private:
    std::filesystem::path outdir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace quallis::test
