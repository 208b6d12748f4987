/*
 * Tests the exchange of settings and tone sets between the UI pages and the files in the working
 * folder. Settings go out as JSON with the password masked, and they come back checked and
 * converted before config.cfg is rewritten. Any bad value throws Failure and leaves both the file
 * and ctx.settings as they were. Tone sets go out and come in as JSON, written plain or enciphered
 * with an eight-character key, and only a save onto tones.cfg reloads the live tone table. The
 * fixture, built on ProgramFixture, seeds ctx from a config file and two device lists.
 */
#include "ui/exchange.h"

#include <gtest/gtest.h>

#include "detect/tone_loader.h"
#include "support/program_fixture.h"
#include "support/temp_folder.h"

namespace quallis {
namespace {

using json = nlohmann::json;
using test::read_file;
using test::write_file;

// The file as the program itself writes it: "%%" is the file's escaped form of a percent sign and
// email_pwd is stored encoded. keep_wav = 1 and audio_threshold = 500 are checked later to survive
// a page that sends other values.
const std::string config =
    "[Section1]\n"
    "audio_threshold = 500\ninput_device_index = 1\noutput_device_index = 1\ntone_offset = 0.0\nmp3_bitrate = 32k\n"
    "email_user = bob@x.org\nemail_pwd = c2VjcmV0LXB3\nkeep_wav = 1\nupload_ftp_remote_path = /up/50%%\n";

// The 26 keys as a page sends them back.
json page_settings() {
    // Values come in mixed types, numbers and strings, as pages send them. instance_id "none" is
    // read as empty, while keep_wav and audio_threshold differ from the file to show that they are
    // not taken from here.
    return json{{"Section1",
                 {{"zelvor_api_key", ""}, {"email_user", "bob@x.org"}, {"email_from", "Station <s@x.org>"},
                  {"email_pwd", "c2VjcmV0LXB3"}, {"email_server", "smtp.x.org"}, {"email_port", 465},
                  {"email_security", "SSL"}, {"email_authentication", "1"}, {"tone_offset", "0.01"},
                  {"email_priority", "1"}, {"mp3_bitrate", "32k"}, {"bcc", 0}, {"copy_from_email", 0},
                  {"update_interval", 30}, {"audio_channel", "mono"}, {"start_headless", 0},
                  {"allow_remote_access", 0}, {"gui_remote_access_port", 8080}, {"email_send_sequential", "verizon"},
                  {"upload_ftp_server", ""}, {"upload_ftp_port", "21"}, {"upload_ftp_username", ""},
                  {"upload_ftp_password", ""}, {"upload_ftp_remote_path", "/up/50%%"}, {"upload_file_prefix", ""},
                  {"instance_id", "none"}, {"keep_wav", "0"}, {"audio_threshold", "7"}}}};
}

class Exchange : public test::ProgramFixture {
protected:
    Exchange() {
        write_file(dir / "config.cfg", config);
        // read_settings also takes ctx.secrets, so the stored password is known before any page
        // sends the mask back.
        ctx.settings = read_settings(IniFile::load(dir / "config.cfg"), ctx.secrets);
        ctx.devices.input_devices = {"hw:0", "pulse"};
        ctx.devices.output_devices = {"pulse"};
        // An empty tones.cfg exists so the reload after each settings save has a file to load.
        write_file(dir / "tones.cfg", "");
    }
    // Matches whole lines only: wrapping both the log and the text in newlines keeps a fragment of
    // a longer line from counting.
    bool logged(const std::string& line) const { return ("\n" + console.str()).find("\n" + line + "\n") != std::string::npos; }
};

TEST_F(Exchange, SettingsGoOutAsTheFileHoldsThemWithSecretsMasked) {
    const json map = json::parse(send_config_json(ctx));
    const json& s = map.at("Section1");
    EXPECT_EQ(s.at("keep_wav"), "1");
    // Sent as the file spells it, with the doubled percent, not in the form it is read as.
    EXPECT_EQ(s.at("upload_ftp_remote_path"), "/up/50%%") << "the file's own text";
    // The password never leaves; the page gets the mask in its place.
    EXPECT_EQ(s.at("email_pwd"), secret_mask);
    EXPECT_FALSE(s.contains("email_port")) << "keys the file lacks stay absent";
    // The device lists travel under these keys although the file holds no such settings.
    EXPECT_EQ(s.at("Input Devices"), (json{"hw:0", "pulse"}));
    EXPECT_EQ(s.at("Output Devices"), (json{"pulse"}));
    // The stored password text appears nowhere in the output, not just under email_pwd.
    EXPECT_EQ(send_config_json(ctx).find("secret-pw"), std::string::npos);
}

TEST_F(Exchange, ReceivedSettingsAreConvertedAndSaved) {
    json page = page_settings();
    // Sending the mask back means "unchanged", so the password already held in settings is kept.
    page["Section1"]["email_pwd"] = secret_mask;  // unchanged on the page
    receive_config_json(ctx, page.dump());
    const Settings& s = ctx.settings;
    EXPECT_EQ(s.email_pwd, "secret-pw") << "the mask keeps the stored password";
    EXPECT_EQ(s.email_port, 465);
    EXPECT_EQ(s.email_authentication, 1);
    // Page strings are converted to each setting's type: "0.01" to a double, "1" to an int.
    EXPECT_EQ(s.tone_offset, 0.01);
    // "none" from the page reads as an empty instance id, yet the saved file still shows "none".
    EXPECT_EQ(s.instance_id, "");
    EXPECT_EQ(s.email_send_sequential, "verizon") << "no change to Verizon from the pages";
    EXPECT_EQ(s.upload_ftp_remote_path, "/up/50%") << "the file's form read";
    EXPECT_EQ(s.audio_threshold, 500) << "not taken from the pages";
    EXPECT_EQ(s.keep_wav, 1) << "read only: the page's 0 is ignored";
    // The file is rewritten in its own escaped form, with the doubled percent and keep_wav left at
    // 1.
    const std::string file = read_file(dir / "config.cfg");
    EXPECT_NE(file.find("instance_id = none\n"), std::string::npos);
    EXPECT_NE(file.find("keep_wav = 1\n"), std::string::npos);
    EXPECT_NE(file.find("upload_ftp_remote_path = /up/50%%\n"), std::string::npos);
    // Every save reloads the tone sets, and the empty tones.cfg produces the "unchanged" line.
    EXPECT_TRUE(logged("tone config is unchanged")) << "the tone sets are loaded again";

    // A port given as text is accepted as well as one given as a number.
    page["Section1"]["email_port"] = "465";
    page["Section1"]["email_pwd"] = "bmV3LXB3";  // Base64 of "new-pw"
    receive_config_json(ctx, page.dump());
    EXPECT_EQ(ctx.settings.email_port, 465);
    EXPECT_EQ(ctx.settings.email_pwd, "new-pw");
}

TEST_F(Exchange, ABadSettingChangesNothing) {
    const std::string before = read_file(dir / "config.cfg");
    const Settings kept = ctx.settings;
    struct Case {
        const char* key;
        json value;
        const char* reason;
    };
    // Each case breaks one key of an otherwise valid page: text for a number, a port above 65535,
    // a lone "%" the file form cannot read, text that is not Base64, and an array where text is
    // due.
    const Case cases[] = {
        {"email_port", "five", "'email_port' is not a whole number"},
        {"email_port", 70000, "'email_port' is not a whole number"},
        {"tone_offset", "x", "'tone_offset' is not a number"},
        {"upload_ftp_remote_path", "/up/50%", "'upload_ftp_remote_path' cannot be read"},
        {"email_pwd", "not base64!", "'email_pwd' is not Base64"},
        {"instance_id", json::array(), "'instance_id' is not a text"},
    };
    for (const auto& c : cases) {
        json page = page_settings();
        page["Section1"][c.key] = c.value;
        try {
            // Returning normally means the bad value was accepted, which counts as a failure for
            // that case.
            receive_config_json(ctx, page.dump());
            ADD_FAILURE() << c.key;
        } catch (const Failure& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        // Whatever failed, file and settings must be exactly as before: all checks finish before
        // anything is written or assigned.
        EXPECT_EQ(read_file(dir / "config.cfg"), before) << c.key;
        // The page carries smtp.x.org while the file names no server, so any partial assignment
        // would change this field.
        EXPECT_EQ(ctx.settings.email_server, kept.email_server) << "no field changed: " << c.key;
    }
    json page = page_settings();
    // A missing key is refused as firmly as a wrong value.
    page["Section1"].erase("mp3_bitrate");
    EXPECT_THROW(receive_config_json(ctx, page.dump()), Failure);
    // The top level must be an object holding a Section1 object; an array, an empty object, a
    // number section and non-JSON all throw.
    for (const char* bad : {"[]", "{}", "{\"Section1\": 3}", "not json"})
        EXPECT_THROW(receive_config_json(ctx, bad), Failure) << bad;
    EXPECT_EQ(read_file(dir / "config.cfg"), before);
}

TEST_F(Exchange, AChannelChangeReopensTheStreamThroughTheLoop) {
    json page = page_settings();
    // After this save the flag is still clear; only a different audio_channel sets it, and the
    // call itself only records the request.
    receive_config_json(ctx, page.dump());
    EXPECT_FALSE(ctx.stream_reopen_pending);
    page["Section1"]["audio_channel"] = "left";
    receive_config_json(ctx, page.dump());
    EXPECT_TRUE(ctx.stream_reopen_pending);
}

TEST(ToneSetOrder, TwoToneSetsFirstThenLongTones) {
    // Two-tone sets come first and sort numerically, so Tone10 follows Tone2; long-tone sets come
    // after them.
    EXPECT_EQ(tone_set_order({"Longtone2", "Tone10", "Tone2"}), (std::vector<std::string>{"Tone2", "Tone10", "Longtone2"}));
    // A name must be exactly "Tone" or "Longtone" followed by a number with no leading zero and
    // nothing after it; Tone500 shows the number has an upper bound as well.
    for (const char* bad : {"Tone500", "Tone02", "tone1", "Settings", "Tone", "Longtone", "Longtone01", "Tone1x"})
        EXPECT_THROW(tone_set_order({bad}), Failure) << bad;
}

TEST_F(Exchange, ToneSetsRoundTripAndOnlyTonesCfgReloads) {
    // The sets arrive out of order, and the body's percent is written in the file's doubled form.
    const std::string sets =
        R"({"Longtone1": {"description": "Siren", "longtone": "1300"},
            "Tone2": {"description": "Medic 2", "atone": "700", "btone": "1100", "email_body": "50%% off"},
            "Tone1": {"description": "Engine 1", "atone": "600", "btone": "900"}})";
    // An empty key writes the file plain; saving under the bare name tones.cfg reloads
    // ctx.tones.table.
    receive_tones_json(ctx, sets, "tones.cfg", "");
    // The file begins with Tone1, so sets are written in tone_set_order rather than in their JSON
    // order.
    EXPECT_EQ(read_file(dir / "tones.cfg").rfind("[Tone1]\ndescription = Engine 1\n", 0), 0u) << read_file(dir / "tones.cfg");
    ASSERT_EQ(ctx.tones.table->sets.size(), 3u) << "reloaded";
    // In that order index 1 is Tone2, and reading undoes the doubled percent.
    EXPECT_EQ(ctx.tones.table->sets[1].email_body, "50% off");

