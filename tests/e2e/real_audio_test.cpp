// The program and its capture path on real PortAudio, reading from a private
// PulseAudio null sink that the test plays sound into.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <iostream>
#include <sndfile.h>
#include <sstream>
#include <thread>

#include "core/ini.h"
#include "core/secrets.h"
#include "detect/detection_stream.h"
#include "detect/portaudio_system.h"
#include "support/running_program.h"
#include "support/page_client.h"
#include "support/ftp_server.h"
#include "support/service_double.h"
#include "support/web_server.h"
#include "support/smtp_server.h"
#include "support/temp_folder.h"
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>

namespace quallis {
namespace {

// Folder of the helper scripts called below, taken from the QUALLIS_E2E_SUPPORT macro.
const std::string support = QUALLIS_E2E_SUPPORT;

// Runs a command through the shell and gives its exit code; a command ended by a signal gives -1.
int shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One private PulseAudio server for the whole test program: gtest calls SetUp once before the
// first test and TearDown after the last. The variables set here point this process's audio
// libraries, and programs started with its environment, at that server.
class PulseServer : public ::testing::Environment {
public:
    void SetUp() override {
        dir_ = std::make_unique<test::TempFolder>();
        const auto pulse = dir_->path() / "pulse";
        // A failed start stops SetUp here, before any variable points at a server that is not
        // running.
        ASSERT_EQ(shell(support + "/pulse-start.sh " + pulse.string() + " 300 >/dev/null"), 0);
        ::setenv("XDG_RUNTIME_DIR", pulse.c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + pulse.string() + "/native").c_str(), 1);
        ::setenv("ALSA_CONFIG_PATH", (support + "/asound-test.conf").c_str(), 1);
        ::setenv("JACK_NO_START_SERVER", "1", 1);
    }
    // Stops the server before its folder is removed, since the server's socket (native) lives in
    // that folder.
    void TearDown() override {
        shell(support + "/pulse-stop.sh " + (dir_->path() / "pulse").string());
        dir_.reset();
    }

private:
    std::unique_ptr<test::TempFolder> dir_;
};

// Registering during static initialisation puts the environment in place before the tests run.
// gtest takes ownership of the object, and the pointer is kept only so the call is made.
const auto* const pulse_environment = ::testing::AddGlobalTestEnvironment(new PulseServer);

// Peak absolute sample of a window, 0 for an empty one; llabs on long long turns -32768 into
// 32768.
long long level(const std::vector<int16_t>& window) {
    long long peak = 0;
    for (int16_t s : window) peak = std::max(peak, std::llabs(s));
    return peak;
}

// Two two-tone sets and one long-tone set form the tone file most tests start from; some tests
// append a further set to it.
const std::string two_tone_sets =
    "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\nAtonelength = 1\nBtonelength = 3\n"
    "[Tone2]\nDescription = Medic 2\nAtone = 700\nBtone = 1100\nAtonelength = 1\nBtonelength = 3\n"
    "[Longtone1]\nDescription = Station Siren\nLongtone = 1300\nLongtonelength = 4\n";

// Each test gets a fresh working folder holding config.cfg and tones.cfg, and the tests start the
// program binary in that folder.
class Program : public ::testing::Test {
protected:
    void SetUp() override {
        // The encoded email_pwd line is written here so the log checks can look for it; MailServer
        // later finds and replaces this exact line.
        test::write_file(work / "config.cfg",
                         "[Section1]\naudio_threshold = 400\ninput_device_index = 9\noutput_device_index = 9\n"
                         "tone_offset = 0.0\nmp3_bitrate = 32k\nemail_pwd = cGFzc3dvcmQ=\n");
        test::write_file(work / "tones.cfg", two_tone_sets);
    }
    // Counts the occurrences of what in text, searching again one character after each hit, so
    // overlapping ones count: "aaa" holds "aa" twice.
    static int count(const std::string& text, const std::string& what) {
        int n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    }
    // The pages in the working folder and a free UI port (headless: no window).
    int with_pages() {
        // Copies the built pages into gui and appends the port and start_headless to config.cfg.
        // Call it once per test, after SetUp, because each call appends the lines again.
        std::filesystem::copy(QUALLIS_GUI, work / "gui", std::filesystem::copy_options::recursive);
        const int port = test::free_port();
        test::write_file(work / "config.cfg", test::read_file(work / "config.cfg") + "gui_remote_access_port = " +
                                                  std::to_string(port) + "\nstart_headless = 1\n");
        return port;
    }
    // Writes name.wav in the working folder with make-page.sh. The args pass through the shell
    // unquoted, so a spoken message carries its own quotes, as in 'Engine one'. A failing script
    // is recorded, but the path is still returned.
    std::string page(const std::string& name, const std::string& args) {
        const auto wav = (work / (name + ".wav")).string();
        EXPECT_EQ(shell(support + "/make-page.sh " + wav + " " + args + " >/dev/null 2>&1"), 0);
        return wav;
    }
    test::TempFolder work;
};

TEST_F(Program, StartsOnPulseAndListens) {
    test::RunningProgram quallis(QUALLIS_BINARY, work.path());
    // Gives the capture stream up to 30 s to open; a failure prints the log and the console.
    ASSERT_TRUE(quallis.wait_for_log("detection stream open on device ", 30)) << quallis.log() << quallis.console();
    const std::string console = quallis.console();
    // rfind(x, 0) == 0 is a starts-with test: the console must begin with the two import lines,
    // which the log must not hold.
    EXPECT_EQ(console.rfind("STARTING IMPORTS\nDONE IMPORTING\n", 0), 0u) << console;

    std::vector<std::filesystem::path> logs;
    // The heartbeat is written aside and renamed: its file may briefly have a second name.
    for (const auto& e : std::filesystem::directory_iterator(work / "logfiles"))
        if (!e.path().filename().string().starts_with("heartbeat.log")) logs.push_back(e.path());
    // Apart from the heartbeat, exactly one log file exists: the one this start created.
    ASSERT_EQ(logs.size(), 1u);
    // The name is log_ followed by the start's date and time, with an optional six-digit suffix
    // before .txt.
    EXPECT_TRUE(std::regex_match(logs[0].filename().string(),
                                 std::regex(R"(log_\d{4}-\d\d-\d\d_\d\d_\d\d_\d\d(_\d{6})?\.txt)")));
    const std::string log = quallis.log();
    EXPECT_EQ(log.rfind("Version: quallis\n", 0), 0u) << log;
    EXPECT_NE(log.find("\npulse selected as audio input device\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\npulse selected as audio output device\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\ntone config has changed & will now be updated\n"), std::string::npos) << log;
    // Import lines go only to the console. Neither the word checked next nor the encoded email_pwd
    // value may reach the log.
    EXPECT_EQ(log.find("IMPORT"), std::string::npos);
    EXPECT_EQ(log.find("password"), std::string::npos);
    EXPECT_EQ(log.find("cGFzc3dvcmQ="), std::string::npos);
    // Polls up to 5 s (50 times 100 ms) for the heartbeat file, which may appear after the stream
    // is open.
    for (int i = 0; i < 50 && !std::filesystem::exists(work / "logfiles" / "heartbeat.log"); ++i) ::usleep(100000);
    EXPECT_TRUE(std::filesystem::exists(work / "logfiles" / "heartbeat.log"));

    // Silence: no page.
    ::sleep(2);
    // After 2 s with nothing played into the sink, no set may be reported.
    EXPECT_EQ(count(quallis.log(), "Tone Set Found"), 0);
}

// An X server (Xvfb) for one test, its display in DISPLAY while it lives.
class XServer {
public:
    // dir_ is declared first, so it exists when the body runs. DISPLAY is set only when the script
    // printed a name, and up() reports exactly that.
    XServer() {
        display_ = test::capture(support + "/xvfb-start.sh " + dir_.path().string() + " 120");
        while (!display_.empty() && display_.back() == '\n') display_.pop_back();
        if (!display_.empty()) ::setenv("DISPLAY", display_.c_str(), 1);
    }
    // Leaves DISPLAY unset for what runs next, then stops the server started from the same folder.
    ~XServer() {
        ::unsetenv("DISPLAY");
        shell(support + "/xvfb-stop.sh " + dir_.path().string());
    }
    bool up() const { return !display_.empty(); }

private:
    test::TempFolder dir_;
    std::string display_;
};

// One GET over plain HTTP on loopback: the whole answer.
std::string http_get(int port, const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // A refused connection, as when nothing listens, leaves the answer empty; the tests compare
    // with "" to tell that nothing is served.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        // Connection: close makes the server end the connection after its answer. recv then
        // returns 0 and ends the loop, so the answer holds the headers and the body.
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                                    "\r\nConnection: close\r\n\r\n";
        ::send(fd, request.data(), request.size(), 0);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
    }
    ::close(fd);
    return answer;
}

