// mail() against a real SMTP server with TLS, STARTTLS and AUTH.
#include "channels/mail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "core/secrets.h"
#include "support/fakes.h"
#include "support/program_fixture.h"
#include "support/smtp_server.h"
#include "support/temp_folder.h"

namespace quallis {
namespace {

// The envelope sender (mail_from) is expected to be this login user, while the From header comes
// from email_from.
const std::string user = "station4@example.org", password = "s3cret-pass!";

class Mail : public test::ProgramFixture {
protected:
    Mail() {
        ::setenv("QUALLIS_CA_FILE", pki.ca.c_str(), 1);
        std::filesystem::create_directories(dir / "audio");
        test::write_file(dir / "audio" / "Engine_1.mp3", mp3_bytes);
        auto& s = ctx.settings;
        s.email_server = "127.0.0.1";
        s.email_user = user;
        s.email_pwd = password;
        s.email_from = "quallis@example.org";
        s.email_authentication = 1;
        // The priority "1" is expected back as the X-Priority header.
        s.email_priority = "1";
        // Every status line is collected so the tests can check its text and that it never holds
        // the password.
        ctx.write_status_line = [this](const std::string& line) { status += line; };
    }
    // Starts a test SMTP server in a folder of its own (the servers counter keeps folders apart
    // when one test starts several) and points the settings at it: its port, a security name
    // mapped from mode ("tls" to SSL, "starttls" to STARTTLS, anything else to none) and login on
    // only when auth is set. With auth false the server is given an empty user.
    std::unique_ptr<test::SmtpServer> server(const std::string& mode, bool auth = true, bool untrusted = false) {
        auto srv = std::make_unique<test::SmtpServer>(mode, pki, dir / ("mail-" + std::to_string(++servers)),
                                                      auth ? user : "", password, untrusted);
        ctx.settings.email_port = srv->port();
        ctx.settings.email_security = mode == "tls" ? "SSL" : mode == "starttls" ? "STARTTLS" : "none";
        ctx.settings.email_authentication = auth ? 1 : 0;
        return srv;
    }
    static std::string header(const std::string& raw, const std::string& name) {
        std::smatch m;
        if (std::regex_search(raw, m, std::regex("(^|\\r?\\n)" + name + ": ([^\\r\\n]*)"))) return m[2];
        return "<none>";
    }
    // Extracts the body of the first base64 part: from just after the blank line (CR LF CR LF)
    // that follows its Content-Transfer-Encoding header up to the next boundary line, then decodes
    // it; no base64 part, or a failed decode, gives an empty string.
    static std::string attachment_of(const std::string& raw) {
        const auto at = raw.find("Content-Transfer-Encoding: base64");
        if (at == std::string::npos) return {};
        const auto start = raw.find("\r\n\r\n", at) + 4;
        const auto end = raw.find("\r\n--", start);
        return base64_decode_lenient(raw.substr(start, end - start)).value_or("");
    }
    bool logged(const std::string& line) const { return ("\n" + console.str()).find("\n" + line + "\n") != std::string::npos; }

