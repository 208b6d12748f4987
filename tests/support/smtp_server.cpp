/*
 * Starts and stops the Python helper servers and gives them what they need: free_port picks a
 * loopback port, start_server forks and execs a helper and waits until the port takes connections,
 * and stop_server ends and reaps it. TestPki makes the certificates with mkpki.sh. SmtpServer runs
 * smtpd.py, reads the mails it stores as .eml files with .json envelopes, and steers faults
 * through control.json. PortListener holds a port that listens but never accepts.
 */
#include "support/smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/temp_folder.h"

namespace quallis::test {
namespace {

const std::string support_dir = QUALLIS_TEST_SUPPORT;

// This is a probe: a completed connect means something listens on the port, and the socket is
// closed at once either way.
bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Binding to port 0 lets the kernel choose a free port, which getsockname reads back; the socket
// is closed before returning, so the port stays free only until someone else binds it.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

PortListener::PortListener(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without accept, connections still complete into the backlog of 4, but nothing is ever read
    // or answered.
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 4) == 0;
}

PortListener::~PortListener() { ::close(fd); }

TestPki::TestPki(const std::filesystem::path& folder)
    : ca(folder / "ca.crt"), cert(folder / "server.crt"), key(folder / "server.key"), bad_cert(folder / "bad.crt"),
      bad_key(folder / "bad.key") {
    if (std::system((support_dir + "/mkpki.sh " + folder.string()).c_str()) != 0)
        throw std::runtime_error("cannot make the test certificates");
}

SmtpServer::SmtpServer(const std::string& mode, const TestPki& pki, const std::filesystem::path& outdir,
                       const std::string& user, const std::string& password, bool untrusted_cert)
    : outdir_(outdir), port_(free_port()) {
    std::filesystem::create_directories(outdir);
    // untrusted_cert swaps in the bad_cert and bad_key pair as the server's certificate and key.
    std::vector<std::string> args{"/usr/bin/python3", support_dir + "/smtpd.py", "--mode", mode, "--port",
                                  std::to_string(port_), "--cert", (untrusted_cert ? pki.bad_cert : pki.cert).string(),
                                  "--key", (untrusted_cert ? pki.bad_key : pki.key).string(), "--outdir",
                                  outdir.string(), "--max-seconds", "300"};
    // Login arguments are added only when a user is given; the password is never passed alone.
    if (!user.empty()) args.insert(args.end(), {"--user", user, "--password", password});
    pid_ = start_server(std::move(args), port_, "SMTP server");
}

pid_t start_server(std::vector<std::string> args, int port, const std::string& what) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        // argv points into args, which the child holds by value, and ends with the null pointer
        // that execv needs.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Probes up to 200 times, 50 ms apart, for about 10 s in all; if the last probe also fails,
    // the child is stopped before the throw, so no helper outlives the failure.
    for (int i = 0; i < 200 && !accepts(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!accepts(port)) {
        stop_server(pid);
        throw std::runtime_error("the " + what + " did not start");
    }
    return pid;
}

void stop_server(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

SmtpServer::~SmtpServer() { stop_server(pid_); }

std::vector<ReceivedMail> SmtpServer::mails() const {
    std::vector<std::filesystem::path> emls;
    for (const auto& e : std::filesystem::directory_iterator(outdir_))
        if (e.path().extension() == ".eml") emls.push_back(e.path());
    // Sorted by file name; each .eml is paired with the .json of the same stem, which reads as ""
    // when absent.
    std::sort(emls.begin(), emls.end());
    std::vector<ReceivedMail> out;
    for (const auto& p : emls) {
        auto json = p;
        json.replace_extension(".json");
        out.push_back({read_file(p), read_file(json)});
    }
    return out;
}

bool SmtpServer::wait_for(size_t n, double seconds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (mails().size() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return mails().size() >= n;
}

void SmtpServer::control(const std::string& json) const {
    write_file(outdir_ / "control.json.tmp", json);
    std::filesystem::rename(outdir_ / "control.json.tmp", outdir_ / "control.json");
}

}  // namespace quallis::test