// With a desktop the pages are served on the UI port; without one nothing
// listens there and detection runs all the same.
TEST_F(Program, ServesThePagesOnlyWithADesktop) {
    const int port = with_pages();
    ::unsetenv("DISPLAY");
    {
        // This RunningProgram is destroyed at the end of its block, before the second one is
        // created on the same folder and port.
        test::RunningProgram quallis(QUALLIS_BINARY, work.path());
        ASSERT_TRUE(quallis.wait_for_log("detection stream open on device ", 30)) << quallis.log();
        // With no DISPLAY the connect is refused, and http_get gives an empty string.
        EXPECT_EQ(http_get(port, "/"), "") << "nothing listens without a desktop";
    }
    // XServer sets DISPLAY, so the second start has a desktop.
    const XServer x;
    ASSERT_TRUE(x.up());
    {
        test::RunningProgram quallis(QUALLIS_BINARY, work.path());
        ASSERT_TRUE(quallis.wait_for_log("UI server listening on 127.0.0.1:" + std::to_string(port), 30))
            << quallis.log();
        const std::string page = http_get(port, "/");
        EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
        EXPECT_NE(page.find("quallis.js"), std::string::npos);
        EXPECT_EQ(http_get(port, "/quallis.js").rfind("HTTP/1.1 200", 0), 0u);
        // Detection still opens its stream while the pages are served.
        EXPECT_TRUE(quallis.wait_for_log("detection stream open on device ", 30));
    }
}

// Started as a systemd service: READY=1 once the detection stream is open,
// WATCHDOG=1 while windows are read, none while the sound card delivers nothing.
TEST_F(Program, TellsTheServiceManagerItIsReadyAndAlive) {
    // The program sends its states as datagrams to the socket named in NOTIFY_SOCKET. The test
    // binds that socket itself and reads one state per datagram.
    const std::string socket_path = (work / "notify.sock").string();
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", socket_path.c_str(), 1);
    // NOTIFY_SOCKET is set only around this start, so the program starts with it and the variable
    // is gone again for everything the test does later.
    test::RunningProgram quallis(QUALLIS_BINARY, work.path());
    ::unsetenv("NOTIFY_SOCKET");
    // The states that arrive within `seconds`.
    const auto receive = [fd](double seconds) {
        std::vector<std::string> states;
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            // Each poll waits at most 100 ms, so the deadline is checked at least ten times a
            // second; a timeout or an error just loops again.
            if (::poll(&p, 1, 100) != 1) continue;
            char buffer[256];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) states.emplace_back(buffer, size_t(n));
        }
        return states;
    };
    std::vector<std::string> states;
    // Up to 30 rounds of 1 s, keeping every state received, until READY=1 has been seen.
    for (int i = 0; i < 30 && std::find(states.begin(), states.end(), "READY=1") == states.end(); ++i) {
        const auto more = receive(1);
        states.insert(states.end(), more.begin(), more.end());
    }
    ASSERT_NE(std::find(states.begin(), states.end(), "READY=1"), states.end()) << quallis.log();
    // READY=1 must follow the opening of the stream, so the stream's log line is already there.
    EXPECT_NE(quallis.log().find("detection stream open on device "), std::string::npos) << "ready once it listens";
    const auto alive = receive(4);
    // In 4 s of normal capture, at least three WATCHDOG=1 messages must arrive.
    EXPECT_GE(std::count(alive.begin(), alive.end(), "WATCHDOG=1"), 3) << alive.size();

    // The sound card delivers nothing: the loop is held and the watchdog starves.
    std::vector<std::string> held;
    {
        // Resume's destructor runs whenever the block is left, so the shared sink is resumed for
        // the tests that follow.
        struct Resume {
            ~Resume() { shell("pactl suspend-sink test_sink 0"); }  // also when a check fails
        } resume;
        ASSERT_EQ(shell("pactl suspend-sink test_sink 1"), 0);
        receive(1.5);  // what was under way
        // Only the 3 s after the drain are counted, and they must hold no WATCHDOG=1.
        held = receive(3);
    }
    EXPECT_EQ(std::count(held.begin(), held.end(), "WATCHDOG=1"), 0) << quallis.log();
    const auto again = receive(4);
    // After the resume at the block's end, at least two WATCHDOG=1 messages must arrive within 4
    // s.
    EXPECT_GE(std::count(again.begin(), again.end(), "WATCHDOG=1"), 2) << "fed again once windows come";
    ::close(fd);
}

// A monitor on a PC without a screen, managed from a browser: with
// ui_without_desktop the pages are served and the bridge answers.
TEST_F(Program, ServesThePagesWithoutADesktopWhenAsked) {
    // with_pages has already set start_headless. ui_without_desktop is appended and DISPLAY is
    // removed, so only that setting can make the pages appear.
    const int port = with_pages();
    test::write_file(work / "config.cfg", test::read_file(work / "config.cfg") + "ui_without_desktop = 1\n");
    ::unsetenv("DISPLAY");
    test::RunningProgram quallis(QUALLIS_BINARY, work.path());
    ASSERT_TRUE(quallis.wait_for_log("UI server listening on 127.0.0.1:" + std::to_string(port), 30)) << quallis.log();
    EXPECT_EQ(http_get(port, "/").rfind("HTTP/1.1 200", 0), 0u);
    // PageClient connects to the port with the given origin and exchanges JSON messages. A request
    // carries id, name and args, and its answer carries the same id.
    test::PageClient page(port, "http://localhost:" + std::to_string(port));
    ASSERT_TRUE(page.connected()) << page.error();
    page.send({{"id", 1}, {"name", "send_version"}, {"args", nlohmann::json::array()}});
    const auto answer = page.wait_for([](const nlohmann::json& m) { return m.value("id", 0) == 1; });
    ASSERT_TRUE(answer.has_value());
    // Element 1 of send_version's result holds the UI port as " Port <n>".
    EXPECT_EQ((*answer)["result"][1], " Port " + std::to_string(port));
    // The program leaves ui_without_desktop in config.cfg.
    EXPECT_NE(test::read_file(work / "config.cfg").find("ui_without_desktop = 1"), std::string::npos);
}

// On a desktop with a system tray: the icon "mon" with its item, and `exit`
// from a page ends the program with status 0 after saving the settings.
TEST_F(Program, TrayIconAndExitFromThePage) {
    const int port = with_pages();
    const XServer x;
    ASSERT_TRUE(x.up());
    // The tray runs detached in a subshell and is ended by timeout after 60 s at the latest, so
    // shell returns 0 at once; pkill at the end stops it sooner.
    ASSERT_EQ(shell("(timeout 60 trayer --edge top --align right --widthtype request --height 24 >/dev/null 2>&1 &)"), 0);
    {
        test::RunningProgram quallis(QUALLIS_BINARY, work.path());
        ASSERT_TRUE(quallis.wait_for_log("UI server listening on 127.0.0.1:" + std::to_string(port), 30)) << quallis.log();
        std::string tree;
        // Polls the window tree every 200 ms, up to 10 s, for a window named after the menu item
        // whose two class strings are both mon.
        for (int i = 0; i < 50 && tree.find(R"("Open Quallis GUI": ("mon" "mon"))") == std::string::npos; ++i) {
            ::usleep(200000);
            tree = test::capture("xwininfo -root -tree 2>/dev/null");
        }
        EXPECT_NE(tree.find(R"("Open Quallis GUI": ("mon" "mon"))"), std::string::npos) << tree;

        test::PageClient page(port, "http://localhost:" + std::to_string(port));
        ASSERT_TRUE(page.connected()) << page.error();
        // exit sent from the page must end the program within 20 s with status 0.
        page.send(nlohmann::json{{"id", 1}, {"name", "exit"}, {"args", nlohmann::json::array()}});
        EXPECT_EQ(quallis.wait_exit(20), 0) << quallis.log() << quallis.errors();
    }
    // The config written on exit still holds the port line, newline included.
    EXPECT_NE(test::read_file(work / "config.cfg").find("gui_remote_access_port = " + std::to_string(port) + "\n"),
              std::string::npos) << "saved on the way out";
    shell("pkill -f 'trayer --edge top' >/dev/null 2>&1");
}

