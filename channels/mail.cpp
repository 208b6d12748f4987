/*
 * Sends mail through libcurl's SMTP client. `mail` copies the mail settings under the context
 * lock, drops unusable addresses and makes up to three Attempts. Each Attempt opens one curl
 * handle, splits the recipients into one group message and individual messages, and sends them all
 * over the same connection. A Progress record fed by libcurl's debug, socket and progress
 * callbacks turns protocol events into log lines and stops a message when a required login was
 * skipped. Failures travel as AttemptFailed exceptions and end up in the MailResult text.
 */
#include "channels/mail.h"

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>

#include "core/curl_options.h"
#include "core/secrets.h"
#include "core/text.h"
#include "core/time_text.h"
#include "core/wait.h"

namespace quallis {
namespace {

// Copied once per mail so the attempts run without the context lock; `sequential` picks the
// addresses that get one message each, and `bcc` with `copy_from_email` decides the To header and
// an extra copy to the sender.
struct MailSettings {
    std::string server, security, user, pwd, from, priority, sequential;
    long long port = 587, authentication = 1, bcc = 0, copy_from_email = 0;
};

// One attempt's failure: `type` and `message` become the first lines of the result text, and
// `location` names the step.
struct AttemptFailed {
    std::string type, message, location;
};

// "a@x,b@y,," becomes "a@x,b@y"; an empty string stays empty.
std::string without_trailing_commas(std::string to) {
    while (!to.empty() && to.back() == ',') to.pop_back();
    return to;
}

// Splits on commas and trims blanks and tabs, so "a@x, b@y" gives {"a@x", "b@y"}; empty items such
// as the middle of "a,,b" are kept here and skipped by mail.
std::vector<std::string> split_addresses(const std::string& to) {
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(without_trailing_commas(to));
    while (std::getline(in, item, ',')) out.emplace_back(trim(item, " \t"));
    return out;
}

// {"a", "b"} with ", " gives "a, b"; an empty vector gives "".
std::string join(const std::vector<std::string>& v, const std::string& sep) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
    return out;
}

// The name this host gives in EHLO: its fully qualified name, or its address
// in brackets when that name has no dot.
std::string ehlo_name() {
    // One byte more than gethostname may fill, so the name stays terminated even when cut short.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    addrinfo hints{}, *res = nullptr;
    hints.ai_flags = AI_CANONNAME;
    std::string name = host;
    // When the lookup fails, the bare host name is used as it is, with or without a dot.
    if (::getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname) name = res->ai_canonname;
        if (name.find('.') == std::string::npos) {
            char addr[NI_MAXHOST] = {};
            if (::getnameinfo(res->ai_addr, res->ai_addrlen, addr, sizeof addr, nullptr, 0, NI_NUMERICHOST) == 0)
                name = std::string("[") + addr + "]";
        }
        ::freeaddrinfo(res);
    }
    return name;
}

