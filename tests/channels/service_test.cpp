// The notification service's client, tone sync and alerts against a double of
// the service over HTTPS with the tests' CA.
#include <gtest/gtest.h>

#include <cstdlib>

#include "channels/service_alerts.h"
#include "channels/service_client.h"
#include "channels/service_tones.h"
#include "core/secrets.h"
#include "support/program_fixture.h"
#include "support/service_double.h"
#include "support/temp_folder.h"

namespace quallis {
namespace {

using json = nlohmann::json;
using test::read_file;
using test::write_file;

// Sent as the SecretKey header; tests also search the console for it to check it is never logged.
const std::string secret = "SharedSecret22Letters0";

class Service : public test::ProgramFixture {
protected:
    // Trusts the test CA, points the client at the service double, sets the secret and API key,
    // and writes the audio file the audio alerts read.
    Service() {
        ::setenv("QUALLIS_CA_FILE", pki.ca.c_str(), 1);
        ctx.zelvor_server = service.url();
        ctx.settings.zelvor_secret_key = secret;
        ctx.settings.zelvor_api_key = "KEY-1";
        std::filesystem::create_directories(dir / "audio");
        write_file(dir / "audio" / "Engine_1.mp3", mp3);
    }
    bool logged(const std::string& line) const { return ("\n" + console.str()).find("\n" + line + "\n") != std::string::npos; }
    // at() throws when the double recorded fewer requests than expected, so a short list fails the
    // test instead of reading past its end.
    std::string query(size_t i) const { return service.requests().at(i)["json"]["query"]; }
    // A 200 reply whose data.addAlert holds an _id and textAlert; replies scripted for one
    // operation are handed out in order, so a list of them plays one per request.
    static json accepted(const std::string& id, const std::string& text = "Page") {
        return {{"status", 200}, {"body", {{"data", {{"addAlert", {{"_id", id}, {"textAlert", text}}}}}}}};
    }

    test::TestPki pki{dir / "pki"};
    test::ServiceDouble service{pki, dir / "service"};
    const double t0 = 1765800030.75;  // 2025-12-15T12:00:30.75Z
    // The explicit length keeps the two zero bytes; the expected queries embed base64_encode(mp3),
    // so the whole binary must arrive intact.
    const std::string mp3 = std::string("ID3\x03\0\0binary\xff\xfe mp3", 18);
};

TEST_F(Service, RequestsAsTheServiceSeesThem) {
    // The pager group holds quotes and a backslash, which the expected query shows escaped; t0's
    // 0.75 s fraction is dropped, giving "12:00:30Z".
    EXPECT_EQ(Zelvor_prealert(ctx, "pg \"7\" \\ north", t0, "KEY-1"), "alert-1");
    EXPECT_EQ(Zelvor_audioalert(ctx, "pg-7", t0, "./audio/Engine_1.mp3", "KEY-1", "alert-1"), audio_alert_sent);
    // Without a pre-alert id the audio query has no _id argument, and a different log line is
    // expected.
    EXPECT_EQ(Zelvor_audioalert(ctx, "pg-7", t0, "./audio/Engine_1.mp3", "KEY-1", std::nullopt), audio_alert_sent);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r["path"], "/graphql");
        EXPECT_EQ(r["headers"]["Content-Type"], "application/json");
        EXPECT_EQ(r["headers"]["SecretKey"], secret);
        EXPECT_EQ(r["headers"]["Authorization"], "QLSApiKey KEY-1");
        // The request body has a single member, the query.
        EXPECT_EQ(r["json"].size(), 1u) << "the body holds the query alone";
    }
    EXPECT_EQ(query(0),
              "mutation { addAlert(qlsReceivedDate: \"2025-12-15T12:00:30Z\", pagerGroup: [\"pg \\\"7\\\" \\\\ north\"]) "
              "{ _id textAlert pagerGroup subscriberId } }");
    const std::string audio = base64_encode(mp3);
    EXPECT_EQ(query(1), "mutation { addAlert(_id: \"alert-1\", qlsReceivedDate: \"2025-12-15T12:00:30Z\", pagerGroup: "
                        "[\"pg-7\"], audio: \"" + audio + "\") { _id textAlert pagerGroup audioUrl subscriberId } }");
    EXPECT_EQ(query(2), "mutation { addAlert(qlsReceivedDate: \"2025-12-15T12:00:30Z\", pagerGroup: [\"pg-7\"], audio: \"" +
                            audio + "\") { _id textAlert pagerGroup audioUrl subscriberId } }");
    EXPECT_TRUE(logged("succesfully sent Zelvor prealert"));
    EXPECT_TRUE(logged("using prealert_id to send audio"));
    EXPECT_TRUE(logged("no prealert_id to use, sending audio without it"));
    EXPECT_TRUE(logged("succesfully sent Zelvor audio alert"));
    EXPECT_EQ(console.str().find(secret), std::string::npos) << "the shared secret is never logged";