// A session bus of a test's own with an Xfce panel on it: a StatusNotifier
// host. Both end with the test, passed or not.
class StatusNotifierPanel {
public:
    // dir_ is declared before bus_, so it exists when bus_ is built from its path. The bus daemon
    // and the panel run detached, each limited to 90 s by timeout. The bus socket is awaited up to
    // 5 s and the host's registration up to 10 s.
    StatusNotifierPanel() : bus_("unix:path=" + (dir_.path() / "bus").string()) {
        shell("(timeout 90 dbus-daemon --session --nofork --nopidfile --address=" + bus_ + " >/dev/null 2>&1 &)");
        for (int i = 0; i < 50 && !std::filesystem::exists(dir_.path() / "bus"); ++i) ::usleep(100000);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.c_str(), 1);
        // HOME points at the temporary folder, so the panel reads and writes its configuration
        // there; NO_AT_BRIDGE=1 keeps it off an accessibility bus.
        shell("(HOME=" + dir_.path().string() + " NO_AT_BRIDGE=1 timeout 90 xfce4-panel --disable-wm-check >/dev/null 2>&1 &)");
        for (int i = 0; i < 100 && !up(); ++i) ::usleep(100000);
    }
    // The pkill patterns repeat the command lines started above; the bus's pattern includes this
    // test's own address.
    ~StatusNotifierPanel() {
        shell("pkill -f 'xfce4-panel --disable-wm-check' >/dev/null 2>&1");
        shell("pkill -f 'dbus-daemon --session --nofork --nopidfile --address=" + bus_ + "' >/dev/null 2>&1");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // Asks the watcher whether a host is registered. A failing gdbus call prints nothing to
    // stdout, so up() is false.
    bool up() const { return watcher("IsStatusNotifierHostRegistered").find("true") != std::string::npos; }
    // A property of the panel's StatusNotifierWatcher, as gdbus prints it.
    static std::string watcher(const std::string& property) {
        return test::capture("gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher "
                         "--method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierWatcher " + property +
                         " 2>/dev/null");
    }

private:
    test::TempFolder dir_;
    std::string bus_;
};