std::string url_escape(const std::string& s) {
    std::string out;
    char buf[4];
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_') out += char(c);
        else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

struct Label {
    const char* type;
    const char* label;
};

// Chosen by the last four characters, case sensitive: "call.wav" gives WAV and "call.mp3" gives
// MP3. Any other non-empty name, including "CALL.WAV", gives AMR. No attachment gives "Text". The
// label starts the log and result texts.
Label attachment_label(const std::string& attach) {
    if (attach.empty()) return {"text/plain", "Text"};
    const std::string end = attach.size() >= 4 ? attach.substr(attach.size() - 4) : attach;
    if (end == ".wav") return {"audio/x-wav", "WAV"};
    if (end == ".mp3") return {"audio/mpeg", "MP3"};
    return {"audio/amr", "AMR"};
}

// Protocol progress from libcurl's debug stream, turned into the log lines of
// connecting, STARTTLS and login (never the protocol text itself).
struct Progress {
    Logger* log;
    bool connected = false, tls_started = false, logging_in = false;
    // True for every connection but SSL, so "set up mail server" is logged only where connect
    // logged "setting mail server up".
    bool plain;
    bool login_required = false, logged_in = false;
    // A message was about to go out without the login the settings ask for:
    // libcurl skips AUTH silently when the server offers none.
    bool unauthenticated = false;
    // Set by on_socket so the debug callback can shut the socket down once QUIT is out.
    curl_socket_t socket = CURL_SOCKET_BAD;
};

int on_socket(void* user, curl_socket_t socket, curlsocktype) {
    // Called for each socket libcurl opens; the latest one is kept.
    static_cast<Progress*>(user)->socket = socket;
    return CURL_SOCKOPT_OK;
}

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* p = static_cast<Progress*>(user);
    // At most 16 bytes are copied, enough for the longest prefix tested ("MAIL FROM").
    const std::string text(data, std::min<size_t>(size, 16));
    // Only the first 220 counts as the greeting; later 220 replies, such as the one to STARTTLS,
    // leave `connected` as it is.
    if (type == CURLINFO_HEADER_IN && text.rfind("220", 0) == 0 && !p->connected) {
        p->connected = true;
        if (p->plain) p->log->write("set up mail server");
    } else if (type == CURLINFO_HEADER_OUT && text.rfind("STARTTLS", 0) == 0) {
        p->log->write("starting TLS");
        p->tls_started = true;
    } else if (type == CURLINFO_HEADER_OUT && p->tls_started && text.rfind("EHLO", 0) == 0) {
        p->log->write("done starting TLS");
        p->tls_started = false;
    } else if (type == CURLINFO_HEADER_OUT && text.rfind("AUTH", 0) == 0 && !p->logging_in) {
        p->log->write("logging in");
        p->logging_in = true;
    } else if (type == CURLINFO_HEADER_IN && p->logging_in && text.rfind("235", 0) == 0) {
        p->log->write("logged in");
        p->logging_in = false;
        p->logged_in = true;
    } else if (type == CURLINFO_HEADER_OUT && text.rfind("MAIL FROM", 0) == 0 && p->login_required && !p->logged_in) {
        p->unauthenticated = true;
    } else if (type == CURLINFO_HEADER_OUT && text.rfind("QUIT", 0) == 0 && p->socket != CURL_SOCKET_BAD) {
        // The QUIT is out and nothing hangs on its answer: after a server
        // stopped answering, waiting for it would cost another reply time-out.
        ::shutdown(p->socket, SHUT_RDWR);
    }
    return 0;
}

// Ends the transfer before any message text leaves when the login was skipped.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A nonzero return makes libcurl abort the transfer. libcurl calls this only because connect
    // sets NOPROGRESS to 0.
    return static_cast<Progress*>(user)->unauthenticated ? 1 : 0;
}

// The message text, handed to libcurl piece by piece; refused when the login
// was skipped, so no unauthenticated message is ever completed.
struct Upload {
    // `data` points at the message owned by send; `pos` counts the bytes already handed over.
    const std::string* data = nullptr;
    size_t pos = 0;
    const Progress* progress = nullptr;
};

size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* u = static_cast<Upload*>(user);
    if (u->progress->unauthenticated) return CURL_READFUNC_ABORT;
    // Copies at most size * n bytes from `pos`; returning 0 at the end finishes the text. A
    // 10-byte text read through a 4-byte buffer goes out as 4, 4, 2, then 0.
    const size_t len = std::min(size * n, u->data->size() - u->pos);
    std::memcpy(buf, u->data->data() + u->pos, len);
    u->pos += len;
    return len;
}

