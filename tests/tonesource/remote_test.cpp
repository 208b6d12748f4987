// The remote tone source against real HTTP and HTTPS servers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "detect/tone_loader.h"
#include "support/program_fixture.h"
#include "support/smtp_server.h"
#include "support/temp_folder.h"
#include "support/web_server.h"
#include "tonesource/des_cipher.h"

namespace quallis {
namespace {

using test::read_file;
using test::write_file;

// The two files differ in their descriptions, and only the remote one has a hook command and a
// long tone, so each check can tell which file was loaded.
const std::string local_tones = "[Tone1]\ndescription = Local Engine\natone = 600\nbtone = 900\n\n";
const std::string remote_tones =
    "[Tone1]\ndescription = County Engine\natone = 650\nbtone = 950\nalert_command = siren-on [d]\n\n"
    "[Longtone1]\ndescription = County Siren\nlongtone = 1300\n\n";

class RemoteSource : public test::ProgramFixture {
protected:
    // The body runs after every member is built, so the certificates and both servers' folders
    // already exist here.
    RemoteSource() {
        ::setenv("QUALLIS_CA_FILE", pki.ca.c_str(), 1);
        write_file(dir / "tones.cfg", local_tones);
        write_file(http.folder() / "tones.txt", remote_tones);
        write_file(https.folder() / "tones.txt", remote_tones);
    }
    // Replaces remote.cfg whole, under a [Remote] section header.
    void remote(const std::string& keys) { write_file(dir / "remote.cfg", "[Remote]\n" + keys); }
    std::vector<std::string> descriptions() const {
        std::vector<std::string> out;
        for (const auto& s : ctx.tones.table->sets) out.push_back(s.description);
        return out;
    }
    // The leading "\n" lets the first console line match too; logged needs the whole line and
    // logged_start only its beginning, so "x" is logged in "x\n" but not in "xy\n".
    bool logged(const std::string& line) const { return ("\n" + console.str()).find("\n" + line + "\n") != std::string::npos; }
    bool logged_start(const std::string& start) const { return ("\n" + console.str()).find("\n" + start) != std::string::npos; }
    // A fresh load, as if the file had not been seen before.
    void load() {
        // Clearing toneconfig_prev makes readtones treat the file as unseen, and clearing console
        // leaves only this load's lines for the log checks.
        ctx.toneconfig_prev.clear();
        console.str("");
        readtones(ctx);
    }