// On a desktop whose panel is a StatusNotifier host the indicator registers
// there (no fall-back icon): "mon", with the one item in its menu.
// About one start in twenty the indicator library never sends its
// registration (its bus replies are not handled); such a start is noted and
// the program started again, at most three times in all.
TEST_F(Program, TrayIndicatorRegistersWithAStatusNotifierHost) {
    if (!std::filesystem::exists("/usr/bin/xfce4-panel")) GTEST_SKIP() << "xfce4-panel is needed";
    const int port = with_pages();
    const XServer x;
    ASSERT_TRUE(x.up());
    const StatusNotifierPanel panel;
    ASSERT_TRUE(panel.up());
    // An item is listed as "<bus name>/<object path>".
    const std::regex listed(R"('([^'/]+)(/[^']+)')");
    std::smatch item;
    std::string items;
    std::unique_ptr<test::RunningProgram> quallis;
    // At most three starts. Each start gets up to 10 s (100 polls of 100 ms) to appear in the
    // watcher's list.
    for (int start = 1; start <= 3 && !std::regex_search(items, item, listed); ++start) {
        if (start > 1) std::cout << "start " << start - 1 << " of the program did not register its indicator\n";
        quallis = std::make_unique<test::RunningProgram>(QUALLIS_BINARY, work.path());
        ASSERT_TRUE(quallis->wait_for_log("UI server listening on 127.0.0.1:" + std::to_string(port), 30)) << quallis->log();
        for (int i = 0; i < 100 && !std::regex_search(items, item, listed); ++i) {
            ::usleep(100000);
            items = panel.watcher("RegisteredStatusNotifierItems");
        }
        // A start that never registered is killed, and its log folder removed, before the next
        // start.
        if (!std::regex_search(items, item, listed)) {
            quallis->kill();
            std::filesystem::remove_all(work / "logfiles");
        }
    }
    ASSERT_TRUE(std::regex_search(items, item, listed)) << items;
    const std::string name = item[1], path = item[2];
    const std::string get = "gdbus call --session --dest " + name + " --object-path " + path +
                            " --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem ";
    // Replies are compared exactly as gdbus prints a variant: the item's Id is mon and its Status
    // Active.
    EXPECT_EQ(test::capture(get + "Id"), "(<'mon'>,)\n");
    EXPECT_EQ(test::capture(get + "Status"), "(<'Active'>,)\n");
    std::smatch menu;
    const std::string menu_property = test::capture(get + "Menu");
    // Menu holds an object path; the quoted path is taken out of gdbus's output.
    ASSERT_TRUE(std::regex_search(menu_property, menu, std::regex(R"(objectpath '([^']+)')"))) << menu_property;
    // GetLayout from the root item 0, with depth -1 for the whole tree and no property filter.
    const std::string layout = test::capture("gdbus call --session --dest " + name + " --object-path " + menu[1].str() +
                                         " --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
    // The whole layout has exactly one label, and it is the item that opens the pages.
    EXPECT_EQ(count(layout, "'label': <'"), 1) << layout;
    EXPECT_NE(layout.find("'label': <'Open Quallis GUI'>"), std::string::npos) << layout;

    test::PageClient page(port, "http://localhost:" + std::to_string(port));
    ASSERT_TRUE(page.connected()) << page.error();
    // Ends the program through the page, which must give status 0 within 20 s.
    page.send(nlohmann::json{{"id", 1}, {"name", "exit"}, {"args", nlohmann::json::array()}});
    EXPECT_EQ(quallis->wait_exit(20), 0) << quallis->log() << quallis->errors();
}

// With a window (start_headless 0) the start page opens in a Chromium
// application window; start_headless 1 opens none.
TEST_F(Program, StartPageOpensInAnApplicationWindowUnlessHeadless) {
    if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is needed";
    std::filesystem::copy(QUALLIS_GUI, work / "gui", std::filesystem::copy_options::recursive);
    // The original config is kept so each run writes it anew with its own port and start_headless,
    // instead of lines piling up.
    const std::string config = test::read_file(work / "config.cfg");
    const XServer x;
    ASSERT_TRUE(x.up());
    // The headless run comes first; each run has its own port and its own program start.
    for (const bool headless : {true, false}) {
        const int port = test::free_port();
        test::write_file(work / "config.cfg", config + "gui_remote_access_port = " + std::to_string(port) +
                                                  "\nstart_headless = " + (headless ? "1" : "0") + "\n");
        test::RunningProgram quallis(QUALLIS_BINARY, work.path());
        ASSERT_TRUE(quallis.wait_for_log("UI server listening on", 30)) << quallis.log();
        std::string tree;
        // Looks for the window every 200 ms: for 3 s when none may appear, and for 15 s when one
        // must. The tree line shows the application window's name and class.
        for (int i = 0; i < (headless ? 15 : 75) && tree.find("(\"localhost__index.html\" \"Chromium\")") == std::string::npos; ++i) {
            ::usleep(200000);
            tree = test::capture("xwininfo -root -tree 2>/dev/null");
        }
        if (headless)
            EXPECT_EQ(tree.find("(\"localhost__index.html\" \"Chromium\")"), std::string::npos) << "no window when headless";
        else
            EXPECT_NE(tree.find("(\"localhost__index.html\" \"Chromium\")"), std::string::npos) << "the start page's window" << tree;
        // Kills the program and closes the browser window, found by this port's --app URL, before
        // the next run; the -- keeps pkill from reading the pattern as an option.
        quallis.kill();
        shell("pkill -f -- '--app=http://localhost:" + std::to_string(port) + "/' >/dev/null 2>&1");
    }
}

// A capture device chosen on a page replaces the detection stream between
// two reads, and detection goes on: a page played after the change is found.
TEST_F(Program, DeviceChangeFromAPageKeepsDetecting) {
    const int port = with_pages();
    const auto engine = page("engine", "600 900 1 3 0");
    const XServer x;
    ASSERT_TRUE(x.up());
    {
        test::RunningProgram quallis(QUALLIS_BINARY, work.path());
        ASSERT_TRUE(quallis.wait_for_log("UI server listening on", 30)) << quallis.log();
        test::PageClient page(port, "http://localhost:" + std::to_string(port));
        ASSERT_TRUE(page.connected()) << page.error();
        // pass_squelch_slider_level answers with an array: element 1 lists the capture device
        // names and element 3 names the current one.
        const auto devices = page.call(1, "pass_squelch_slider_level")["result"];
        ASSERT_TRUE(devices.is_array()) << devices;
        const std::string current = devices[3];
        // Takes the last listed name that differs from the current device; with a single device,
        // other stays empty and the test stops.
        std::string other;
        for (const auto& name : devices[1])
            if (name != current) other = name;
        ASSERT_FALSE(other.empty()) << devices;
        // The change answers with a null result, and the log must show the stream reopened within
        // 10 s.
        EXPECT_EQ(page.call(2, "update_audio_input_device", nlohmann::json{other}), (nlohmann::json{{"id", 2}, {"result", nullptr}}));
        EXPECT_TRUE(quallis.wait_for_log("detection stream reopened on device ", 10)) << quallis.log();
        EXPECT_EQ(page.call(3, "pass_squelch_slider_level")["result"][3], other);
        // A set's page played after the change must still be found within 10 s.
        ASSERT_EQ(shell("paplay " + engine), 0);
        EXPECT_TRUE(quallis.wait_for_log("Engine 1 Tone Set Found", 10)) << quallis.log();
        // The device choice is written back into config.cfg.
        EXPECT_NE(test::read_file(work / "config.cfg").find("input_device_index = "), std::string::npos);
    }
}

// The start page in a real browser, while a page is played into the sink.
// A mail server of the test's own, and config.cfg pointed at it.
class MailServer {
public:
    // pki_ is declared before smtp_, so the certificates exist when the SMTP server is built from
    // them. QUALLIS_CA_FILE then points the program at their CA file.
    explicit MailServer(const std::filesystem::path& work)
        : pki_(work / "pki"), smtp_("starttls", pki_, work / "mail", "station4@example.org", "mail-pass") {
        ::setenv("QUALLIS_CA_FILE", pki_.ca.c_str(), 1);
        std::string config = test::read_file(work / "config.cfg");
        // Needs the email_pwd line that SetUp wrote. Its 24 characters (12 for the key and 12 for
        // the value) are replaced. Without that line, find gives npos and replace throws.
        config.replace(config.find("email_pwd = cGFzc3dvcmQ="), 24, "email_pwd = bWFpbC1wYXNz");  // Base64 of mail-pass
        // The mail server's address, port, user and sender are appended after the lines already in
        // config.cfg.
        test::write_file(work / "config.cfg", config + "email_server = 127.0.0.1\nemail_port = " +
                                                  std::to_string(smtp_.port()) +
                                                  "\nemail_user = station4@example.org\nemail_from = quallis@example.org\n");
    }
    test::SmtpServer& smtp() { return smtp_; }
    const test::TestPki& pki() const { return pki_; }

private:
    test::TestPki pki_;
    test::SmtpServer smtp_;
};

// Browser tests run only where both npm packages and the browser binary are installed; each such
// test checks this first and skips otherwise.
bool browser_tests_possible() {
    const std::string web = QUALLIS_WEB_TESTS;
    return std::filesystem::exists(web + "/node_modules/playwright-core") &&
           std::filesystem::exists(web + "/node_modules/axe-core") && std::filesystem::exists("/usr/bin/chromium");
}

TEST_F(Program, StartPageShowsTheLevelThePageFoundItsMailAndUnknownPages) {
    if (!browser_tests_possible()) GTEST_SKIP() << "playwright-core and axe-core (npm ci in tests/web) and chromium are needed";
    MailServer mail(work.path());
    // A third set, recorded for 2 s and sent as a text mail; its page is one of the two the
    // browser script plays.
    test::write_file(work / "tones.cfg", two_tone_sets + "[Tone3]\nDescription = Engine 3\nAtone = 650\nBtone = 950\n"
                                                         "Atonelength = 1\nBtonelength = 3\nrecord_seconds = 2\n"
                                                         "text_Emails = 5551234@vtext.com\n");
    const int port = with_pages();
    const auto engine = page("engine3", "650 950 1 3 0");
    // A 750/1050 Hz page that no set in tones.cfg matches, with a spoken message, for the
    // unknown-page view.
    const auto unknown = page("unknown", "750 1050 1 3 0 'Rescue three'");
    const XServer x;
    ASSERT_TRUE(x.up());
    test::RunningProgram quallis(QUALLIS_BINARY, work.path());
    ASSERT_TRUE(quallis.wait_for_log("detection stream open on device ", 30)) << quallis.log();
    const std::string out = work / "browser.txt";
    // The script gets the start page's URL and both WAV paths. Its output goes to browser.txt,
    // which failures print, and timeout ends it after 90 s.
    const int status = shell("timeout 90 node " + std::string(QUALLIS_WEB_TESTS) + "/start_page.js http://localhost:" +
                             std::to_string(port) + "/index.html " + engine + " " + unknown + " >" + out + " 2>&1");
    EXPECT_EQ(status, 0) << test::read_file(out) << quallis.log();
    // The browser's output must show both the page's line on the start page and the subject of its
    // mail.
    EXPECT_NE(test::read_file(out).find("Engine 3 page received at "), std::string::npos) << test::read_file(out);
    EXPECT_NE(test::read_file(out).find("Engine 3 Page Received at "), std::string::npos) << "the mail's subject";
    // One mail, Tone3's text mail, within 5 s.
    EXPECT_TRUE(mail.smtp().wait_for(1, 5));
}

// A tone set added in the tone-set page is saved, loaded and detected, and the
// tone meter shows its page inside the set's band.
TEST_F(Program, ToneSetAddedInThePageIsDetectedInItsBand) {
    if (!browser_tests_possible()) GTEST_SKIP() << "playwright-core and axe-core (npm ci in tests/web) and chromium are needed";
    const int port = with_pages();
    // A 750/1050 Hz page that no set matches until the script adds one through the tone-set page.
    const auto rescue = page("rescue3", "750 1050 1 3 0");
    const XServer x;
    ASSERT_TRUE(x.up());
    test::RunningProgram quallis(QUALLIS_BINARY, work.path());
    ASSERT_TRUE(quallis.wait_for_log("detection stream open on device ", 30)) << quallis.log();
    const std::string out = work / "browser.txt";
    const int status = shell("timeout 100 node " + std::string(QUALLIS_WEB_TESTS) + "/tones_page.js http://localhost:" +
                             std::to_string(port) + " " + rescue + " >" + out + " 2>&1");
    EXPECT_EQ(status, 0) << test::read_file(out) << quallis.log();
    const std::string tones = test::read_file(work / "tones.cfg");
    // The saved set uses lower-case keys in the order description, atone, atonelength, btone,
    // btonelength.
    EXPECT_NE(tones.find("[Tone3]\ndescription = Rescue 3\natone = 750\natonelength = 1\nbtone = 1050\nbtonelength = 3\n"),
              std::string::npos)
        << tones;
    EXPECT_LT(tones.find("[Tone3]"), tones.find("[Longtone1]")) << "two-tone sets first";
    // county.enc is written with the tones. Its size is a whole number of 8-byte blocks, and the
    // set's description does not appear in it as text.
    const std::string enciphered = test::read_file(work / "county.enc");
    EXPECT_EQ(enciphered.size() % 8, 0u);
    EXPECT_EQ(enciphered.find("Rescue"), std::string::npos) << "the enciphered copy";
    // The added set is loaded and its page found within 10 s.
    EXPECT_TRUE(quallis.wait_for_log("Rescue 3 Tone Set Found", 10)) << quallis.log();
}

// Every page in a real browser at a phone's and a desktop's width (no console
// errors, no failed requests, no serious accessibility finding, screenshots
// into the build folder), the settings page saving and refusing, the log filter.
TEST_F(Program, PagesLoadCleanAndTheSettingsPageSaves) {
    const std::string web = QUALLIS_WEB_TESTS;
    if (!browser_tests_possible()) GTEST_SKIP() << "playwright-core and axe-core (npm ci in tests/web) and chromium are needed";
    MailServer mail_server(work.path());  // for the mail page
    auto& smtp = mail_server.smtp();
    const int port = with_pages();
    std::filesystem::create_directories(work / "audio");
    // An existing recording, named with a description, date and time, gives the pages a file to
    // list and the mail page a file to attach.
    std::filesystem::copy_file(page("engine", "600 900 1 3 0"), work / "audio" / "Engine_1_2026_12_15_10_20_30.wav");
    const XServer x;
    ASSERT_TRUE(x.up());
    test::RunningProgram quallis(QUALLIS_BINARY, work.path());
    ASSERT_TRUE(quallis.wait_for_log("UI server listening on", 30)) << quallis.log();
    const std::string out = work / "browser.txt";
    // pages.js gets the URL, the working folder and the screenshot folder. The checks below expect
    // it to have saved instance_id through the settings page and sent a mail from the mail page.
    const int status = shell("timeout 100 node " + web + "/pages.js http://localhost:" + std::to_string(port) + " " +
                             work.path().string() + " " + QUALLIS_SCREENSHOTS + " >" + out + " 2>&1");
    EXPECT_EQ(status, 0) << test::read_file(out) << quallis.log();
    EXPECT_NE(test::read_file(work / "config.cfg").find("\ninstance_id = Station 7\n"), std::string::npos);
    ASSERT_TRUE(smtp.wait_for(1, 5)) << quallis.log();
    // The first mail is the radio check, and it carries the copied WAV as its attachment.
    const auto mail = smtp.mails().at(0).raw;
    EXPECT_NE(mail.find("Subject: Radio check"), std::string::npos) << mail.substr(0, 600);
    EXPECT_NE(mail.find("filename=\"Engine_1_2026_12_15_10_20_30.wav\""), std::string::npos) << mail.substr(0, 600);
}

TEST_F(Program, FindsThePagePlayedIntoTheSink) {
    // An Engine 1 page and a 1300 Hz page for the Station Siren set.
    const auto engine = page("engine", "600 900 1 3 0");
    const auto siren = page("siren", "1300 0 5");
    test::RunningProgram quallis(QUALLIS_BINARY, work.path());
    ASSERT_TRUE(quallis.wait_for_log("detection stream open on device ", 30)) << quallis.log();

    ASSERT_EQ(shell("paplay " + engine), 0);
    EXPECT_TRUE(quallis.wait_for_log("Engine 1 Tone Set Found", 10)) << quallis.log();
    ::sleep(1);
    // The extra second lets a repeated report show up before counting: each page is reported
    // exactly once, and Medic 2 never.
    std::string log = quallis.log();
    EXPECT_EQ(count(log, "Engine 1 Tone Set Found\n"), 1) << log;
    EXPECT_EQ(count(log, "Medic 2 Tone Set Found"), 0);

    ASSERT_EQ(shell("paplay " + siren), 0);
    EXPECT_TRUE(quallis.wait_for_log("Station Siren Tone Set Found", 10)) << quallis.log();
    ::sleep(1);
    log = quallis.log();
    EXPECT_EQ(count(log, "Station Siren Tone Set Found\n"), 1) << log;
    // Two reports in all, one for each page played.
    EXPECT_EQ(count(log, "Tone Set Found"), 2);
}

TEST_F(Program, PageBecomesRecordingMp3AndAmr) {
    // The checks below expect the WAV to stay beside the MP3 and the AMR with keep_wav set.
    test::write_file(work / "config.cfg", test::read_file(work / "config.cfg") + "keep_wav = 1\n");
    // alert_command writes into alert_ran.txt in the working folder, where the last check reads
    // what [d] and [wav] became.
    test::write_file(work / "tones.cfg",
                     "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\nAtonelength = 1\nBtonelength = 3\n"
                     "record_seconds = 4\nalert_command = echo [d] [wav] > alert_ran.txt\n");
    const auto engine = page("engine", "600 900 1 3 0 'Engine one, structure fire, one hundred Main Street, cross street Oak'");
    test::RunningProgram quallis(QUALLIS_BINARY, work.path());
    ASSERT_TRUE(quallis.wait_for_log("detection stream open on device ", 30)) << quallis.log();

    const auto played = std::chrono::steady_clock::now();
    // popen starts playback without waiting, so the times below are taken while it plays; pclose
    // later waits for it to end.
    FILE* player = ::popen(("paplay " + engine).c_str(), "r");
    ASSERT_TRUE(quallis.wait_for_log("Engine 1 Tone Set Found", 15)) << quallis.log();
    // Counted from the start of playback, so subtracting 4.5 below gives the delay after the B
    // tone ends.
    const double found_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - played).count();
    ASSERT_TRUE(quallis.wait_for_log("done writing WAV Engine 1", 40)) << quallis.log();
    const auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(quallis.wait_for_log("done converting to AMR Engine 1", 30)) << quallis.log();
    const double converted_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count();
    ::pclose(player);
    // The B tone ends 4.5 s into the recording played.
    std::cout << "[ figures ] Tone Set Found " << found_after - 4.5 << " s after the end of the B tone; "
              << "MP3 and AMR written " << converted_after << " s after the WAV\n";

    std::map<std::string, std::filesystem::path> files;
    // Files are keyed by extension, so one file is kept per kind and a second file of the same
    // kind would replace the first.
    for (const auto& e : std::filesystem::directory_iterator(work / "audio")) files[e.path().extension()] = e.path();
    ASSERT_TRUE(files.count(".wav")) << quallis.log();
    EXPECT_TRUE(std::regex_match(files[".wav"].filename().string(),
                                 std::regex(R"(Engine_1_\d{4}_\d\d_\d\d_\d\d_\d\d_\d\d\.wav)")));
    EXPECT_TRUE(files.count(".mp3"));
    EXPECT_TRUE(files.count(".amr"));
    // The MP3 and the WAV share a name and differ only in their extension.
    EXPECT_EQ(files[".mp3"].stem(), files[".wav"].stem());

    SF_INFO info{};
    SNDFILE* f = sf_open(files[".wav"].c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<int16_t> samples(size_t(info.frames));
    sf_readf_short(f, samples.data(), info.frames);
    sf_close(f);
    EXPECT_EQ(info.channels, 1);
    // 43 chunks of 1024 frames make 44032 frames.
    EXPECT_EQ(info.frames, 43 * 1024) << "record_seconds 4: 43 chunks";
    EXPECT_GT(level(samples), 3000) << "the spoken message";

    // Waits for the end of the alert's handling, so the alert command has written its file.
    ASSERT_TRUE(quallis.wait_for_log("RETURNING AND REMOVING STUFF HERE", 10));
    // [d] became the description and [wav] the WAV's path under ./audio, on one line.
    EXPECT_EQ(test::read_file(work / "alert_ran.txt"), "Engine 1 ./audio/" + files[".wav"].filename().string() + "\n");
}

TEST_F(Program, PageReachesPeopleByMail) {
    // A STARTTLS mail server with certificates of its own, which QUALLIS_CA_FILE points the
    // program at.
    test::TestPki pki(work / "pki");
    test::SmtpServer smtp("starttls", pki, work / "mail", "station4@example.org", "mail-pass");
    ::setenv("QUALLIS_CA_FILE", pki.ca.c_str(), 1);
    // Replaces SetUp's config entirely, so none of its other lines apply here.
    test::write_file(work / "config.cfg",
                     "[Section1]\naudio_threshold = 400\ninput_device_index = 0\noutput_device_index = 0\n"
                     "tone_offset = 0.0\nmp3_bitrate = 32k\nemail_server = 127.0.0.1\nemail_port = " +
                         std::to_string(smtp.port()) +
                         "\nemail_security = STARTTLS\nemail_user = station4@example.org\n"
                         "email_pwd = bWFpbC1wYXNz\nemail_from = quallis@example.org\n");  // Base64 of mail-pass
    // Three kinds of recipient: a text mail, an MP3 mail and an AMR mail.
    test::write_file(work / "tones.cfg",
                     "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\nAtonelength = 1\nBtonelength = 3\n"
                     "record_seconds = 3\nmp3_Emails = chief@example.org\namr_Emails = 5551234@vzwpix.com\n"
                     "text_Emails = 5551234@vtext.com\n");
    const auto engine = page("engine", "600 900 1 3 0 'Engine one, structure fire, one hundred Main Street'");
    test::RunningProgram quallis(QUALLIS_BINARY, work.path());
    ASSERT_TRUE(quallis.wait_for_log("detection stream open on device ", 30)) << quallis.log();
    FILE* player = ::popen(("paplay " + engine).c_str(), "r");
    ASSERT_TRUE(smtp.wait_for(1, 30)) << quallis.log();  // the text mail, before recording
    ASSERT_TRUE(quallis.wait_for_log("done writing WAV Engine 1", 30)) << quallis.log();
    const auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(smtp.wait_for(2, 30)) << quallis.log();  // then the MP3 mail
    const double mp3_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - written).count();
    ::pclose(player);
    // The third mail, the AMR one, follows the MP3 mail.
    ASSERT_TRUE(smtp.wait_for(3, 30)) << quallis.log();
    ASSERT_TRUE(quallis.wait_for_log("RETURNING AND REMOVING STUFF HERE", 30)) << quallis.log();
    // Waits until the set is back in detection, the last step of the alert, before reading the
    // mails and the files.
    ASSERT_TRUE(quallis.wait_for_log("Adding Engine 1 back to detection list after 4.0 second delay", 10)) << quallis.log();
    std::cout << "[ figures ] MP3 mail accepted " << mp3_after << " s after the WAV was written; peak memory "
              << quallis.peak_memory_kb() << " kB\n";

    const auto mails = smtp.mails();
    ASSERT_EQ(mails.size(), 3u);
    std::map<std::string, std::string> by_kind;
    for (const auto& m : mails) {
        // Mails are told apart by the type of their attachment: audio/mpeg, audio/amr, or neither
        // for the text mail.
        const std::string kind = m.raw.find("audio/mpeg") != std::string::npos  ? "mp3"
                                 : m.raw.find("audio/amr") != std::string::npos ? "amr"
                                                                                 : "text";
        by_kind[kind] = m.raw;
        // Every mail was sent logged in as the station's user, over TLS, with the subject's time
        // and date format.
        EXPECT_NE(m.json.find("\"auth_user\": \"station4@example.org\""), std::string::npos);
        EXPECT_NE(m.json.find("\"tls\": true"), std::string::npos);
        EXPECT_TRUE(std::regex_search(m.raw, std::regex(R"(Subject: Engine 1 Page Received at \d\d:\d\d:\d\d on \d\d/\d\d/\d\d)")))
            << m.raw.substr(0, 400);
    }
    // Three kinds, one mail each.
    EXPECT_EQ(by_kind.size(), 3u);
    EXPECT_NE(by_kind["mp3"].find("filename=\"Engine_1_"), std::string::npos);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(work / "audio")) left.push_back(e.path().extension());
    std::sort(left.begin(), left.end());
    // Without keep_wav, only the AMR and the MP3 remain.
    EXPECT_EQ(left, (std::vector<std::string>{".amr", ".mp3"})) << "the WAV is gone";
    // The mail account's secret never reaches the log.
    EXPECT_EQ(quallis.log().find("mail-pass"), std::string::npos);
}