std::string crlf(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a bare LF gets a CR before it: "a\nb\r\nc" becomes "a\r\nb\r\nc". A lone CR passes
        // unchanged.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

// One attempt at delivering every message over a single curl handle. It holds references to mail's
// strings and settings, and its destructor frees the handle, which ends the connection.
class Attempt {
public:
    Attempt(Context& ctx, const MailSettings& s, const std::string& subject, const std::string& body,
            const std::string& attach, const std::string& attachment, Label label)
        : ctx_(ctx), s_(s), subject_(subject), body_(body), attach_(attach), attachment_(attachment), label_(label) {}

    ~Attempt() {
        if (curl_) curl_easy_cleanup(curl_);
    }

    void run(const std::vector<std::string>& addresses) {
        // Individual recipients, each taken out of the group once.
        std::vector<std::string> group = addresses, individual;
        // An address gets its own message in "all" mode, or in the carrier mode when it contains
        // either gateway. Erasing the first equal entry from `group` means an address listed twice
        // leaves `group` entirely and is sent individually twice.
        for (const auto& a : addresses) {
            const bool one_each = s_.sequential == "all" ||
                                  (s_.sequential == "Verizon" && (a.find(carrier_sms_gateway) != std::string::npos ||
                                                                  a.find(carrier_mms_gateway) != std::string::npos));
            if (!one_each) continue;
            individual.push_back(a);
            group.erase(std::find(group.begin(), group.end(), a));
        }
        // Only sets options; the connection opens with the first curl_easy_perform in send and is
        // reused by the later messages.
        connect();
        auto& log = ctx_.log;
        const std::string where = " via " + s_.server + " on port " + std::to_string(s_.port) + " using " + s_.security + " ";
        if (!group.empty()) {
            std::optional<std::string> to_header;
            std::vector<std::string> envelope = group;
            // With bcc 0 the To header lists the recipients. With bcc on and copy_from_email 1, To
            // shows only the sender, who also gets a copy. With bcc on otherwise, there is no To
            // header and the recipients appear only in the envelope.
            if (s_.bcc == 0) {
                to_header = join(group, ", ");
            } else if (s_.copy_from_email == 1) {
                to_header = s_.from;
                envelope.push_back(s_.from);
            }
            send(envelope, to_header, "sending the group message");
            // The log lists the envelope, so a sender copy shows up here too.
            log.write(std::string(label_.label) + " Group Email sent to " + join(envelope, ", ") + where + subject_ +
                      " " + time_text(ctx_.seams.clock.now()));
            status(std::string(" Group Email Sent at "));
        }
        for (const auto& a : individual) {
            std::optional<std::string> to_header;
            std::vector<std::string> envelope{a};
            if (s_.bcc == 0) {
                to_header = a;
            } else if (s_.copy_from_email == 1) {
                to_header = s_.from;
                envelope.push_back(s_.from);
            }
            send(envelope, to_header, "sending an individual message");
            log.write(std::string(label_.label) + " Individual Email sent to " + a + where + subject_ + " " +
                      time_text(ctx_.seams.clock.now()));
            status(std::string(" Individual Email Sent at "));
        }
    }

private:
    void status(const std::string& what) {
        // The status line is optional; nothing is written when the context has no writer.
        if (ctx_.write_status_line)
            ctx_.write_status_line(subject_ + " " + label_.label + what + time_text(ctx_.seams.clock.now()) + "\n");
    }

    void connect() {
        const bool ssl = s_.security == "SSL";
        if (!ssl) ctx_.log.write("setting mail server up");
        curl_ = curl_easy_init();
        if (!curl_) throw AttemptFailed{"MailError", "libcurl cannot start", "connecting"};
        // libcurl sends the URL path as the EHLO name, so the host name goes there
        // percent-encoded.
        const std::string url = std::string(ssl ? "smtps://" : "smtp://") + s_.server + ":" + std::to_string(s_.port) +
                                "/" + url_escape(ehlo_name());
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_USE_SSL, long(s_.security == "STARTTLS" ? CURLUSESSL_ALL : CURLUSESSL_NONE));
        verify_peers(curl_);
        // Bounds on every wait for the server: the connection, each reply,
        // any 10 s without progress, and a whole message.
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 10L);
        curl_easy_setopt(curl_, CURLOPT_SERVER_RESPONSE_TIMEOUT, 10L);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, 10L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, long(message_time_limit));
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        // With authentication 0 no credentials are set, so no AUTH is sent, and login_required
        // below stays false.
        if (s_.authentication != 0) {
            curl_easy_setopt(curl_, CURLOPT_USERNAME, s_.user.c_str());
            curl_easy_setopt(curl_, CURLOPT_PASSWORD, s_.pwd.c_str());
        }
        // The envelope sender is the login user, separate from the From header built from
        // email_from.
        const std::string from = "<" + s_.user + ">";
        curl_easy_setopt(curl_, CURLOPT_MAIL_FROM, from.c_str());
        // Delivered when at least one recipient is accepted (libcurl before 8.2 spells the option this way).
