// The UI bridge over real sockets: calls and results by id, status lines to
// every open page, and the requests it refuses.
#include "ui/bridge.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/fakes.h"
#include "support/page_client.h"
#include "support/smtp_server.h"
#include "support/temp_folder.h"

namespace quallis {
namespace {

using json = nlohmann::json;
using test::PageClient;
using test::write_file;

// One plain HTTP request; the status code.
int http_status(int port, const std::string& path, const std::string& host) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect returns -1, the same value as a reply too short to parse, so callers see
    // either as "no status".
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    // Connection: close makes the server end the stream after one response, which lets the
    // MSG_WAITALL receive below return without a full buffer.
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    ::send(fd, request.data(), request.size(), 0);
    // 64 bytes hold the status line; the zeroed buffer and the size minus one keep it terminated
    // for atoi.
    char buf[64] = {};
    const ssize_t n = ::recv(fd, buf, sizeof buf - 1, MSG_WAITALL);
    ::close(fd);
    // "HTTP/1.1 200" is twelve characters, so anything shorter cannot hold a status code.
    if (n < 12) return -1;
    // The code starts at offset 9, just after "HTTP/1.1 "; atoi stops at the space that follows,
    // so "HTTP/1.1 404 Not Found" gives 404.
    return std::atoi(buf + 9);
}

// A temporary working folder with gui and audio trees, files outside both that must never be
// served, and a bridge started on a free port.
class Bridge : public ::testing::Test {
protected:
    Bridge() {
        std::filesystem::create_directories(dir / "gui" / "sub");
        std::filesystem::create_directories(dir / "audio");
        write_file(dir / "gui" / "index.html", "<html>start</html>");
        write_file(dir / "gui" / "sub" / "page.js", "// js");
        write_file(dir / "config.cfg", "[Section1]\n");
        write_file(dir / "secret.txt", "outside");
        write_file(dir / "audio" / "Engine_1.mp3", "mp3");
        // A link inside gui that points at a file outside it; the refusal test expects 404 for it.
        std::filesystem::create_symlink(dir / "secret.txt", dir / "gui" / "link.html");
        ctx.version = "quallis";
        // The 2 s check after a page closes runs when a test says so.
        ctx.spawner = std::unique_ptr<TaskSpawner>(spawner = new test::RecordingSpawner);
        ctx.log.start_file(dir / "log.txt", "test");
        // The same port goes into settings because send_version reports it back as " Port N".
        port = test::free_port();
        ctx.settings.gui_remote_access_port = port;
        // The start argument pairs the port with a flag; RemoteBridge restarts with the flag set
        // so other machines can reach the server.
        EXPECT_TRUE(bridge.start({port, false}));
    }
    // Pages must present exactly this origin to be accepted, as the refusal test shows.
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    // A plain substring search over all console output so far.
    bool logged(const std::string& text) const { return console.str().find(text) != std::string::npos; }