// A page reaches the notification service at once as a pre-alert, while it
// records, and then with its audio; the service being slow or gone holds
// back neither the recording nor the mails.
TEST_F(Program, PageGoesToTheServiceWhileItRecords) {
    // The ServiceDouble serves with the mail server's certificates, whose CA file QUALLIS_CA_FILE
    // already names.
    MailServer mail(work.path());
    auto service = std::make_unique<test::ServiceDouble>(mail.pki(), work / "service");
    // Builds an addAlert answer with status 200 whose alert carries the given _id.
    const auto accepted = [](const std::string& id) {
        const nlohmann::json alert = {{"_id", id}, {"textAlert", "Page"}};
        return nlohmann::json{{"status", 200}, {"body", {{"data", {{"addAlert", alert}}}}}};
    };
    auto pre_alert = accepted("pre-42");
    pre_alert["delay"] = 5;  // a slow service
    // addAlert calls are answered in order: first the slow pre-alert, then the audio alert.
    service->script({{"addAlert", {pre_alert, accepted("audio-1")}}});
    // Appends the service's API key, secret key and URL to config.cfg.
    test::write_file(work / "config.cfg", test::read_file(work / "config.cfg") + "zelvor_api_key = KEY-9\n"
                                              "zelvor_secret_key = SharedSecret22Letters0\nzelvor_production_server = " +
                                              service->url() + "\n");
    // zelvor_tone_id ties Tone1 to the service, and mp3_Emails also sends the page by mail.
    test::write_file(work / "tones.cfg",
                     "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\nAtonelength = 1\nBtonelength = 3\n"
                     "record_seconds = 4\nzelvor_tone_id = pg-17\nmp3_Emails = chief@example.org\n");
    const auto engine = page("engine", "600 900 1 3 0 'Engine one, structure fire'");
    test::RunningProgram quallis(QUALLIS_BINARY, work.path());
    ASSERT_TRUE(quallis.wait_for_log("detection stream open on device ", 30)) << quallis.log();
    ASSERT_EQ(shell("paplay " + engine), 0);
    ASSERT_TRUE(quallis.wait_for_log("succesfully sent Zelvor audio alert", 40)) << quallis.log();
    const std::string log = quallis.log();
    // The recording must be logged before the slow pre-alert's success, which shows the recording
    // did not wait for the service.
    const auto recording = log.find("recording audio Engine 1"), answered = log.find("succesfully sent Zelvor prealert");
    ASSERT_NE(recording, std::string::npos) << log;
    ASSERT_NE(answered, std::string::npos) << log;
    EXPECT_LT(recording, answered) << "the recording started while the service was still answering";
    EXPECT_NE(log.find("using prealert_id to send audio"), std::string::npos);

    const auto requests = service->requests();
    // Exactly three requests: the tone sync at start-up, the pre-alert and the audio alert.
    ASSERT_EQ(requests.size(), 3u) << "the tone sync at start-up, the pre-alert, the audio alert: " << log;
    EXPECT_NE(requests[0]["json"]["query"].get<std::string>().find("getMutualPagerGroupsList"), std::string::npos);
    EXPECT_NE(log.find("succesfully updated tone info from Zelvor"), std::string::npos);
    const std::string audio_alert = requests[2]["json"]["query"];
    // The audio alert reuses the _id pre-42 from the pre-alert's answer, and its query begins with
    // that mutation.
    EXPECT_EQ(audio_alert.rfind("mutation { addAlert(_id: \"pre-42\", qlsReceivedDate: \"", 0), 0u) << audio_alert.substr(0, 200);
    std::string mp3;
    for (const auto& e : std::filesystem::directory_iterator(work / "audio"))
        if (e.path().extension() == ".mp3") mp3 = test::read_file(e.path());
    ASSERT_FALSE(mp3.empty());
    // The MP3 on disk, Base64-encoded, is embedded whole in the query.
    EXPECT_NE(audio_alert.find("audio: \"" + base64_encode(mp3) + "\""), std::string::npos) << "the page's MP3";
    // The API key goes in the Authorization header under the QLSApiKey scheme.
    EXPECT_EQ(requests[2]["headers"]["Authorization"], "QLSApiKey KEY-9");
    ASSERT_TRUE(mail.smtp().wait_for(1, 30)) << quallis.log();

    // The service gone: the next page is still recorded and mailed.
    service.reset();
    // With the ServiceDouble destroyed, the set must still return to detection, a second page must
    // still be mailed and the pre-alert error must be logged, while the secret key stays out of
    // the log.
    ASSERT_TRUE(quallis.wait_for_log("Adding Engine 1 back to detection list", 20)) << quallis.log();
    ASSERT_EQ(shell("paplay " + engine), 0);
    EXPECT_TRUE(mail.smtp().wait_for(2, 40)) << quallis.log();
    EXPECT_NE(quallis.log().find("ERROR in Zelvor_prealert"), std::string::npos) << quallis.log();
    EXPECT_EQ(quallis.log().find("SharedSecret22Letters0"), std::string::npos);
}