#if LIBCURL_VERSION_NUM >= 0x080200
        curl_easy_setopt(curl_, CURLOPT_MAIL_RCPT_ALLOWFAILS, 1L);
#else
        curl_easy_setopt(curl_, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);
#endif
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
        // Reset for each Attempt; the fourth field is `plain`, true for every security setting but
        // SSL.
        progress_ = Progress{&ctx_.log, false, false, false, !ssl};
        progress_.login_required = s_.authentication != 0;
        curl_easy_setopt(curl_, CURLOPT_DEBUGFUNCTION, on_debug);
        curl_easy_setopt(curl_, CURLOPT_DEBUGDATA, &progress_);
        curl_easy_setopt(curl_, CURLOPT_SOCKOPTFUNCTION, on_socket);
        curl_easy_setopt(curl_, CURLOPT_SOCKOPTDATA, &progress_);
        curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &progress_);
        // The progress callback runs only with NOPROGRESS 0, and the debug callback only with
        // VERBOSE 1; Progress depends on both. The debug callback takes the place of libcurl's own
        // verbose output.
        curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl_, CURLOPT_VERBOSE, 1L);
    }

    // One message on the connection (opened by the first one, then reused).
    void send(const std::vector<std::string>& envelope, const std::optional<std::string>& to, const char* step) {
        // Rebuilt for each message, so each carries its own Date; the subject and priority pass
        // through header_text.
        std::vector<std::string> headers{"From: " + from_header(s_.from), "Subject: " + header_text(subject_),
                                         "X-Priority: " + header_text(s_.priority),
                                         "Date: " + rfc5322_date(ctx_.seams.clock.now())};
        if (to) headers.push_back("To: " + header_text(*to));
        // Both lists stay owned while they grow through reset(append(release())), and they are
        // freed when send returns.
        std::unique_ptr<curl_slist, void (*)(curl_slist*)> rcpt(nullptr, curl_slist_free_all), hdr(nullptr, curl_slist_free_all);
        for (const auto& a : envelope) rcpt.reset(curl_slist_append(rcpt.release(), ("<" + a + ">").c_str()));
        curl_easy_setopt(curl_, CURLOPT_MAIL_RCPT, rcpt.get());

        std::unique_ptr<curl_mime, void (*)(curl_mime*)> mime(nullptr, curl_mime_free);
        std::string message;
        Upload upload{&message, 0, &progress_};
        // Without an attachment, the whole message is built as CRLF text and streamed through
        // on_read, so a skipped login stops all of it.
        if (attach_.empty()) {
            for (const auto& h : headers) message += h + "\r\n";
            message += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                       "Content-Transfer-Encoding: 8bit\r\n\r\n" + crlf(body_) + "\r\n";
            // The handle is reused, so MIME and header options left from an earlier message with
            // an attachment are cleared.
            curl_easy_setopt(curl_, CURLOPT_MIMEPOST, nullptr);
            curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
            curl_easy_setopt(curl_, CURLOPT_READFUNCTION, on_read);
            curl_easy_setopt(curl_, CURLOPT_READDATA, &upload);
            curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
        } else {
            // With an attachment, the headers go in as custom headers of a multipart message. The
            // text part streams through on_read with the same Upload, so the login check covers it
            // too. The audio part is Base64 encoded.
            for (const auto& h : headers) hdr.reset(curl_slist_append(hdr.release(), h.c_str()));
            mime.reset(curl_mime_init(curl_));
            curl_mimepart* text = curl_mime_addpart(mime.get());
            message = body_;
            // The size given is the body's length, which is exactly what on_read hands out.
            curl_mime_data_cb(text, curl_off_t(message.size()), on_read, nullptr, nullptr, &upload);
            curl_mime_type(text, "text/plain; charset=utf-8");
            curl_mime_encoder(text, "quoted-printable");
            curl_mimepart* audio = curl_mime_addpart(mime.get());
            curl_mime_data(audio, attachment_.data(), attachment_.size());
            curl_mime_type(audio, label_.type);
            curl_mime_encoder(audio, "base64");
            // With a file name libcurl marks the part "Content-Disposition: attachment".
            curl_mime_filename(audio, std::filesystem::path(attach_).filename().c_str());
            // UPLOAD is switched off so libcurl sends the MIME post rather than calling the read
            // function set by an earlier plain message.
            curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
            curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, hdr.get());
            curl_easy_setopt(curl_, CURLOPT_MIMEPOST, mime.get());
        }
        // Cleared so text left from an earlier perform is not added to this failure.
        error_[0] = 0;
        const CURLcode rc = curl_easy_perform(curl_);
        // Cleared right after perform, because rcpt, hdr and mime are freed when send returns
        // while the handle lives on.
        curl_easy_setopt(curl_, CURLOPT_MAIL_RCPT, nullptr);
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(curl_, CURLOPT_MIMEPOST, nullptr);
        // Checked before `rc`: the abort from on_progress or on_read also returns an error code,
        // but it is reported as a login failure.
        if (progress_.unauthenticated)
            throw AttemptFailed{"SMTPAuthenticationError",
                                "email_authentication is on but the server offers no login (AUTH); "
                                "the mail was not sent without it",
                                "logging in"};
        if (rc != CURLE_OK) {
            std::string message = curl_easy_strerror(rc);
            if (error_[0]) message += ": " + std::string(error_);
            // The code of the server's last reply, added only when one was seen.
            long response = 0;
            curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &response);
            if (response) message += " (server answered " + std::to_string(response) + ")";
            throw AttemptFailed{"SMTPError " + std::to_string(int(rc)), message, step};
        }
    }

    // These references point at mail's locals; the Attempt is created and run in one expression
    // there, so they outlive it.
    Context& ctx_;
    const MailSettings& s_;
    const std::string& subject_;
    const std::string& body_;
    const std::string& attach_;
    const std::string& attachment_;
    Label label_;
    CURL* curl_ = nullptr;
    // Their addresses are handed to libcurl in connect, so they must stay in place for the
    // handle's whole life.
    Progress progress_{};
    char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace

