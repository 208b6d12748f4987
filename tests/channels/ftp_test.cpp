// uploadFTP and the FTP connection under it against a real FTP server on loopback.
#include "channels/ftp_upload.h"

#include <gtest/gtest.h>

#include "channels/ftp.h"
#include "support/ftp_server.h"
#include "support/program_fixture.h"
#include "support/smtp_server.h"
#include "support/temp_folder.h"

namespace quallis {
namespace {

using test::read_file;
using test::write_file;

// The password holds ':', '@' and '/'; the uploads succeed with it, and the tests search the
// console and result texts for it to check that it never shows up there.
const std::string user = "station4", password = "ftp pass:@/";

class FtpUpload : public test::ProgramFixture {
protected:
    // Each name in files is written under dir with a NUL byte and a 0xff byte appended, so the
    // byte-for-byte comparisons below would catch a transfer that translates line ends or stops at
    // a zero byte; the port setting sends every uploadFTP call in these tests to this fixture's
    // server.
    FtpUpload() {
        std::filesystem::create_directories(dir / "audio");
        for (const auto& name : files) write_file(dir / name, "mp3 of " + name + std::string("\0\xff", 2));
        ctx.settings.upload_ftp_port = server.port();
    }
    // Wrapping both the log and the line in newlines matches only a whole log line, so
    // logged("returning") is not satisfied by a longer line that merely contains the word.
    bool logged(const std::string& line) const { return ("\n" + console.str()).find("\n" + line + "\n") != std::string::npos; }

    test::FtpServer server{dir / "ftp-home", user, password};
    const std::vector<std::string> files{"./audio/Engine_1_2026_12_15_10_20_30.mp3",
                                         "./audio/Medic_2_2026_12_15_10_20_31.mp3"};
};

// The remote name is the remote path followed by the file's own name.
TEST_F(FtpUpload, RemoteNamesFollowTheRemotePath) {
    std::filesystem::create_directories(server.home() / "uploads");
    // The remote path is put in front of the file name as it stands, with no separator added:
    // "uploads" gives a file in the home folder named "uploadsEngine_...", while only "uploads/"
    // puts the file inside the uploads folder.
    const std::pair<std::string, std::string> cases[] = {
        {"uploads", "uploadsEngine_1_2026_12_15_10_20_30.mp3"},
        {"uploads/", "uploads/Engine_1_2026_12_15_10_20_30.mp3"},
        {"", "Engine_1_2026_12_15_10_20_30.mp3"},
    };
    // Both files are uploaded once per case, but only files[0] is compared for each case.
    for (const auto& [remote, stored] : cases) {
        const UploadResult r = uploadFTP(ctx, "127.0.0.1", user, password, files, remote);
        EXPECT_EQ(r.status, 1) << remote << ": " << r.text;
        EXPECT_EQ(r.text, "audio file(s) uploaded to 127.0.0.1");
        EXPECT_EQ(read_file(server.home() / stored), read_file(dir / files[0])) << "byte for byte, under " << stored;
    }
    // Only the "" case stores the second file directly in the home folder, so this checks that the
    // second file of that call went up too.
    EXPECT_TRUE(std::filesystem::exists(server.home() / "Medic_2_2026_12_15_10_20_31.mp3"));
    EXPECT_TRUE(logged(files[0] + " uploaded to 127.0.0.1"));
    EXPECT_TRUE(logged("returning"));
    EXPECT_EQ(console.str().find(password), std::string::npos);
}

TEST_F(FtpUpload, StopsAtTheFirstFailure) {
    // The middle path is never written by the fixture, so the second upload fails after the first
    // file is already stored and before the third is tried.
    const std::vector<std::string> three{files[0], "./audio/Gone_2026_12_15_10_20_32.mp3", files[1]};
    const UploadResult r = uploadFTP(ctx, "127.0.0.1", user, password, three, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.text.find("Gone_2026_12_15_10_20_32.mp3"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("\n While trying to upload to 127.0.0.1"), std::string::npos) << r.text;
    EXPECT_TRUE(std::filesystem::exists(server.home() / "Engine_1_2026_12_15_10_20_30.mp3")) << "the first stays";
    EXPECT_FALSE(std::filesystem::exists(server.home() / "Medic_2_2026_12_15_10_20_31.mp3")) << "the third is not tried";
    EXPECT_NE(console.str().find("ERROR in uploadFTP > uploading ./audio/Gone"), std::string::npos) << console.str();
    // The successful run in the first test logs "returning"; a run that stops at a failure must
    // not.
    EXPECT_FALSE(logged("returning"));
}

TEST_F(FtpUpload, RefusedLoginAndSilentServer) {
    // This server is built with a fourth argument of true, and the result is expected to say
    // "login refused".
    test::FtpServer refusing(dir / "refusing-home", user, password, true);
    ctx.settings.upload_ftp_port = refusing.port();
    UploadResult r = uploadFTP(ctx, "127.0.0.1", user, password, files, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.text.find("login refused"), std::string::npos) << r.text;
    EXPECT_EQ(console.str().find(password), std::string::npos) << "the password stays out of the log";
    EXPECT_EQ(r.text.find(password), std::string::npos);

    // Accepts the connection and never says a word: given up after about 10 s.
    const int silent_port = test::free_port();
    const test::PortListener silent(silent_port);
    ASSERT_TRUE(silent.ok);
    ctx.settings.upload_ftp_port = silent_port;
    const auto start = std::chrono::steady_clock::now();
    r = uploadFTP(ctx, "127.0.0.1", user, password, files, "");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0);
    // The bounds bracket the roughly 10 s limit: more than 9 s shows the call waited for the
    // silent peer, and less than 15 s shows it did not wait on indefinitely.
    EXPECT_GT(took, 9);
    EXPECT_LT(took, 15);
}

// A server that answers every reply in time but sends its data at a trickle,
// fast enough never to look stalled, is given up at the operation's time limit.
TEST_F(FtpUpload, ATricklingServerIsGivenUpAtTheTimeLimit) {
    // At 200 bytes a second the 20000-byte file takes 20000 / 200 = 100 s, far longer than the
    // limit under test.
    test::FtpServer slow(dir / "slow-home", user, password, false, 200);
    write_file(slow.home() / "tracking.txt", std::string(20000, 'x'));  // 100 s at that rate
    // The connection is opened directly, without uploadFTP, so the error's step can be inspected;
    // retrieve must throw an FtpError at the transfer step in under 10 s.
    FtpConnection ftp({"127.0.0.1", slow.port(), user, password}, 3);
    const auto start = std::chrono::steady_clock::now();
    try {
        ftp.retrieve("tracking.txt");
        ADD_FAILURE() << "a trickle of 100 s was read whole";
    } catch (const FtpError& e) {
        EXPECT_EQ(e.step, FtpStep::transfer) << e.what();
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 10);
}

}  // namespace
}  // namespace quallis