    test::TempFolder dir;
    SystemClock clock;
    test::ScriptedAudio audio;
    test::FakeProcessRunner processes;
    std::ostringstream console;
    // The last seam takes an int and throws test::ProcessEnded carrying it, so reaching that seam
    // surfaces as an exception in the test.
    Seams seams{clock, audio, processes, console, nullptr, [](int s) { throw test::ProcessEnded{s}; }};
    Context ctx{dir.path(), seams, dir / "secret.key"};
    test::RecordingSpawner* spawner = nullptr;
    // Declared after ctx, so it is built after the context and destroyed before it.
    UiBridge bridge{ctx};
    int port = 0;
};

TEST_F(Bridge, CallsAreAnsweredByTheirId) {
    PageClient page(port, origin());
    ASSERT_TRUE(page.connected()) << page.error() << console.str();
    // Each reply echoes the request's id; pass_freq reports 0.0 before any window is measured.
    EXPECT_EQ(page.call(1, "pass_freq"), (json{{"id", 1}, {"result", 0.0}}));
    // Three items: the version, the empty instance id followed by " Port N", and false.
    EXPECT_EQ(page.call(2, "send_version")["result"], (json{"quallis", " Port " + std::to_string(port), false}));
    const json error = page.call(3, "no_such_operation");
    EXPECT_NE(error["error"].get<std::string>().find("no UI operation no_such_operation"), std::string::npos) << error;
    // A string where a number is expected is answered with an error, and the connection stays
    // open.
    EXPECT_NE(page.call(4, "update_squelch_slider_level", json{"loud"})["error"], nullptr);
    // Bad JSON from a page: an error for no id, a log line, and the channel serves on.
    page.send(json("not a call"));
    // With no id to echo, the error reply carries a null id.
    EXPECT_TRUE(page.wait_for([](const json& m) { return m.contains("error") && m["id"].is_null(); }));
    EXPECT_TRUE(logged("ERROR in ui > ui: Failure: a call must be a JSON object with a \"name\""));
    // A normal call afterwards shows that the channel survived the bad message.
    EXPECT_EQ(page.call(5, "pass_max_audio_level")["result"], "0");
}

TEST_F(Bridge, StatusLinesReachEveryOpenPageAndAClosedOneHoldsNothingUp) {
    PageClient first(port, origin()), second(port, origin()), third(port, origin());
    ASSERT_TRUE(first.connected() && second.connected() && third.connected());
    // Connections register on the server's thread, so polling up to 50 × 20 ms = 1 s lets all
    // three appear before counting.
    for (int i = 0; i < 50 && bridge.open_pages().size() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(bridge.open_pages().size(), 3u);
    // The third page closes before the status line goes out, and the write must not stall on it.
    third.close();
    const auto start = std::chrono::steady_clock::now();
    bridge.write_status_line("Engine 1 page received at 14:03:22 on 12/14/23\n");
    // The write returns in under a second even with a page just closed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "the caller never waits on a page";
    const auto is_status = [](const json& m) {
        return m.value("name", "") == "write_status_line" && m["args"][0] == "Engine 1 page received at 14:03:22 on 12/14/23\n";
    };
    EXPECT_TRUE(first.wait_for(is_status));
    EXPECT_TRUE(second.wait_for(is_status));
    // The server's thread logs the close, then starts the check: wait for both.
    ASSERT_TRUE(spawner->wait_for_task("window_closed", 2));
    EXPECT_TRUE(logged("window closed or reloaded,checking for exit criteria in 2 seconds"));
    // Running the recorded task performs the check at once; with two pages still open it logs
    // their peer addresses.
    spawner->run_all();
    EXPECT_TRUE(logged("[127.0.0.1:")) << "the pages still open, after 2 s";
}

TEST_F(Bridge, RefusesOtherOriginsHostsAndPathsOutOfItsFolders) {
    // A handshake with a foreign Origin is rejected.
    PageClient foreign(port, "http://evil.example");
    EXPECT_FALSE(foreign.connected()) << "a page of another site cannot drive the program";
    // The right port under another host name is still refused: the whole origin must match.
    PageClient rebinding(port, "http://evil.example:" + std::to_string(port));
    EXPECT_FALSE(rebinding.connected());
    EXPECT_TRUE(logged("UI connection refused from 127.0.0.1"));

    const std::string host = "127.0.0.1:" + std::to_string(port);
    // "/" serves gui/index.html.
    EXPECT_EQ(http_status(port, "/", host), 200);
    // localhost is accepted as a Host name as well as 127.0.0.1.
    EXPECT_EQ(http_status(port, "/sub/page.js", "localhost:" + std::to_string(port)), 200);
    // /audio/ maps to the audio folder beside gui.
    EXPECT_EQ(http_status(port, "/audio/Engine_1.mp3", host), 200);
    // A foreign Host header gets 403 even over loopback.
    EXPECT_EQ(http_status(port, "/", "evil.example:" + std::to_string(port)), 403) << "DNS rebinding";
    // Each path tries to leave gui or audio through plain or percent-encoded "..", a symlink out,
    // or a doubled slash; the last does not exist. All answer 404, so a refusal looks the same as
    // a missing file.
    for (const char* path : {"/../config.cfg", "/%2e%2e/config.cfg", "/sub/%2e%2e/%2e%2e/secret.txt", "/link.html",
                             "/audio/../config.cfg", "/audio/%2e%2e/secret.txt", "//etc/passwd", "/missing.html"})
        EXPECT_EQ(http_status(port, path, host), 404) << path;
}

// Another machine: a network namespace joined by a veth pair, a real peer
// that is not loopback. This host's end and the peer's, in a /30 nothing else uses.
const std::string host_address = "10.231.7.1", peer_address = "10.231.7.2";

// Restarts the bridge with remote access on and builds a network namespace linked by a veth pair,
// so requests arrive from peer_address instead of loopback.
class RemoteBridge : public Bridge {
protected:
    void SetUp() override {
        // Skipping here leaves name empty, so TearDown does nothing.
        if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
        // The base fixture already started a bridge on port, so it is stopped first to free the
        // port.
        bridge.stop();
        ASSERT_TRUE(bridge.start({port, true}));
        // The pid keeps parallel runs apart, and under 100000 it keeps names like "qls12345h"
        // within Linux's 15-character interface limit.
        name = "qls" + std::to_string(::getpid() % 100000);
        // Chained with &&, so any failing step ends the command with a nonzero status. The steps
        // add the namespace, make the veth pair, move the peer end in, address both ends in the
        // /30 and bring them up, then bring up loopback inside.
        ASSERT_EQ(std::system(("ip netns add " + name + " && ip link add " + name + "h type veth peer name " + name +
                               "p && ip link set " + name + "p netns " + name + " && ip addr add " + host_address + "/30 dev " +
                               name + "h && ip link set " + name + "h up && ip netns exec " + name +
                               " ip addr add " + peer_address + "/30 dev " + name + "p && ip netns exec " + name + " ip link set " +
                               name + "p up && ip netns exec " + name + " ip link set lo up")
                                  .c_str()),
                  0);
        base = "http://" + host_address + ":" + std::to_string(port);
    }
    void TearDown() override {
        // Deleting the host end of a veth pair removes its peer too; errors are silenced because a
        // partly built setup may lack either part.
        if (!name.empty()) std::system(("ip link del " + name + "h 2>/dev/null; ip netns del " + name + " 2>/dev/null").c_str());
    }
    // curl from the other machine: "<status> <body>".
    std::string remote(const std::string& options) {
        // -w appends a space and the HTTP status after the body, so tests check it with ends_with;
        // --max-time keeps a stuck request from hanging the run.
        return test::capture("ip netns exec " + name + " curl -s --max-time 20 -w ' %{http_code}' " + options + " 2>&1");
    }
    std::string name, base;
};

TEST_F(RemoteBridge, OtherMachinesLogInFirst) {
    // With no password set, the remote page is refused with 403 and a body that names the
    // gui_password setting.
    EXPECT_NE(remote(base + "/").find("gui_password"), std::string::npos) << "no password set: it says how";
    EXPECT_TRUE(remote(base + "/").ends_with(" 403"));

    // The next request already sees the new password, with no restart.
    ctx.settings.gui_password = "s3cret pass";
    EXPECT_TRUE(remote(base + "/").ends_with(" 303")) << "to the login page";
    EXPECT_TRUE(remote(base + "/login").ends_with(" 200"));
    // A wrong password with the right origin gets 403.
    EXPECT_TRUE(remote("-H 'Origin: " + base + "' -d password=wrong " + base + "/login").ends_with(" 403"));
    // The right password without an Origin header is still refused.
    EXPECT_TRUE(remote("-d 'password=s3cret+pass' " + base + "/login").ends_with(" 403")) << "no origin, no login";
    const std::string jar = (dir / "jar").string();
    // -D - puts the headers in the output so the cookie's attributes can be checked; -c stores the
    // cookie in jar for later requests.
    const std::string login =
        remote("-D - -c " + jar + " -H 'Origin: " + base + "' -d 'password=s3cret+pass' " + base + "/login");
    EXPECT_TRUE(login.ends_with(" 303")) << login;
    EXPECT_NE(login.find("HttpOnly; SameSite=Strict"), std::string::npos) << login;
    // The stored cookie opens the page, and paths out of the folders stay 404 even after login.
    EXPECT_TRUE(remote("-b " + jar + " " + base + "/").ends_with(" 200"));
    EXPECT_TRUE(remote("-b " + jar + " " + base + "/../config.cfg").ends_with(" 404"));
    // An unknown session value sends the page back to login with 303.
    EXPECT_TRUE(remote("-b 'quallis_session=forged' " + base + "/").ends_with(" 303"));
    EXPECT_TRUE(logged("UI login refused from " + peer_address));
    EXPECT_TRUE(logged("UI login from " + peer_address));
    // The password never reaches the console, on a failed or a successful login.
    EXPECT_EQ(console.str().find("s3cret"), std::string::npos) << "the password is never logged";
    // This machine needs no login.
    EXPECT_EQ(http_status(port, "/", "127.0.0.1:" + std::to_string(port)), 200);
}

TEST(PortProbe, MovesUpPastPortsInUse) {
    std::ostringstream console;
    Logger log(console);
    // Two ports in a row taken by listeners of this test.
    int first = 0;
    std::unique_ptr<test::PortListener> a, b;
    // Up to 20 tries: free_port vouches only for first, so first + 1 may already be taken, and
    // both listeners must report ok.
    for (int attempt = 0; attempt < 20 && !(a && a->ok && b && b->ok); ++attempt) {
        first = test::free_port();
        a = std::make_unique<test::PortListener>(first);
        b = std::make_unique<test::PortListener>(first + 1);
    }
    ASSERT_TRUE(a->ok && b->ok);
    // Each busy port is passed over by adding one, so two busy ports give first + 2, with a log
    // line for each port tried next.
    EXPECT_EQ(probe_ui_port(first, log), first + 2);
    EXPECT_EQ(console.str(), "Desired port was in use, trying port " + std::to_string(first + 1) +
                                 " instead\nDesired port was in use, trying port " + std::to_string(first + 2) +
                                 " instead\n");
}

}  // namespace
}  // namespace quallis