std::string header_text(const std::string& value) {
    std::string clean = value;
    for (char& c : clean)
        if (c == '\r' || c == '\n') c = ' ';
    // Pure ASCII goes out as it is once CR and LF are blanks. Any other value becomes
    // encoded-words in full.
    if (std::all_of(clean.begin(), clean.end(), [](unsigned char c) { return c < 0x80; })) return clean;
    // Encoded-words of at most 45 bytes of text each (75 characters encoded),
    // never splitting a UTF-8 character.
    std::string out;
    size_t pos = 0;
    while (pos < clean.size()) {
        size_t len = std::min<size_t>(45, clean.size() - pos);
        while (pos + len < clean.size() && (static_cast<unsigned char>(clean[pos + len]) & 0xC0) == 0x80) --len;
        // Each word after the first is folded onto a continuation line (CRLF plus a blank).
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?b?" + base64_encode(clean.substr(pos, len)) + "?=";
        pos += len;
    }
    return out;
}

std::string from_header(const std::string& value) {
    // "Name <address>": only the name may become encoded-words; the address
    // must stay as it is for the From address to be read.
    const auto open = value.rfind('<');
    // No '<', a value not ending in '>', or one starting with '<' (such as "<a@b>") is treated as
    // plain header text.
    if (open == std::string::npos || value.back() != '>' || open == 0) return header_text(value);
    // "Alarm Desk <desk@x>" splits into the name "Alarm Desk" and the address "<desk@x>", with the
    // address passed through header_text.
    std::string name(trim(std::string_view(value).substr(0, open)));
    const std::string address = header_text(value.substr(open));
    // Quotes are removed only when the name will be encoded; a quoted ASCII name keeps its quotes
    // because header_text returns ASCII unchanged.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"' &&
        std::any_of(name.begin(), name.end(), [](unsigned char c) { return c >= 0x80; }))
        name = name.substr(1, name.size() - 2);  // an encoded-word may not stand inside quotes
    if (name.empty()) return address;
    return header_text(name) + " " + address;
}