    EXPECT_EQ(graphql_string("a\nb\tc\x01\x7f"), "\"a\\nb\\tc\\u0001\\u007f\"");
    EXPECT_EQ(service_time_text(0.999), "1970-01-01T00:00:00Z");
}

// What the service answers and what a pre-alert makes of it. Letters "error"
// inside a value are an alert text, not a refusal.
TEST_F(Service, PreAlertAnswers) {
    // A null line means the case checks only the returned id, not the log.
    struct Case {
        const char* what;
        json reply;
        std::optional<std::string> id;
        const char* line;
    };
    const json errors = {{"status", 200}, {"body", {{"errors", {{{"message", "bad pager group"}}}}, {"data", nullptr}}}};
    // A numeric _id 77 is returned as the string "77"; status 500, a non-empty errors member, a
    // null addAlert and a body that is not JSON all give no id.
    const Case cases[] = {
        {"accepted", accepted("a-1"), "a-1", "succesfully sent Zelvor prealert"},
        {"an alert text holding \"error\"", accepted("a-2", "Terror Lake Fire"), "a-2", "succesfully sent Zelvor prealert"},
        {"a numeric id", {{"status", 200}, {"body", {{"data", {{"addAlert", {{"_id", 77}}}}}}}}, "77", nullptr},
        {"status 500", {{"status", 500}, {"body", {{"message", "down"}}}}, std::nullopt, "Zelvor prealert error while sending"},
        {"a GraphQL errors member", errors, std::nullopt, "Zelvor prealert error while sending"},
        {"no id", {{"status", 200}, {"body", {{"data", {{"addAlert", nullptr}}}}}}, std::nullopt,
         "Zelvor prealert error while sending"},
        {"not JSON", {{"status", 200}, {"raw", "<html>gateway</html>"}}, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        service.script({{"addAlert", {c.reply}}});
        console.str("");
        EXPECT_EQ(Zelvor_prealert(ctx, "pg-7", t0, "KEY-1"), c.id) << c.what;
        if (c.line) {
            EXPECT_TRUE(logged(c.line)) << c.what << "\n" << console.str();
        }
    }
    service.script({{"addAlert", {{{"status", 500}, {"body", json::object()}}}}});
    console.str("");
    Zelvor_prealert(ctx, "pg-7", t0, "KEY-1");
    // The failure line repeats the whole pre-alert document as prealert_document builds it from
    // the time text and pager group.
    EXPECT_TRUE(logged("Query failed to run by returning code of 500. " + prealert_document("2025-12-15T12:00:30Z", "pg-7")))
        << console.str();
    console.str("");
    service.script({{"addAlert", {{{"status", 200}, {"raw", "<html>gateway</html>"}}}}});
    Zelvor_prealert(ctx, "pg-7", t0, "KEY-1");
    EXPECT_NE(console.str().find("ERROR in Zelvor_prealert"), std::string::npos) << console.str();
}

// Every wait on the service has a bound; a service that is missing or not
// configured fails at once with a line that says why.
TEST_F(Service, UnreachableSlowOrUnconfigured) {
    // The double is scripted to hang; run_query, given 2 as its last argument, must throw Failure
    // in under 6 s.
    service.script({{"addAlert", {{{"hang", true}}}}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(run_query(ctx, prealert_document("t", "pg"), "KEY-1", 2), Failure);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << "a silent service is given up";

    // No server listens on a freshly free port, so the connection fails and the error names
    // run_query under Zelvor_prealert.
    ctx.zelvor_server = test::service_address("https", test::free_port());
    EXPECT_EQ(Zelvor_prealert(ctx, "pg-7", t0, "KEY-1"), std::nullopt);
    EXPECT_NE(console.str().find("ERROR in Zelvor_prealert > run_query"), std::string::npos) << console.str();

    ctx.zelvor_server = service.url();
    // With the secret cleared the pre-alert fails before any request, and the log names the
    // missing setting.
    ctx.settings.zelvor_secret_key.clear();
    console.str("");
    const size_t before = service.requests().size();
    EXPECT_EQ(Zelvor_prealert(ctx, "pg-7", t0, "KEY-1"), std::nullopt);
    EXPECT_NE(console.str().find("zelvor_secret_key"), std::string::npos) << console.str();
    EXPECT_EQ(service.requests().size(), before) << "nothing is sent without the shared secret";
    ctx.settings.zelvor_secret_key = secret;
    // An empty server address makes run_query throw as well.
    ctx.zelvor_server.clear();
    EXPECT_THROW(run_query(ctx, "query { x }", "KEY-1", 5), Failure);

    // An address that is not HTTPS is refused: the secret and the key never go in clear.
    ctx.zelvor_server = test::service_address("http", service.port());
    EXPECT_THROW(run_query(ctx, "query { x }", "KEY-1", 5), Failure);
}

// Ten attempts, 10, 20, 30, 60 (five times) and 120 s apart on the clock; the
// log shows the document without its audio.
TEST_F(Service, AudioAlertRetriesTenTimesThenGivesUp) {
    // Every reply is 500, so all ten attempts fail; the nine waits add up to 10 + 20 + 30 + 5 × 60
    // + 120 = 480 s, with no wait after the tenth failure.
    service.script({{"addAlert", {{{"status", 500}, {"body", {{"message", "down"}}}}}}});
    EXPECT_EQ(Zelvor_audioalert(ctx, "pg-7", t0, "./audio/Engine_1.mp3", "KEY-1", "pre-3"), audio_alert_failed);
    EXPECT_EQ(service.requests().size(), 10u);
    const int waits[] = {10, 20, 30, 60, 60, 60, 60, 60, 120};
    for (int n = 1; n <= 9; ++n)
        EXPECT_TRUE(logged("Zelvor audio alert failed, retry attempt " + std::to_string(n) + " in " +
                           std::to_string(waits[n - 1]) + " seconds"))
            << n;
    EXPECT_FALSE(logged("Zelvor audio alert failed, retry attempt 10 in 120 seconds"));
    EXPECT_TRUE(logged("Zelvor audio alert failed to send"));
    EXPECT_NEAR(clock.slept(), 480, 0.5);
    const std::string audio = base64_encode(mp3);
    EXPECT_EQ(console.str().find(audio), std::string::npos) << "the audio stays out of the log";
    // In the log the Base64 audio is replaced by a placeholder giving its length in characters.
    EXPECT_NE(console.str().find("audio: \"<" + std::to_string(audio.size()) + " characters of Base64 audio>\""),
              std::string::npos);

    // Accepted at the third attempt: two waits, then done.
    service.script({{"addAlert", {{{"status", 502}}, {{"status", 200}, {"body", {{"errors", json::array()}}}}, accepted("x")}}});
    console.str("");
    const double before = clock.slept();
    EXPECT_EQ(Zelvor_audioalert(ctx, "pg-7", t0, "./audio/Engine_1.mp3", "KEY-1", std::nullopt), audio_alert_sent);
    EXPECT_NEAR(clock.slept() - before, 30, 0.5);

    // No file, no request.
    const size_t sent = service.requests().size();
    // A missing audio file fails the alert without sending any request.
    EXPECT_EQ(Zelvor_audioalert(ctx, "pg-7", t0, "./audio/none.mp3", "KEY-1", std::nullopt), audio_alert_failed);
    EXPECT_EQ(service.requests().size(), sent);
}

class ToneSync : public Service {
protected:
    ToneSync() {
        // A known config.cfg and a one-section tones.cfg let a failed sync be detected: the old
        // file must stay and still load.
        write_file(dir / "config.cfg", "[Section1]\nupdate_interval = 60\n");
        write_file(dir / "tones.cfg", old_tones);
    }
    // A complete pager group record; tests erase or alter members to build failing cases.
    static json group(const std::string& id, const std::string& type, const std::string& name) {
        json g = {{"_id", id}, {"subscriberId", "sub-1"}, {"name", name}, {"type", type}, {"tone_tolerance", 0.02},
                  {"gaplength", 0}, {"ignore_after", 30}, {"record_delay", 1}, {"record_seconds", "20"},
                  {"release_time", 0}, {"playback_during_record", false}, {"post_email_command", ""},
                  {"alert_command", ""}, {"atone", 600}, {"btone", 900.5}, {"atonelength", 1}, {"btonelength", 3},
                  {"longtone", 1300}, {"longtonelength", 6}, {"createDate", "2025-01-01"}};
        return g;
    }
    // Scripts one reply carrying both the group list and the pollingSeconds setting; the polling
    // value may come as a string or, as in the second test, as a number.
    void answer(const json& groups, const json& polling = "300") {
        service.script({{"getMutualPagerGroupsList",
                         {{{"status", 200},
                           {"body", {{"data", {{"getMutualPagerGroupsList", groups},
                                               {"getQLSSetting", {{"keySetting", "pollingSeconds"}, {"keyValue", polling}}}}}}}}}}});
    }
    const std::string old_tones = "[Tone1]\nDescription = Old Engine\nAtone = 500\nBtone = 800\n";
};

TEST_F(ToneSync, WritesTheGroupsInOrderAndLoadsThem) {
    // Sections are numbered per kind in list order: g1 becomes Tone1, the long tone g2 becomes
    // Longtone1 and g3 becomes Tone2; quotes in a name are written as they are, and false becomes
    // 0.
    answer({group("g1", "ab tone", "Engine 1"), group("g2", "long tone", "Siren"), group("g3", "ab tone", "Medic \"2\"")});
    zelvor_updatetones(ctx);
    EXPECT_EQ(query(0), pager_group_list_document());
    const std::string tones = read_file(dir / "tones.cfg");
    const std::string common = "zelvor_subscriber_id = sub-1\ntone_tolerance = 0.02\nrelease_time = 0\n"
                               "record_seconds = 20\nplayback_during_record = 0\nignore_after = 30\nrecord_delay = 1\n"
                               "post_email_command = \nalert_command = \n\n";
    EXPECT_EQ(tones, "[Tone1]\natone = 600\natonelength = 1\nbtone = 900.5\nbtonelength = 3\ngaplength = 0\n"
                     "description = Engine 1\nzelvor_tone_id = g1\n" + common +
                     "[Longtone1]\nlongtone = 1300\nlongtonelength = 6\ndescription = Siren\nzelvor_tone_id = g2\n" + common +
                     "[Tone2]\natone = 600\natonelength = 1\nbtone = 900.5\nbtonelength = 3\ngaplength = 0\n"
                     "description = Medic \"2\"\nzelvor_tone_id = g3\n" + common);
    EXPECT_TRUE(logged("succesfully updated tone info from Zelvor"));
    ASSERT_EQ(ctx.tones.table->sets.size(), 3u) << console.str();
    EXPECT_EQ(ctx.tones.table->sets[2].zelvor_tone_id, "g3");
    // pollingSeconds 300 becomes 300 / 60 = 5, written to config.cfg as "5.0".
    EXPECT_EQ(ctx.settings.update_interval, 5) << "300 s of polling";
    EXPECT_NE(read_file(dir / "config.cfg").find("update_interval = 5.0\n"), std::string::npos);

    // The same interval again: config.cfg is not written.
    write_file(dir / "config.cfg", "[Section1]\n# kept while nothing changes\nupdate_interval = 5\n");
    console.str("");
    answer(json::array({group("g1", "ab tone", "Engine 1")}), 300);
    zelvor_updatetones(ctx);
    EXPECT_EQ(read_file(dir / "config.cfg"), "[Section1]\n# kept while nothing changes\nupdate_interval = 5\n");
    EXPECT_EQ(ctx.tones.table->sets.size(), 1u) << console.str();
}

// Whole or not at all: whatever fails, the tones.cfg in place stays and is loaded.
TEST_F(ToneSync, AFailureKeepsTheToneFileInPlace) {
    // One group without a btone and one whose name holds a '%', each making its sync fail as a
    // whole.
    json missing = group("g3", "ab tone", "Rescue 3");
    missing.erase("btone");
    json percent = group("g2", "ab tone", "50% off");
    struct Case {
        const char* what;
        std::function<void()> script;
        const char* reason;  // in the log; empty: no failure
    };
    // The expected reason names Tone2 for the third group, so the second group, of type "x", takes
    // no Tone number.
    const Case cases[] = {
        {"a third group lacking a member",
         [&] { answer({group("g1", "ab tone", "A"), group("g2", "x", "B"), missing}); }, "Tone2: the pager group has no btone"},
        {"a single %", [&] { answer({group("g1", "ab tone", "A"), percent}); }, "Tone2: name holds a '%'"},
        {"status 500", [&] { service.script({{"getMutualPagerGroupsList", {{{"status", 500}}}}}); }, "returning code of 500"},
        {"pollingSeconds not a number", [&] { answer(json::array({group("g1", "ab tone", "A")}), "soon"); },
         "pollingSeconds is not a number"},
        {"an empty list", [&] { answer(json::array()); }, ""},
    };
    for (const auto& c : cases) {
        write_file(dir / "tones.cfg", old_tones);
        console.str("");
        c.script();
        zelvor_updatetones(ctx);
        EXPECT_EQ(read_file(dir / "tones.cfg"), old_tones) << c.what;
        ASSERT_EQ(ctx.tones.table->sets.size(), 1u) << c.what << "\n" << console.str();
        EXPECT_EQ(ctx.tones.table->sets[0].description, "Old Engine") << c.what;
        // An empty reason marks a case with no error line: an empty list also keeps the old file,
        // yet counts as no failure.
        const bool failure = *c.reason != 0;
        EXPECT_EQ(logged("error while updating tone info from Zelvor"), failure) << c.what << "\n" << console.str();
        if (failure) {
            EXPECT_NE(console.str().find(c.reason), std::string::npos) << c.what << "\n" << console.str();
        }
    }
}

// The log order is checked: the failure line with the document, then the error line followed by a
// line "0", then the line announcing that the kept tone file is loaded.
TEST_F(ToneSync, StatusOtherThan200IsLoggedThenTheFileIsLoaded) {
    service.script({{"getMutualPagerGroupsList", {{{"status", 500}}}}});
    zelvor_updatetones(ctx);
    const std::string log = console.str();
    const auto failed = log.find("Query failed to run by returning code of 500. " + pager_group_list_document());
    const auto error = log.find("error while updating tone info from Zelvor\n0\n");
    const auto loaded = log.find("tone config has changed & will now be updated");
    ASSERT_NE(failed, std::string::npos) << log;
    ASSERT_NE(error, std::string::npos) << log;
    ASSERT_NE(loaded, std::string::npos) << log;
    EXPECT_LT(failed, error);
    EXPECT_LT(error, loaded);
}

}  // namespace
}  // namespace quallis