// Two instances on one radio channel: a primary and a backup capturing the
// same sink, sharing an FTP server for their tracking files and a mail server.
TEST_F(Program, PrimaryAndBackupOnOneChannel) {
    // One FTP account holds both the tracking file and the primary's uploads.
    MailServer mail(work.path());
    test::FtpServer ftp(work / "ftp", "qls", "tracking pw");
    test::TempFolder backup_work;
    const std::string tones =
        "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\nAtonelength = 1\nBtonelength = 3\n"
        "record_seconds = 3\nmp3_Emails = chief@example.org\n";
    // Builds each instance's redundant.cfg: FTP access to track.txt, a delay, a down-alert time of
    // 6, an alias and the admin address. The primary gets delay 0 and the backup 5.
    const auto redundant = [&](long long delay, const std::string& alias) {
        return "[Redundancy]\nfile_access = ftp\ntone_tracking_file = track.txt\nredundant_delay = " +
               std::to_string(delay) + "\nredundant_down_alert_time = 6\nredundant_instance_alias = " + alias +
               "\nftp_server = 127.0.0.1\nftp_port = " + std::to_string(ftp.port()) +
               "\nftp_username = qls\nftp_password = tracking pw\nQLS_tracking_file = qls.txt\n"
               "redundant_admin_email = admin@example.org\n";
    };
    // The primary also uploads its recordings to the same server.
    test::write_file(work / "config.cfg", test::read_file(work / "config.cfg") +
                                              "upload_ftp_server = 127.0.0.1\nupload_ftp_port = " +
                                              std::to_string(ftp.port()) +
                                              "\nupload_ftp_username = qls\nupload_ftp_password = dHUiD8qcjtedfUk=\n");
    test::write_file(work / "tones.cfg", tones);
    test::write_file(work / "redundant.cfg", redundant(0, "Station 4 primary"));
    // The backup's config is copied after the upload lines are added, so both configs hold the
    // same settings.
    std::filesystem::copy_file(work / "config.cfg", backup_work / "config.cfg");
    test::write_file(backup_work / "tones.cfg", tones);
    test::write_file(backup_work / "redundant.cfg", redundant(5, "Station 4 backup"));
    // Both redundant.cfg files are limited to owner read and write before either program starts.
    for (const auto& folder : {work.path(), backup_work.path()})
        std::filesystem::permissions(folder / "redundant.cfg", std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_write);

    // The primary is held by pointer so the test can stop it partway through.
    auto primary = std::make_unique<test::RunningProgram>(QUALLIS_BINARY, work.path());
    ASSERT_TRUE(primary->wait_for_log("detection stream open on device ", 30)) << primary->log();
    test::RunningProgram backup(QUALLIS_BINARY, backup_work.path());
    ASSERT_TRUE(backup.wait_for_log("detection stream open on device ", 30)) << backup.log();
    // The backup cleared the tracking file when it started.
    EXPECT_NE(backup.log().find("successfully cleared track.txt on 127.0.0.1"), std::string::npos) << backup.log();

    // One page: the primary sends it, the backup finds its line and sends nothing.
    ASSERT_EQ(shell("paplay " + page("engine", "600 900 1 3 0")), 0);
    // The primary writes the page into track.txt. The backup, with its delay of 5, later finds
    // that line as a duplicate and must send nothing of its own.
    ASSERT_TRUE(primary->wait_for_log("successfully updated track.txt on 127.0.0.1 with Engine 1 at ", 40)) << primary->log();
    ASSERT_TRUE(backup.wait_for_log("found a duplicate for Engine 1 at ", 40)) << backup.log();
    ASSERT_TRUE(backup.wait_for_log("Adding Engine 1 back to detection list", 20)) << backup.log();
    EXPECT_NE(primary->log().find("I am primary, did not check remote file, attempting to send emails at "),
              std::string::npos);
    EXPECT_EQ(backup.log().find("sending from backup"), std::string::npos) << backup.log();
    // One mail in all, the primary's.
    ASSERT_TRUE(mail.smtp().wait_for(1, 10));
    EXPECT_TRUE(primary->wait_for_log("uploaded to 127.0.0.1", 20)) << primary->log();
    // An MP3 in the FTP home is the primary's upload.
    bool uploaded = false;
    for (const auto& e : std::filesystem::directory_iterator(ftp.home()))
        uploaded |= e.path().extension() == ".mp3";
    EXPECT_TRUE(uploaded) << "the primary's MP3 on the FTP server";

    // The primary stops: the backup reports it down once; back up once it returns.
    primary.reset();
    const auto subjects = [&] {
        std::vector<std::string> out;
        for (const auto& m : mail.smtp().mails()) {
            const auto at = m.raw.find("Subject: ");
            // The subject runs from after "Subject: " (9 characters) to the next carriage return:
            // "Subject: X\r\n" gives "X". Trailing spaces stay, as the expected subjects show.
            out.push_back(m.raw.substr(at + 9, m.raw.find('\r', at) - at - 9));
        }
        return out;
    };
    // The second mail, after the page's mail, reports the primary down.
    ASSERT_TRUE(mail.smtp().wait_for(2, 30)) << backup.log();
    EXPECT_EQ(subjects().at(1), "Station 4 primary Quallis down ");
    std::this_thread::sleep_for(std::chrono::seconds(5));  // two more checks: no second mail
    EXPECT_EQ(mail.smtp().mails().size(), 2u);
    // Restarting the primary in the same folder brings the third mail, which reports it back up.
    test::RunningProgram primary_again(QUALLIS_BINARY, work.path());
    ASSERT_TRUE(mail.smtp().wait_for(3, 30)) << primary_again.log();
    EXPECT_EQ(subjects().at(2), "Station 4 primary Quallis back up ");
    EXPECT_NE(mail.smtp().mails().at(2).raw.find("Quallis instance Station 4 primary is back online."), std::string::npos);
}