std::string rfc5322_date(Clock::WallTime when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // tm_gmtoff is seconds east of UTC; in minutes, -300 prints "-0500" and 330 prints "+0530".
    const long offset = tm.tm_gmtoff / 60;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday], tm.tm_mday,
                  months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                  std::labs(offset) / 60, std::labs(offset) % 60);
    return buf;
}

MailResult mail(Context& ctx, const std::string& to, const std::string& subject, const std::string& body,
                const std::string& attach) {
    MailSettings s;
    {
        std::lock_guard guard(ctx.lock);
        const Settings& c = ctx.settings;
        // Copied once, so settings changed during the attempts do not affect this mail.
        s = {c.email_server, c.email_security, c.email_user, c.email_pwd, c.email_from, c.email_priority,
             c.email_send_sequential, c.email_port, c.email_authentication, c.bcc, c.copy_from_email};
    }
    const Label label = attachment_label(attach);
    // The text shown in the result is the caller's list minus trailing commas, refused addresses
    // included.
    const std::string shown_to = without_trailing_commas(to);
    // Addresses that could carry SMTP or header syntax are refused.
    std::vector<std::string> addresses;
    for (const auto& a : split_addresses(to)) {
        if (a.empty()) continue;
        // CR, LF, angle brackets and blanks are refused; the refused address is logged through
        // header_text so it stays on one log line.
        if (a.find_first_of("\r\n<> ") != std::string::npos) {
            ctx.log.write("address refused, not sent to: " + header_text(a));
            continue;
        }
        addresses.push_back(a);
    }
    auto failure = [&](const AttemptFailed& f) {
        return MailResult{0, f.type + "\n" + f.message + "\nin mail, " + f.location + "\n While trying to send to:\n" +
                                 shown_to};
    };
    auto report = [&](const AttemptFailed& f) {
        ctx.log.write("ERROR in mail > " + f.location + ": " + f.type + ": " + f.message);
    };
    // No attempt could do better: nobody to send to.
    if (addresses.empty()) {
        const AttemptFailed nobody{"MailError", "no address to send to", "reading the addresses"};
        report(nobody);
        return failure(nobody);
    }
    AttemptFailed last{"MailError", "not attempted", "sending"};
    for (int n = 1; n <= 3; ++n) {
        try {
            // The attachment is read again on each attempt; an unreadable file counts as a failed
            // attempt and is retried.
            std::string attachment;
            if (!attach.empty()) {
                std::ifstream in(ctx.workdir / attach, std::ios::binary);
                if (!in) throw AttemptFailed{"FileNotFoundError", "cannot read " + attach, "reading the attachment"};
                std::ostringstream bytes;
                bytes << in.rdbuf();
                attachment = bytes.str();
            }
            // Each try gets a fresh Attempt with a new handle and connection, closed when this
            // expression ends. A retry starts again with the group message, even when an earlier
            // try had already sent some messages.
            Attempt(ctx, s, subject, body, attach, attachment, label).run(addresses);
            return {1, std::string(label.label) + " Emails sent succesfully to:\n" + shown_to};
        } catch (const AttemptFailed& f) {
            last = f;
        } catch (const std::exception& e) {
            // Any other exception is recorded under the step "sending".
            last = {"MailError", e.what(), "sending"};
        }
        report(last);
        // Waits only between attempts: three attempts, two 5 s waits.
        if (n < 3) {
            ctx.log.write("Email not sent via " + s.server + " on port " + std::to_string(s.port) + " using " +
                          s.security + " on attempt " + std::to_string(n) + " trying again in five seconds for " + subject);
            wait_sec(ctx.seams.clock, 5);
        }
    }
    ctx.log.write("max retries exceeded, failed to send email");
    return failure(last);
}

}  // namespace quallis
