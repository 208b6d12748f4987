#pragma once
#include <string>
#include <vector>

#include "channels/mail_result.h"
#include "core/context.h"

namespace quallis {

// Sends one mail over SMTP with the settings' account: to every address of
// `to` (comma separated, trailing commas allowed), as one group message and,
// for carriers' gateways or "all", one message per address, with `attach`
// (a path in the working folder) attached when not empty. Three attempts, 5 s
// apart. Never throws; the password never reaches a log line or the result.
// The server's certificate is checked against the system's trust store, or
// the file named by the environment variable QUALLIS_CA_FILE.
MailResult mail(Context& ctx, const std::string& to, const std::string& subject, const std::string& body,
                const std::string& attach);

// The gateways that get one message per address in "Verizon" mode.
inline constexpr const char* carrier_sms_gateway = "vtext.com";
inline constexpr const char* carrier_mms_gateway = "vzwpix.com";

// Header text as sent: CR and LF become blanks; text outside ASCII becomes
// RFC 2047 encoded-words.
std::string header_text(const std::string& value);
// The From header for `email_from`: in "Name <address>" only the name is
// encoded, so the address stays readable.
std::string from_header(const std::string& value);
// Every message must be through within this many seconds (each server reply
// within 10 s).
inline constexpr int message_time_limit = 120;
// "Tue, 15 Dec 2026 06:30:00 -0500" for a local time.
std::string rfc5322_date(Clock::WallTime when);

}  // namespace quallis
