// quallis-scan over generated recordings, and its answers to bad input.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "support/temp_folder.h"

namespace quallis {
namespace {

// One run of quallis-scan: status is its exit code, or -1 when it did not exit normally, and out
// and err are its standard output and standard error.
struct ScanRun {
    int status;
    std::string out, err;
};

ScanRun run(const std::string& args, const std::filesystem::path& dir) {
    const auto err = dir / "stderr.txt";
    // The shell changes into dir first, so relative names such as tones.cfg and config.cfg resolve
    // there. Standard error goes to a file that is read after pclose, while standard output comes
    // through the pipe.
    const std::string command = "cd " + dir.string() + " && " + QUALLIS_SCAN + " " + args + " 2>" + err.string();
    ScanRun r{};
    FILE* p = ::popen(command.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int raw = ::pclose(p);
    // pclose gives a wait status like waitpid does, and it is decoded the same way.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.err = test::read_file(err);
    return r;
}

std::vector<std::string> descriptions(const std::string& lines) {
    std::vector<std::string> out;
    std::istringstream in(lines);
    // Drops everything up to the first space, which is the leading time, so "12.5 Engine 1" gives
    // "Engine 1"; a line with no space is kept whole, because npos + 1 wraps to 0.
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(' ') + 1));
    return out;
}

TEST(Scan, FindsExactlyThePagesPutIn) {
    test::TempFolder dir;
    ASSERT_EQ(std::system(("/usr/bin/python3 " + std::string(QUALLIS_SOURCE) + "/bench/make_recording.py " +
                           dir.path().string() + " 9 3 >/dev/null").c_str()),
              0);
    const ScanRun r = run("recording.wav --tones tones.cfg --threshold 500", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string put_in = test::read_file(dir / "pages.txt");
    ASSERT_FALSE(put_in.empty());
    // The same pages must appear in the same order, compared without their times.
    EXPECT_EQ(descriptions(r.out), descriptions(put_in));
    // Each is found 15 windows after its B tone starts.
    std::istringstream found(r.out), expected(put_in);
    // Reads the leading time of each line from both streams and skips the rest of the line; the
    // loop ends with the shorter stream. The offset is 15 × 2048 / 11025 ≈ 2.79 s, with 0.2 s
    // allowed either way.
    for (double f, e; found >> f && expected >> e;) {
        EXPECT_NEAR(f, e + 15 * 2048.0 / 11025, 0.2);
        std::string rest;
        std::getline(found, rest);
        std::getline(expected, rest);
    }
}

TEST(Scan, ReadsOtherFormatsAndSettingsFromConfig) {
    test::TempFolder dir;
    const std::string support = QUALLIS_E2E_SUPPORT;
    // a.wav gets the numbers of Tone1 below (600, 900, 1, 3) and b.wav gets Siren's 1300; sox
    // joins them into one FLAC file at 44100 Hz with two channels.
    ASSERT_EQ(std::system(("cd " + dir.path().string() + " && " + support + "/make-page.sh a.wav 600 900 1 3 0 >/dev/null 2>&1 && " +
                           support + "/make-page.sh b.wav 1300 0 5 >/dev/null 2>&1 && sox a.wav b.wav -r 44100 -c 2 page.flac")
                              .c_str()),
              0);
    test::write_file(dir / "tones.cfg",
                     "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\nAtonelength = 1\nBtonelength = 3\n"
                     "[Longtone1]\nDescription = Siren\nLongtone = 1300\nLongtonelength = 4\n");
    // No --tones option is given, so the tones.cfg in the working folder is the one found.
    ScanRun r = run("page.flac --trace", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(descriptions(r.out), (std::vector<std::string>{"Engine 1", "Siren"}));
    EXPECT_NE(r.err.find("\n25 "), std::string::npos) << "one trace line per window";

    // A threshold from config.cfg above every level: nothing found.
    test::write_file(dir / "config.cfg", "[Section1]\naudio_threshold = 32768\ntone_offset = 0.0\n");
    EXPECT_EQ(run("page.flac", dir.path()).out, "");
    // The command-line value wins over the 32768 from config.cfg.
    EXPECT_EQ(descriptions(run("page.flac --threshold 500", dir.path()).out).size(), 2u) << "an option overrides it";
    // A tone offset that moves every estimate 5 % up: the tones no longer agree.
    EXPECT_EQ(run("page.flac --threshold 500 --tone-offset 0.05", dir.path()).out, "");
}

// A WAV file of the detector's own form is read in place, its samples found by
// walking the chunks; other forms at 11025 Hz go through libsndfile. Every
// form of the same recording gives the same detections at the same times.
TEST(Scan, EveryFormOfARecordingGivesTheSameDetections) {
    test::TempFolder dir;
    const std::string support = QUALLIS_E2E_SUPPORT;
    // plain.wav is the two pages joined; sox then makes FLAC, 24-bit integer, 32-bit float and
    // 64-bit float copies of it, and ffmpeg makes a 64 kb/s MP3.
    ASSERT_EQ(std::system(("cd " + dir.path().string() + " && " + support + "/make-page.sh a.wav 600 900 1 3 0 >/dev/null 2>&1 && " +
                           support + "/make-page.sh b.wav 1300 0 5 >/dev/null 2>&1 && sox a.wav b.wav plain.wav && " +
                           "sox plain.wav page.flac && sox plain.wav -e signed -b 24 page24.wav && "
                           "sox plain.wav -e floating-point -b 32 float.wav && sox plain.wav -e floating-point -b 64 "
                           "double.wav && ffmpeg -v error -i plain.wav -b:a 64k page.mp3")
                              .c_str()),
              0);
    // The same samples behind an odd-length chunk (with its pad byte), and
    // with the header claiming more samples than the file holds.
    ASSERT_EQ(std::system(("cd " + dir.path().string() + " && /usr/bin/python3 -c '\n"
                           "import struct\n"
                           "d = open(\"plain.wav\", \"rb\").read()\n"
                           "i = d.index(b\"data\")\n"
                           "fmt, samples = d[12:i], d[i + 8:]\n"
                           "extra = b\"LIST\" + struct.pack(\"<I\", 5) + b\"INFOx\" + b\"\\0\"\n"
                           "body = b\"WAVE\" + extra + fmt + b\"data\" + struct.pack(\"<I\", len(samples)) + samples\n"
                           "open(\"chunks.wav\", \"wb\").write(b\"RIFF\" + struct.pack(\"<I\", len(body)) + body)\n"
                           "open(\"cut.wav\", \"wb\").write(d[: len(d) - 11025])\n"
                           "'")
                              .c_str()),
              0);
    test::write_file(dir / "tones.cfg",
                     "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\nAtonelength = 1\nBtonelength = 3\n"
                     "[Longtone1]\nDescription = Siren\nLongtone = 1300\nLongtonelength = 4\n");
    const ScanRun plain = run("plain.wav --threshold 500 --trace", dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(descriptions(plain.out), (std::vector<std::string>{"Engine 1", "Siren"}));
    // The trace writes one line per window to standard error, so this counts the windows of the
    // plain file.
    const auto windows = std::count(plain.err.begin(), plain.err.end(), '\n');
    // MP3 is lossy and delays the samples: the same pages, found a little later.
    const ScanRun mp3 = run("page.mp3 --threshold 500", dir.path());
    EXPECT_EQ(mp3.status, 0) << mp3.err;
    // For MP3 only the descriptions are compared, since its times come later.
    EXPECT_EQ(descriptions(mp3.out), (std::vector<std::string>{"Engine 1", "Siren"})) << mp3.out;
    for (const char* form : {"chunks.wav", "page.flac", "page24.wav", "cut.wav", "float.wav", "double.wav"}) {
        const ScanRun r = run(std::string(form) + " --threshold 500 --trace", dir.path());
        EXPECT_EQ(r.status, 0) << form << ": " << r.err;
        // The detections, with their times, must be identical to the plain file's.
        EXPECT_EQ(r.out, plain.out) << form;
        // Every window's estimate and level too; the cut file has 2 or 3 windows fewer.
        if (std::string(form) == "cut.wav") {
            EXPECT_GE(std::count(r.err.begin(), r.err.end(), '\n'), windows - 3);
            // plain.err must start with the cut file's whole trace, so every window the cut file
            // does hold matches the plain one exactly.
            EXPECT_EQ(plain.err.rfind(r.err, 0), 0u) << form;
        } else {
            EXPECT_EQ(r.err, plain.err) << form;
        }
    }
}

// --unknown lists the pages no tone set matched beside the detections: an
// unknown pair and long tone, one still sounding when the recording ends;
// nothing for the known pages, the spoken messages or the noise between.
TEST(Scan, UnknownPagesAreListedBesideTheDetections) {
    test::TempFolder dir;
    const std::string support = QUALLIS_E2E_SUPPORT;
    // day.wav joins, in this order, a known page, 3 s of white noise, an unknown 750/1050 pair
    // with a spoken message, an unknown 1500 Hz tone, the Siren at 1300 Hz, and a 1700 Hz sine of
    // 4.6 s that runs to the end.
    ASSERT_EQ(std::system(("cd " + dir.path().string() + " && " + support + "/make-page.sh known.wav 600 900 1 3 0 >/dev/null 2>&1 && " +
                           support + "/make-page.sh pair.wav 750 1050 1 3 0.4 'Rescue three, lift assist' >/dev/null 2>&1 && " +
                           support + "/make-page.sh long.wav 1500 0 5 >/dev/null 2>&1 && " +
                           support + "/make-page.sh siren.wav 1300 0 5 >/dev/null 2>&1 && " +
                           "sox -n -r 11025 -c 1 -b 16 noise.wav synth 3 whitenoise vol 0.3 && " +
                           "sox -n -r 11025 -c 1 -b 16 end.wav synth 4.6 sine 1700 vol 0.5 && " +
                           "sox known.wav noise.wav pair.wav long.wav siren.wav end.wav day.wav")
                              .c_str()),
              0);
    test::write_file(dir / "tones.cfg",
                     "[Tone1]\nDescription = Engine 1\nAtone = 600\nBtone = 900\nAtonelength = 1\nBtonelength = 3\n"
                     "[Longtone1]\nDescription = Siren\nLongtone = 1300\nLongtonelength = 4\n");
    const ScanRun plain = run("day.wav --threshold 500", dir.path());
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(descriptions(plain.out), (std::vector<std::string>{"Engine 1", "Siren"})) << "only detections without --unknown";

    const ScanRun r = run("day.wav --threshold 500 --unknown", dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = descriptions(r.out);
    // Five lines in time order: Engine 1, the pair, the 1500 Hz tone, Siren, and the 1700 Hz tone
    // still sounding at the end; the noise and the spoken message add none.
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "Engine 1");
    // The ranges bracket what was put in: A from 740.0 to 759.9 Hz for 750, and B from 1040.0 to
    // 1059.9 Hz for 1050, with lengths of 0.x or 1.x s and 2.x or 3.x s.
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(unknown page heard: A 7[45]\d\.\d Hz [01]\.\d s, B 10[45]\d\.\d Hz [23]\.\d s)")))
        << lines[1];
    // This takes 1400.0 to 1599.9 Hz for the 1500 Hz tone; lines[4] below likewise takes 1600.0 to
    // 1799.9 Hz for 1700.
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(unknown page heard: long tone 1[45]\d\d\.\d Hz [45]\.\d s)"))) << lines[2];
    EXPECT_EQ(lines[3], "Siren");
    EXPECT_TRUE(std::regex_match(lines[4], std::regex(R"(unknown page heard: long tone 1[67]\d\d\.\d Hz [45]\.\d s)"))) << lines[4];
    // Each line at the end of the window that completed it, in time order.
    std::istringstream times(r.out);
    double previous = 0;
    for (std::string line; std::getline(times, line);) {
        // stod reads the leading time and ignores the rest of the line; previous starts at 0, so
        // no time may be negative either.
        const double t = std::stod(line);
        EXPECT_GE(t, previous) << line;
        previous = t;
    }
}

TEST(Scan, BadInputGetsOneLineAndStatusTwo) {
    test::TempFolder dir;
    // The tones.cfg here is valid, so the missing.wav and text.wav cases fail on the recording,
    // not on the tones.
    test::write_file(dir / "tones.cfg", "[Tone1]\nDescription = d\nAtone = 600\nBtone = 900\n");
    test::write_file(dir / "bad-tones.cfg", "[Tone1]\nDescription = d\n");
    // The file is named .wav but holds text, so the name alone does not make it audio.
    test::write_file(dir / "text.wav", "not audio at all");
    const std::pair<const char*, const char*> cases[] = {
        {"", "usage: quallis-scan RECORDING"},
        {"missing.wav", "missing.wav"},
        {"text.wav", "text.wav"},
        {"text.wav --tones nope.cfg", "nope.cfg: no such file"},
        {"text.wav --tones bad-tones.cfg", "Atone is missing"},
        {"text.wav --threshold loud", "--threshold takes a number"},
        {"text.wav --bogus", "unknown option --bogus"},
    };
    for (const auto& [args, reason] : cases) {
        const ScanRun r = run(args, dir.path());
        EXPECT_EQ(r.status, 2) << args;
        // rfind with position 0 looks only at the start, so this tests that the message begins
        // with "quallis-scan: ".
        EXPECT_EQ(r.err.rfind("quallis-scan: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace quallis