// A county's tone file on a web server: a set added there is in force after
// the next tone refresh and its page is found.
TEST_F(Program, RemoteToneFileChangeIsHeardAfterTheNextRefresh) {
    // The web server serves the files in county; remote.cfg points the program at tones.txt there.
    test::WebServer county(work / "county");
    test::write_file(county.folder() / "tones.txt", two_tone_sets);
    test::write_file(work / "remote.cfg", "[Remote]\nURL = " + county.url("tones.txt") + "\n");
    test::write_file(work / "config.cfg", test::read_file(work / "config.cfg") + "update_interval = 0.05\n");  // 3 s
    test::RunningProgram quallis(QUALLIS_BINARY, work.path());
    ASSERT_TRUE(quallis.wait_for_log("detection stream open on device ", 30)) << quallis.log();
    // The remote file was fetched during start-up.
    EXPECT_NE(quallis.log().find("Successfully retrieved remote tone info at "), std::string::npos);

    test::write_file(county.folder() / "tones.txt",
                     two_tone_sets + "[Tone3]\nDescription = Rescue 3\nAtone = 750\nBtone = 1050\nAtonelength = 1\n"
                                     "Btonelength = 3\n");
    // The start-up load was the first; the refresh that finds the change the second.
    for (int i = 0; i < 150 && count(quallis.log(), "no alerts active - updating tone config") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Exactly two, checked after polling up to 15 s: refreshes that find no change during the wait
    // must not log an update.
    ASSERT_EQ(count(quallis.log(), "no alerts active - updating tone config"), 2) << quallis.log();
    // The fetched file replaces tones.cfg.
    EXPECT_NE(test::read_file(work / "tones.cfg").find("Rescue 3"), std::string::npos) << "installed as tones.cfg";
    ASSERT_EQ(shell("paplay " + page("rescue3", "750 1050 1 3 0")), 0);
    EXPECT_TRUE(quallis.wait_for_log("Rescue 3 Tone Set Found", 10)) << quallis.log();
}

// A stuck carrier on the radio: one mail when it has lasted, one when it ends.
TEST_F(Program, StuckSignalIsReportedOnceAndItsEndToo) {
    MailServer mail(work.path());
    // health_stuck_minutes 0.1 is 6 s, so the 9 s carrier below lasts beyond it.
    test::write_file(work / "config.cfg", test::read_file(work / "config.cfg") +
                                              "health_admin_email = admin@example.org\nhealth_stuck_minutes = 0.1\n");
    const std::string carrier = (work / "carrier.wav").string();
    // A 9 s, 440 Hz sine at half volume, mono, 16-bit, at 11025 Hz.
    ASSERT_EQ(shell("sox -n -r 11025 -c 1 -b 16 " + carrier + " synth 9 sine 440 vol 0.5"), 0);
    test::RunningProgram quallis(QUALLIS_BINARY, work.path());
    ASSERT_TRUE(quallis.wait_for_log("detection stream open on device ", 30)) << quallis.log();
    // shell waits for paplay, so all 9 s have been played when it returns.
    ASSERT_EQ(shell("paplay " + carrier), 0);
    // Two mails within 15 s: the stuck report while the carrier plays, and the end report after it
    // stops.
    ASSERT_TRUE(mail.smtp().wait_for(2, 15)) << quallis.log();
    const auto mails = mail.smtp().mails();
    EXPECT_NE(mails[0].raw.find("Subject: Quallis audio: signal stuck for 0.1 minutes"), std::string::npos)
        << mails[0].raw.substr(0, 500);
    EXPECT_NE(mails[1].raw.find("Subject: Quallis audio: back to normal, signal no longer stuck"), std::string::npos)
        << mails[1].raw.substr(0, 500);
    EXPECT_NE(mails[0].json.find("admin@example.org"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // A further 2 s bring no third mail.
    EXPECT_EQ(mail.smtp().mails().size(), 2u) << "no repeats";
}

// Runs PortAudioSystem and DetectionStream inside the test process against the private server's
// pulse device, without starting the program.
class Capture : public ::testing::Test {
protected:
    // Finds the index of the device named pulse; with several, the last is kept, and none fails
    // the test.
    void SetUp() override {
        const auto devices = audio.devices();
        for (int i = 0; i < int(devices.size()); ++i)
            if (devices[size_t(i)].name == "pulse") pulse = i;
        ASSERT_GE(pulse, 0) << "no pulse device";
    }
    // Closes the stream, waits for any playback to end, then shuts the audio system down, in that
    // order.
    void TearDown() override {
        stream.close();
        if (player) ::pclose(player);
        audio.shutdown();
    }
    // A WAV of `seconds`: a 1000 Hz tone on the given channels of a stereo file.
    std::string make_tone(const std::string& name, bool left, bool right, double seconds = 2.5) {
        // Makes a mono tone and a mono silence of the same length (trimmed from the null input),
        // then merges them with -M into a stereo file whose left and right each take the tone or
        // the silence.
        const auto tone = (files / (name + "-tone.wav")).string(), quiet = (files / (name + "-quiet.wav")).string();
        const auto out = (files / (name + ".wav")).string();
        const std::string secs = std::to_string(seconds);
        EXPECT_EQ(shell("sox -n -r 44100 -c 1 -b 16 " + tone + " synth " + secs + " sine 1000 vol 0.5 && "
                        "sox -n -r 44100 -c 1 -b 16 " + quiet + " trim 0 " + secs + " && "
                        "sox -M " + (left ? tone : quiet) + " " + (right ? tone : quiet) + " " + out),
                  0);
        return out;
    }
    // Starts playback without waiting; a later pclose, in TearDown or in the test, waits for it.
    void play(const std::string& wav) { player = ::popen(("paplay " + wav).c_str(), "r"); }

    test::TempFolder files;
    SystemClock clock;
    std::ostringstream console;
    Logger log{console};
    PortAudioSystem audio;
    DetectionStream stream{audio, clock, log};
    int pulse = -1;
    FILE* player = nullptr;
};

TEST_F(Capture, WindowLevelFollowsATonePlayedIntoTheSink) {
    const auto wav = make_tone("mono", true, true);
    // One channel; each 0.2 s window comes back as 2048 samples.
    stream.open(pulse, "mono");
    long long silence = 0;
    // 1 s of windows before playing must stay under 300.
    for (int i = 0; i < 5; ++i) {
        const auto w = stream.record(0.2, "mono");
        ASSERT_EQ(w.size(), 2048u);
        silence = std::max(silence, level(w));
    }
    EXPECT_LT(silence, 300);

    play(wav);
    long long loud = 0;
    int windows = 0;
    // Up to 60 windows (12 s), until one window's peak passes 8000.
    for (; windows < 60 && loud < 8000; ++windows) loud = std::max(loud, level(stream.record(0.2, "mono")));
    EXPECT_GT(loud, 8000) << "tone not heard in " << windows << " windows";
    // A sine at vol 0.5 peaks near half of 32767, so the peak must lie between 8000 and 20000.
    EXPECT_LT(loud, 20000) << "level of a half-scale tone";

    // Starts at 1 << 20, above any 16-bit peak, so the loop runs until a window drops under 300 or
    // 60 windows pass.
    long long after = 1 << 20;
    for (int i = 0; i < 60 && after >= 300; ++i) after = level(stream.record(0.2, "mono"));
    EXPECT_LT(after, 300) << "level falls back after the tone";
    // The stream logged nothing to the console.
    EXPECT_EQ(console.str(), "");
}

TEST_F(Capture, LeftAndRightSelectTheirChannel) {
    for (const bool tone_left : {true, false}) {
        SCOPED_TRACE(tone_left ? "tone on the left" : "tone on the right");
        const auto wav = make_tone(tone_left ? "left" : "right", tone_left, !tone_left);
        if (player) ::pclose(player);  // waits until the previous sound has played
        player = nullptr;
        stream.open(pulse, "left");  // two channels; each window picks one
        // Reads left and right pairs, up to 30, until both sides are quiet together, so the
        // earlier sound has died away before playing.
        for (int i = 0; i < 30 && level(stream.record(0.2, "left")) + level(stream.record(0.2, "right")) >= 300; ++i) {
        }
        play(wav);
        long long with_tone = 0, without = 0;
        for (int i = 0; i < 60 && with_tone < 8000; ++i) {
            // Each pass reads one window per side: the side with the tone must pass 8000 and the
            // other stay under 300.
            const auto l = stream.record(0.2, "left"), r = stream.record(0.2, "right");
            ASSERT_EQ(l.size(), 2048u);
            ASSERT_EQ(r.size(), 2048u);
            with_tone = std::max(with_tone, level(tone_left ? l : r));
            without = std::max(without, level(tone_left ? r : l));
        }
        EXPECT_GT(with_tone, 8000);
        EXPECT_LT(without, 300);
        // Closed so the next pass opens the stream anew.
        stream.close();
    }
}

}  // namespace
}  // namespace quallis