    // The result is an array: the file's sets as JSON text, then the API key, masked when set and
    // empty when not.
    const json back = send_tones_json(ctx, "tones.cfg", "");
    EXPECT_EQ(json::parse(back[0].get<std::string>()).at("Tone2").at("email_body"), "50%% off");
    EXPECT_EQ(back[1], "") << "no API key set";
    ctx.settings.zelvor_api_key = "KEY";
    EXPECT_EQ(send_tones_json(ctx, "tones.cfg", "")[1], secret_mask);
    // A file that does not exist reads as no sets, "{}".
    EXPECT_EQ(send_tones_json(ctx, "nothing-here.cfg", "")[0], "{}");

    // The same file named with the folder in front: written, not reloaded.
    const auto table = ctx.tones.table;
    // Naming the same file with the folder in front writes it, but the table is not reloaded: the
    // reload follows only the bare name.
    receive_tones_json(ctx, R"({"Tone1": {"description": "Only", "atone": "600", "btone": "900"}})",
                       (dir.path() / "tones.cfg").string(), "");
    EXPECT_NE(read_file(dir / "tones.cfg").find("description = Only"), std::string::npos);
    // The same shared pointer shows that no new table was built.
    EXPECT_EQ(ctx.tones.table, table);

    // No sets give an empty file.
    receive_tones_json(ctx, "{}", "empty.cfg", "");
    EXPECT_EQ(read_file(dir / "empty.cfg"), "");
}

TEST_F(Exchange, ToneFilesStayInTheWorkingFolderAndAwayFromOtherFiles) {
    // Each name is refused for both save and load: the config file and other reserved names,
    // temporary names, paths that leave the folder or name a subfolder, empty and dot names,
    // hidden files, and a name shaped like a temporary copy of tones.cfg.
    for (const char* name : {"config.cfg", "remote.cfg", "redundant.cfg", "temp.tmp", "../tones.cfg", "/etc/passwd",
                             "audio/x.cfg", "", ".", "..", ".hidden", "tones.cfg.tmp-1-2"}) {
        EXPECT_THROW(receive_tones_json(ctx, "{}", name, ""), Failure) << name;
        EXPECT_THROW(send_tones_json(ctx, name, ""), Failure) << name;
    }
    EXPECT_EQ(read_file(dir / "config.cfg"), config) << "untouched";
}

TEST_F(Exchange, BadToneSetsWriteNothing) {
    write_file(dir / "mine.cfg", "[Tone1]\ndescription = kept\n");
    // Bad inputs: a lowercase set name, a lone "%" the file form cannot hold, a set that is not an
    // object, a key containing "=", and top levels that are not objects.
    for (const char* bad : {R"({"tone1": {}})", R"({"Tone1": {"description": "50% off"}})", R"({"Tone1": 3})",
                            R"({"Tone1": {"a=b": "x"}})", "[1]", "nope"})
        EXPECT_THROW(receive_tones_json(ctx, bad, "mine.cfg", ""), Failure) << bad;
    // The existing file stays byte for byte, since every check runs before any write.
    EXPECT_EQ(read_file(dir / "mine.cfg"), "[Tone1]\ndescription = kept\n");
}

TEST_F(Exchange, EncipheredFilesNeedAKeyOfEightCharacters) {
    // A key of the wrong length only logs the message: nothing is thrown and no file is written.
    receive_tones_json(ctx, "{}", "enc.cfg", "short");
    EXPECT_TRUE(logged("Decryption Error - Key Length Incorrect - Must be Exactly 8 Characters"));
    EXPECT_FALSE(std::filesystem::exists(dir / "enc.cfg"));
    console.str("");
    receive_tones_json(ctx, "{}", "enc.cfg", "123456789");
    EXPECT_TRUE(logged("Decryption Error - Key Length Incorrect - Must be Exactly 8 Characters"));
    EXPECT_FALSE(std::filesystem::exists(dir / "enc.cfg"));
    // A load with a nine-character key also returns no sets, and the log line gives the length
    // found.
    EXPECT_EQ(send_tones_json(ctx, "tones.cfg", "123456789")[0], "{}");
    EXPECT_TRUE(logged("key length: 9"));
}

// Saved with a key under a name of its own and loaded with it: the same tone
// sets; the wrong key or a plain file: the message and no tone sets; nothing
// of the key or the text in the log.
TEST_F(Exchange, EncipheredSaveAndLoadRoundTrip) {
    const std::string sets = R"({"Tone1": {"description": "Engine 1", "atone": "600", "btone": "900"},)"
                             R"( "Longtone1": {"description": "Siren", "longtone": "1300"}})";
    // A non-empty key enciphers the file, saved here under a name other than tones.cfg.
    receive_tones_json(ctx, sets, "county.enc", "K3y!abcd");
    const std::string cipher = read_file(dir / "county.enc");
    // The enciphered length is a multiple of 8 and shows none of the plain text.
    EXPECT_EQ(cipher.size() % 8, 0u);
    EXPECT_EQ(cipher.find("Engine"), std::string::npos);
    const auto back = send_tones_json(ctx, "county.enc", "K3y!abcd");
    EXPECT_EQ(json::parse(back[0].get<std::string>()), json::parse(sets));
    // The load leaves no temp.tmp behind in the folder.
    EXPECT_FALSE(std::filesystem::exists(dir / "temp.tmp"));

    console.str("");
    // A key that differs only in its last character fails to decipher: no sets, and a fixed
    // message.
    EXPECT_EQ(send_tones_json(ctx, "county.enc", "K3y!abcf")[0], "{}") << "a wrong key";
    EXPECT_TRUE(logged("Decryption Error - Error Decrypting File - Please Check Key"));
    write_file(dir / "plain.cfg", "[Tone1]\ndescription = Engine 1\natone = 600\nbtone = 900\n");
    console.str("");
    // A plain file read with a key fails the same way.
    EXPECT_EQ(send_tones_json(ctx, "plain.cfg", "K3y!abcd")[0], "{}") << "a plain file";
    EXPECT_TRUE(logged("Decryption Error - Error Decrypting File - Please Check Key"));
    // Neither the key nor any deciphered text reaches the log.
    EXPECT_EQ(console.str().find("K3y!"), std::string::npos);
    EXPECT_EQ(console.str().find("Engine"), std::string::npos);

    // No tone sets: an empty file, read back as none without a message.
    receive_tones_json(ctx, "{}", "empty.enc", "K3y!abcd");
    // Enciphering no sets gives an empty file, and reading it back yields none without an error
    // message.
    EXPECT_EQ(read_file(dir / "empty.enc"), "");
    console.str("");
    EXPECT_EQ(send_tones_json(ctx, "empty.enc", "K3y!abcd")[0], "{}");
    EXPECT_FALSE(logged("Decryption Error - Error Decrypting File - Please Check Key"));
}

// The file the monitor loads from must stay readable to it.
TEST_F(Exchange, EncipheredSaveOntoTonesCfgIsRefused) {
    write_file(dir / "tones.cfg", "[Tone1]\ndescription = Engine 1\natone = 600\nbtone = 900\n");
    const std::string before = read_file(dir / "tones.cfg");
    // "./tones.cfg" is refused too, so the check compares the resolved name, not the literal text.
    for (const char* name : {"tones.cfg", "./tones.cfg"}) {
        try {
            receive_tones_json(ctx, R"({"Tone1": {"description": "X", "atone": "1", "btone": "2"}})", name, "K3y!abcd");
            ADD_FAILURE() << name;
        } catch (const Failure& e) {
            EXPECT_NE(std::string(e.what()).find("must stay plain"), std::string::npos) << e.what();
        }
        EXPECT_EQ(read_file(dir / "tones.cfg"), before) << name;
    }
}

}  // namespace
}  // namespace quallis