    // Declared before the servers, so the certificates exist when https starts with them; all
    // three live under the fixture's dir.
    test::TestPki pki{dir / "pki"};
    test::WebServer http{dir / "http"};
    test::WebServer https{dir / "https", &pki};
    const std::vector<std::string> local{"Local Engine"}, county{"County Engine", "County Siren"};
};

TEST_F(RemoteSource, InstalledAsTonesCfgHooksOnlyOverHttps) {
    load();
    EXPECT_EQ(descriptions(), local) << "no remote.cfg";
    EXPECT_TRUE(logged_start("Successfully retrieved local tone info at "));

    remote("URL = " + https.url("tones.txt") + "\n");
    load();
    EXPECT_EQ(descriptions(), county) << console.str();
    EXPECT_TRUE(logged_start("Successfully retrieved remote tone info at "));
    EXPECT_EQ(read_file(dir / "tones.cfg"), remote_tones) << "the download, byte for byte";
    EXPECT_EQ(ctx.tones.table->sets[0].alert_command, "siren-on [d]") << "kept over verified HTTPS";
    // After a good install the temp folder is gone, whereas the rejected download in a later test
    // leaves it behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "temp"));

    // Over plain HTTP the commands go, with one line naming the sets.
    remote("url = " + http.url("tones.txt") + "\n");
    // remote() just above spelled the key as lower-case url, and it is still read.
    load();
    EXPECT_EQ(descriptions(), county);
    // The hook command is cleared both in memory and in the installed file.
    EXPECT_EQ(ctx.tones.table->sets[0].alert_command, "");
    EXPECT_EQ(read_file(dir / "tones.cfg").find("alert_command"), std::string::npos);
    EXPECT_TRUE(logged("hook commands dropped from the tone file fetched over plain HTTP (Tone1): only a verified "
                       "HTTPS source may set them"));
}

TEST_F(RemoteSource, EncipheredWithTheRightKeyOnly) {
    // with_fill brings the text to whole 8-byte blocks before it is enciphered with the
    // 8-character key.
    write_file(https.folder() / "tones.enc", des_ecb_encipher(with_fill(remote_tones), "C0unty!8"));
    remote("URL = " + https.url("tones.enc") + "\nkey = C0unty!8\n");
    load();
    EXPECT_EQ(descriptions(), county) << console.str();
    EXPECT_EQ(read_file(dir / "tones.cfg"), with_fill(remote_tones)) << "plain, with its fill line";
    EXPECT_EQ(console.str().find("C0unty!8"), std::string::npos) << "the key is never logged";

    // The successful load replaced tones.cfg, so the local copy is put back and each case can show
    // it was left untouched.
    write_file(dir / "tones.cfg", local_tones);
    // "C0unty!0" differs from the right key only in its last character, 0 (0x30) against 8 (0x38),
    // a bit above the parity bit, so it is a wrong key; "C0unty!" has seven characters.
    const std::pair<std::string, std::string> cases[] = {
        {"C0unty!0", "remote tone file not used (cannot decipher: check the key); reading the local tones.cfg"},
        {"C0unty!", "remote tone file not used (the key is not 8 characters); reading the local tones.cfg"},
    };
    for (const auto& [key, line] : cases) {
        remote("URL = " + https.url("tones.enc") + "\nkey = " + key + "\n");
        load();
        EXPECT_EQ(descriptions(), local) << key;
        EXPECT_TRUE(logged(line)) << console.str();
        EXPECT_EQ(read_file(dir / "tones.cfg"), local_tones);
        EXPECT_EQ(console.str().find("County"), std::string::npos) << "nothing of the content in the log";
    }
}

// Whatever goes wrong with the source, the local file serves, and the log says why.
TEST_F(RemoteSource, UnusableSourcesFallBackToTheLocalFile) {
    // Nothing listens on closed_port, so a connection there is refused at once; silent_port is
    // held by a PortListener whose backlog takes the connection but never answers, which ends in
    // the time-out.
    const int closed_port = test::free_port();
    const int silent_port = test::free_port();
    const test::PortListener silent(silent_port);
    const std::pair<std::string, std::string> cases[] = {
        {"URL = http://127.0.0.1:" + std::to_string(closed_port) + "/tones.txt\n", "(unreachable: "},
        {"URL = " + http.url("missing.txt") + "\n", "(the server answered with status 404)"},
        {"URL = " + http.url("tones%20x.txt") + "\n", "(remote.cfg has no readable URL)"},
        {"Proxy = x\n", "(remote.cfg has no readable URL)"},
        {"URL = http://127.0.0.1:" + std::to_string(silent_port) + "/tones.txt\n", "(time-out: "},
    };
    for (const auto& [keys, reason] : cases) {
        remote(keys);
        const auto start = std::chrono::steady_clock::now();
        load();
        // Every failure, the time-out included, must end within 7 s.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(7)) << keys;
        EXPECT_EQ(descriptions(), local) << keys;
        EXPECT_TRUE(logged_start("remote tone file not used " + reason)) << keys << console.str();
        EXPECT_TRUE(logged_start("Successfully retrieved local tone info at ")) << keys;
    }
}

TEST_F(RemoteSource, ADownloadThatIsNoToneFileIsNotInstalled) {
    load();
    ASSERT_EQ(descriptions(), local);
    // A repeated section: warned about (two blanks after the dash), nothing loaded.
    write_file(http.folder() / "twice.txt", "[Tone2]\ndescription = A\natone = 1\nbtone = 2\n[Tone2]\ndescription = B\n");
    remote("URL = " + http.url("twice.txt") + "\n");
    load();
    EXPECT_TRUE(logged("tones.cfg warning -  [Tone2] found more than once in tones.cfg.  Please fix tones.cfg file"));
    EXPECT_EQ(read_file(dir / "tones.cfg"), local_tones);
    EXPECT_TRUE(std::filesystem::exists(dir / "temp"));
    EXPECT_FALSE(logged_start("Successfully retrieved local tone info at ")) << "the local file is not read";
    EXPECT_EQ(descriptions(), local) << "the tone sets in force stay";

    // An empty answer: not installed, the monitor keeps listening.
    write_file(http.folder() / "empty.txt", "");
    remote("URL = " + http.url("empty.txt") + "\n");
    load();
    EXPECT_TRUE(logged("the remote tone file holds no tone sets: not installed, the tone sets in force stay"));
    EXPECT_EQ(read_file(dir / "tones.cfg"), local_tones);
    EXPECT_EQ(descriptions(), local);
}

// The proxy carries plain HTTP only; HTTPS goes straight to its server.
TEST_F(RemoteSource, ProxyForPlainHttpOnly) {
    // A plain WebServer acts as the proxy: the request for the full URL reaches it, and it answers
    // with proxy/tones.txt. county.invalid is a reserved name that never resolves, so the load can
    // only succeed through the proxy.
    test::WebServer proxy(dir / "proxy");
    write_file(proxy.folder() / "tones.txt", "[Tone1]\ndescription = Via Proxy\natone = 700\nbtone = 1000\n");
    remote("URL = http://county.invalid/tones.txt\nProxy = 127.0.0.1:" + std::to_string(proxy.port()) + "\n");
    load();
    EXPECT_EQ(descriptions(), std::vector<std::string>{"Via Proxy"}) << console.str();
    EXPECT_NE(proxy.requests().find("GET http://county.invalid/tones.txt"), std::string::npos);

    remote("URL = " + https.url("tones.txt") + "\nProxy = 127.0.0.1:" + std::to_string(proxy.port()) + "\n");
    // A snapshot taken before the HTTPS load; an unchanged request log afterwards shows the proxy
    // saw nothing.
    const std::string asked = proxy.requests();
    load();
    EXPECT_EQ(descriptions(), county);
    EXPECT_EQ(proxy.requests(), asked) << "HTTPS did not pass the proxy";
}

}  // namespace
}  // namespace quallis