    test::TestPki pki{dir / "pki"};
    std::string status;
    int servers = 0;
    // The attachment holds a zero byte, 3000 bytes of 0xAB and the CR LF "." CR LF sequence that
    // ends SMTP data, so an exact round trip shows every byte arrived unchanged.
    const std::string mp3_bytes = std::string("ID3\x03\x00", 5) + std::string(3000, '\xAB') + "tail\r\n.\r\nend";
};

TEST_F(Mail, EachSecurityModeWithLogin) {
    // Each mode gets a fresh server and a cleared console, so the log checks for that mode see
    // only its own run.
    for (const std::string mode : {"tls", "starttls", "plain"}) {
        SCOPED_TRACE(mode);
        console.str("");
        auto srv = server(mode);
        // The trailing ",," leaves empty entries, which must be dropped from the result text, the
        // To header and the envelope.
        const MailResult r = mail(ctx, "chief@example.org, crew@example.org,,", "Engine 1 Page Received at 14:03:22 on 12/14/23",
                                  "Listen to the page.\nSecond line.", "./audio/Engine_1.mp3");
        ASSERT_EQ(r.status, 1) << r.text << console.str();
        EXPECT_EQ(r.text, "MP3 Emails sent succesfully to:\nchief@example.org, crew@example.org");
        const auto mails = srv->mails();
        ASSERT_EQ(mails.size(), 1u);
        const auto& m = mails[0];
        EXPECT_NE(m.json.find("\"mail_from\": \"station4@example.org\""), std::string::npos) << m.json;
        EXPECT_NE(m.json.find("\"rcpt_tos\": [\"chief@example.org\", \"crew@example.org\"]"), std::string::npos);
        EXPECT_NE(m.json.find("\"auth_user\": \"station4@example.org\""), std::string::npos);
        EXPECT_NE(m.json.find(std::string("\"tls\": ") + (mode == "plain" ? "false" : "true")), std::string::npos);
        EXPECT_EQ(header(m.raw, "From"), "quallis@example.org");
        EXPECT_EQ(header(m.raw, "Subject"), "Engine 1 Page Received at 14:03:22 on 12/14/23");
        EXPECT_EQ(header(m.raw, "X-Priority"), "1");
        EXPECT_EQ(header(m.raw, "To"), "chief@example.org, crew@example.org");
        EXPECT_TRUE(std::regex_match(header(m.raw, "Date"),
                                     std::regex(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4})")))
            << header(m.raw, "Date");
        // The message is expected to carry no Message-ID header at all.
        EXPECT_EQ(header(m.raw, "Message-ID"), "<none>");
        EXPECT_NE(m.raw.find("Content-Type: multipart/mixed"), std::string::npos);
        EXPECT_NE(m.raw.find("Content-Type: audio/mpeg"), std::string::npos);
        EXPECT_NE(m.raw.find("Content-Disposition: attachment"), std::string::npos);
        EXPECT_NE(m.raw.find("filename=\"Engine_1.mp3\""), std::string::npos);
        // The text part must come before the audio part.
        EXPECT_LT(m.raw.find("Content-Type: text/plain"), m.raw.find("Content-Type: audio/mpeg"));
        EXPECT_EQ(attachment_of(m.raw), mp3_bytes);
        EXPECT_NE(m.raw.find("Second line."), std::string::npos);
        EXPECT_TRUE(logged("logging in"));
        EXPECT_TRUE(logged("logged in"));
        // The setup lines are expected for STARTTLS and plain but not for SSL, and the "starting
        // TLS" lines for STARTTLS alone.
        EXPECT_EQ(logged("setting mail server up"), mode != "tls");
        EXPECT_EQ(logged("set up mail server"), mode != "tls");
        EXPECT_EQ(logged("starting TLS"), mode == "starttls");
        EXPECT_EQ(logged("done starting TLS"), mode == "starttls");
        EXPECT_NE(console.str().find("MP3 Group Email sent to chief@example.org, crew@example.org via 127.0.0.1 on port " +
                                     std::to_string(srv->port())),
                  std::string::npos);
        EXPECT_EQ(console.str().find(password), std::string::npos);
    }
    // Checked after all three modes, since status keeps growing across them.
    EXPECT_EQ(status.find(password), std::string::npos);
    EXPECT_NE(status.find("Engine 1 Page Received at 14:03:22 on 12/14/23 MP3 Group Email Sent at "), std::string::npos);
}

// One row per recipient setup: sequential goes to email_send_sequential, bcc and copy to
// settings.bcc and copy_from_email, and to_headers and envelopes hold one entry for each message
// the server must receive, in arrival order.
struct RecipientCase {
    const char* name;
    const char* sequential;
    long long bcc, copy;
    const char* to;
    std::vector<std::string> to_headers;   // per message, "<none>" when absent
    std::vector<std::string> envelopes;    // per message, the rcpt_tos JSON list
};

class Recipients : public Mail, public ::testing::WithParamInterface<RecipientCase> {};

// A server without login is used so only the recipient handling is under test; the number of
// messages received must equal the number of expected To headers.
TEST_P(Recipients, GroupAndIndividualMessages) {
    const auto& c = GetParam();
    auto srv = server("plain", false);
    ctx.settings.email_send_sequential = c.sequential;
    ctx.settings.bcc = c.bcc;
    ctx.settings.copy_from_email = c.copy;
    const MailResult r = mail(ctx, c.to, "Page", "body", "");
    ASSERT_EQ(r.status, 1) << r.text << console.str();
    const auto mails = srv->mails();
    ASSERT_EQ(mails.size(), c.to_headers.size()) << console.str();
    for (size_t i = 0; i < mails.size(); ++i) {
        EXPECT_EQ(header(mails[i].raw, "To"), c.to_headers[i]) << i;
        EXPECT_NE(mails[i].json.find("\"rcpt_tos\": " + c.envelopes[i]), std::string::npos) << mails[i].json;
    }
}

// Two ordinary addresses and two at vtext.com and vzwpix.com; in the "Verizon" mode the ordinary
// ones share one group message and each of the other two gets a message of its own.
const char* mixed = "a@x.org,5551234@vtext.com,b@y.org,5559876@vzwpix.com";
// Worked cases: "all" sends one message per address; an unknown mode such as "everyone" behaves
// like "none"; "Verizon" with no gateway addresses sends just the group message; bcc 1 drops the
// To header, and copy 1 then puts the From address in To and adds it to each envelope. The
// trailing comma in all_hidden is dropped. Each row's name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(
    Mail, Recipients,
    ::testing::Values(
        RecipientCase{"group", "none", 0, 0, "a@x.org,b@y.org", {"a@x.org, b@y.org"}, {R"(["a@x.org", "b@y.org"])"}},
        RecipientCase{"unknown_mode_is_none", "everyone", 0, 0, "a@x.org,b@y.org", {"a@x.org, b@y.org"}, {R"(["a@x.org", "b@y.org"])"}},
        RecipientCase{"all", "all", 0, 0, "a@x.org,b@y.org", {"a@x.org", "b@y.org"}, {R"(["a@x.org"])", R"(["b@y.org"])"}},
        RecipientCase{"verizon_mixed", "Verizon", 0, 0, mixed,
                      {"a@x.org, b@y.org", "5551234@vtext.com", "5559876@vzwpix.com"},
                      {R"(["a@x.org", "b@y.org"])", R"(["5551234@vtext.com"])", R"(["5559876@vzwpix.com"])"}},
        RecipientCase{"verizon_without_gateways", "Verizon", 0, 0, "a@x.org,b@y.org", {"a@x.org, b@y.org"}, {R"(["a@x.org", "b@y.org"])"}},
        RecipientCase{"hidden", "none", 1, 0, "a@x.org,b@y.org", {"<none>"}, {R"(["a@x.org", "b@y.org"])"}},
        RecipientCase{"hidden_with_copy", "none", 1, 1, "a@x.org,b@y.org", {"quallis@example.org"},
                      {R"(["a@x.org", "b@y.org", "quallis@example.org"])"}},
        RecipientCase{"all_hidden_with_copy", "all", 1, 1, "a@x.org,b@y.org", {"quallis@example.org", "quallis@example.org"},
                      {R"(["a@x.org", "quallis@example.org"])", R"(["b@y.org", "quallis@example.org"])"}},
        RecipientCase{"all_hidden", "all", 1, 0, "a@x.org,b@y.org,", {"<none>", "<none>"}, {R"(["a@x.org"])", R"(["b@y.org"])"}}),
    [](const auto& info) { return info.param.name; });

// The leading word of the result follows the file: ".WAV" in capitals is expected as AMR with
// audio/amr, ".wav" as WAV with audio/x-wav, and no attachment as Text, sent as one text/plain
// message without multipart and with "\n" turned into CR LF.
TEST_F(Mail, AttachmentKindsAndTextMail) {
    auto srv = server("plain", false);
    test::write_file(dir / "audio" / "x.WAV", "RIFF-ish");
    MailResult r = mail(ctx, "a@x.org", "s", "b", "./audio/x.WAV");
    EXPECT_EQ(r.text, "AMR Emails sent succesfully to:\na@x.org");
    test::write_file(dir / "audio" / "x.wav", "RIFF-ish");
    r = mail(ctx, "a@x.org", "s", "b", "./audio/x.wav");
    EXPECT_EQ(r.text, "WAV Emails sent succesfully to:\na@x.org");
    r = mail(ctx, "a@x.org,", "s", "plain body\nline two", "");
    EXPECT_EQ(r.text, "Text Emails sent succesfully to:\na@x.org");
    const auto mails = srv->mails();
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_NE(mails[0].raw.find("Content-Type: audio/amr"), std::string::npos);
    EXPECT_NE(mails[1].raw.find("Content-Type: audio/x-wav"), std::string::npos);
    EXPECT_EQ(mails[2].raw.find("multipart"), std::string::npos);
    EXPECT_NE(mails[2].raw.find("Content-Type: text/plain"), std::string::npos);
    EXPECT_NE(mails[2].raw.find("plain body\r\nline two"), std::string::npos);
    // The tail of the expected line is cut from the console itself, the 20 characters after the
    // last " s ", so the check fixes the line up to " using none s " and requires only that the
    // line end after those characters.
    EXPECT_TRUE(logged("Text Group Email sent to a@x.org via 127.0.0.1 on port " + std::to_string(srv->port()) +
                       " using none s " + console.str().substr(console.str().rfind(" s ") + 3, 20)));
}

TEST_F(Mail, HeadersAndAddressesCannotBeInjected) {
    auto srv = server("plain", false);
    const MailResult r = mail(ctx, "a@x.org,evil@x.org>\r\nRCPT TO:<b@y.org,c d@x.org", "Fire\r\nBcc: evil@x.org",
                              "body", "");
    ASSERT_EQ(r.status, 1) << r.text;
    const auto mails = srv->mails();
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_NE(mails[0].json.find("\"rcpt_tos\": [\"a@x.org\"]"), std::string::npos) << mails[0].json;
    EXPECT_EQ(mails[0].raw.find("\nBcc:"), std::string::npos);
    EXPECT_EQ(header(mails[0].raw, "Subject"), "Fire  Bcc: evil@x.org");
    EXPECT_NE(console.str().find("address refused, not sent to: "), std::string::npos);
}

TEST_F(Mail, NonAsciiHeadersAreEncodedWords) {
    auto srv = server("plain", false);
    ctx.settings.email_from = "quallis@example.org";
    // header_text turns a non-ASCII value into a single utf-8 B encoded word of the whole text and
    // leaves plain ASCII as it is.
    ASSERT_EQ(mail(ctx, "a@x.org", "Alarm Feuerwehr Süd – Einsatz", "Grüße", "").status, 1);
    const std::string raw = srv->mails().at(0).raw;
    const std::string subject = header(raw, "Subject");
    EXPECT_EQ(subject.rfind("=?utf-8?b?", 0), 0u) << subject;
    EXPECT_EQ(header_text("Alarm Feuerwehr Süd – Einsatz"), "=?utf-8?b?" + base64_encode("Alarm Feuerwehr Süd – Einsatz") + "?=");
    EXPECT_EQ(header_text("plain"), "plain");
}

// Each fault must make three attempts with two 5 s waits between them on the fixture's clock, end
// with status 0 and a text that ends with the cleaned address list, and leave the server with no
// message.
TEST_F(Mail, FailuresRetryThreeTimesFiveSecondsApart) {
    struct Fault {
        const char* name;
        std::function<std::unique_ptr<test::SmtpServer>()> make;
        const char* reason;
    };
    const Fault faults[] = {
        {"untrusted certificate", [&] { return server("tls", true, true); }, "SSL"},
        {"wrong password", [&] { auto s = server("starttls"); ctx.settings.email_pwd = "wrong"; return s; }, "Login denied"},
        {"every recipient refused", [&] { auto s = server("plain", false); s->control(R"({"reject_rcpt": "@"})"); return s; }, ""},
        {"missing attachment", [&] { return server("plain", false); }, "cannot read"},
        // With a login asked for, a server that offers none must not get the mail.
        {"no login offered", [&] { auto s = server("plain", false); ctx.settings.email_authentication = 1; return s; },
         "server offers no login"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.name);
        console.str("");
        // Reset on every pass because the "wrong password" case changes it; the empty reason of
        // "every recipient refused" matches any text.
        ctx.settings.email_pwd = password;
        auto srv = f.make();
        const double before = clock.slept();
        const MailResult r = mail(ctx, "a@x.org,b@y.org,", "Page 7",
                                  "body", std::string(f.name) == "missing attachment" ? "./audio/none.mp3" : "");
        EXPECT_EQ(r.status, 0);
        EXPECT_NEAR(clock.slept() - before, 10, 0.05) << "two waits of 5 s";
        EXPECT_NE(r.text.find(f.reason), std::string::npos) << r.text;
        EXPECT_EQ(r.text.substr(r.text.size() - std::string("\n While trying to send to:\na@x.org,b@y.org").size()),
                  "\n While trying to send to:\na@x.org,b@y.org");
        for (int n : {1, 2})
            EXPECT_TRUE(logged("Email not sent via 127.0.0.1 on port " + std::to_string(srv->port()) + " using " +
                               ctx.settings.email_security + " on attempt " + std::to_string(n) +
                               " trying again in five seconds for Page 7"))
                << console.str();
        EXPECT_TRUE(logged("max retries exceeded, failed to send email"));
        // The error line must name the failed step without repeating "mail" as its own operation.
        EXPECT_EQ(console.str().find("ERROR in mail > mail"), std::string::npos) << "the operation named once";
        EXPECT_EQ(console.str().find(password), std::string::npos);
        EXPECT_EQ(r.text.find(password), std::string::npos);
        EXPECT_TRUE(srv->mails().empty());
    }
}

TEST_F(Mail, LoginNotOfferedFailsEveryKindOfMessage) {
    // Checked both with and without an attachment, so neither message path sends without the
    // login.
    for (const std::string attach : {"", "./audio/Engine_1.mp3"}) {
        console.str("");
        auto srv = server("plain", false);
        ctx.settings.email_authentication = 1;
        const MailResult r = mail(ctx, "a@x.org", "Page 7", "body", attach);
        EXPECT_EQ(r.status, 0) << attach;
        EXPECT_TRUE(logged("ERROR in mail > logging in: SMTPAuthenticationError: email_authentication is on but the "
                           "server offers no login (AUTH); the mail was not sent without it"))
            << console.str();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a message in flight would land by now
        EXPECT_TRUE(srv->mails().empty()) << attach;
    }
}

// A server that answers EHLO and then nothing: each attempt ends after the
// 10 s reply limit, not after libcurl's default of minutes.
TEST_F(Mail, SilentServerEndsEachAttemptAfterTenSeconds) {
    auto srv = server("plain", false);
    // The control message makes the server stall after EHLO; the run is timed in real time, while
    // the two 5 s pauses are checked through clock.slept().
    srv->control(R"({"stall_mail": 250})");
    const auto start = std::chrono::steady_clock::now();
    const MailResult r = mail(ctx, "a@x.org", "Page 7", "body", "");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.text.find("SMTPError 28"), std::string::npos) << r.text;  // libcurl's time-out
    EXPECT_GT(took, 25);
    EXPECT_LT(took, 60) << "three attempts of at most about 10 s";
    EXPECT_NEAR(clock.slept(), 10, 0.05) << "and the two pauses of 5 s";
}

TEST_F(Mail, NobodyToSendToFailsAtOnce) {
    // An empty list, one of blanks and commas, and an address in angle brackets each give no
    // usable address, so mail fails before any attempt: no wait and no "max retries" line.
    for (const char* to : {"", " , ,", "<x@y>"}) {
        console.str("");
        const double before = clock.slept();
        const MailResult r = mail(ctx, to, "Page 7", "body", "");
        EXPECT_EQ(r.status, 0) << to;
        EXPECT_EQ(clock.slept(), before) << "no attempts to wait between";
        EXPECT_TRUE(logged("ERROR in mail > reading the addresses: MailError: no address to send to")) << console.str();
        EXPECT_EQ(console.str().find("max retries"), std::string::npos);
    }
}

TEST_F(Mail, DisplayNameOutsideAsciiKeepsTheAddressReadable) {
    auto srv = server("plain", false);
    // Only the non-ASCII display name is encoded; the address stays readable. from_header drops
    // quotes around a non-ASCII name before encoding, keeps a quoted ASCII name verbatim and
    // returns a bare address unchanged.
    ctx.settings.email_from = "Feuerwehr D\xC3\xBCren <alarm@example.org>";
    ASSERT_EQ(mail(ctx, "a@x.org", "s", "b", "").status, 1);
    EXPECT_EQ(header(srv->mails().at(0).raw, "From"),
              "=?utf-8?b?" + base64_encode("Feuerwehr D\xC3\xBCren") + "?= <alarm@example.org>");
    EXPECT_EQ(from_header("\"D\xC3\xBCren\" <a@b.org>"), "=?utf-8?b?" + base64_encode("D\xC3\xBCren") + "?= <a@b.org>");
    EXPECT_EQ(from_header("\"Station 4\" <a@b.org>"), "\"Station 4\" <a@b.org>");
    EXPECT_EQ(from_header("a@b.org"), "a@b.org");
}

TEST_F(Mail, OneRefusedRecipientOthersStillGetIt) {
    auto srv = server("plain", false);
    srv->control(R"({"reject_rcpt": "^b@"})");
    const MailResult r = mail(ctx, "a@x.org,b@y.org", "s", "b", "");
    EXPECT_EQ(r.status, 1) << r.text;
    ASSERT_EQ(srv->mails().size(), 1u);
    EXPECT_NE(srv->mails()[0].json.find("\"rcpt_tos\": [\"a@x.org\"]"), std::string::npos);
}

TEST_F(Mail, FailureAfterTheGroupMessageSendsItAgain) {
    auto srv = server("plain", false);
    ctx.settings.email_send_sequential = "Verizon";
    srv->control(R"({"fail_data_at": 2})");  // the first individual message of attempt 1
    const double before = clock.slept();
    const MailResult r = mail(ctx, "a@x.org,5551234@vtext.com", "s", "b", "");
    EXPECT_EQ(r.status, 1) << r.text;
    EXPECT_NEAR(clock.slept() - before, 5, 0.05);
    const auto mails = srv->mails();
    ASSERT_EQ(mails.size(), 3u);
    EXPECT_EQ(header(mails[0].raw, "To"), "a@x.org");
    EXPECT_EQ(header(mails[1].raw, "To"), "a@x.org") << "the group message again";
    EXPECT_EQ(header(mails[2].raw, "To"), "5551234@vtext.com");
}

}  // namespace
}  // namespace quallis
