/*
 * Fetches the tone file named in remote.cfg over HTTP or HTTPS, deciphers it when a key is set,
 * checks and parses it, strips hook commands when the transfer was not verified HTTPS, and
 * installs it as tones.cfg by renaming temp. read_remote_tone_file calls remote_settings, then
 * download, then drop_hook_commands. Any exception up to the UTF-8 check is logged and becomes the
 * abandoned outcome, so the caller reads the local file; problems after parsing begins give failed
 * instead.
 */
#include "tonesource/remote_tone_source.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "core/atomic_file.h"
#include "core/curl_options.h"
#include "core/secrets.h"
#include "core/time_text.h"
#include "tonesource/des_cipher.h"

namespace quallis {
namespace {

// A tone file is a few kilobytes; a server sending more is not a tone source.
constexpr size_t max_download = 16 << 20;

// Marks a reason to give up on the remote file; it is caught with all other std::exception types,
// and its message goes into the log line.
struct Abandoned : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct RemoteSettings {
    std::string url, proxy, key;
};

// Only the first section is read. A missing proxy or key becomes "", and an empty key later means
// the download is taken as plain text.
RemoteSettings remote_settings(const IniFile& file) {
    const auto sections = file.sections();
    if (sections.empty()) throw Abandoned("remote.cfg has no section");
    const IniValue url = file.get(sections.front(), "url");
    if (!url.present() || url.text.empty()) throw Abandoned("remote.cfg has no readable URL");
    const IniValue proxy = file.get(sections.front(), "proxy");
    const IniValue key = file.get(sections.front(), "key");
    return {url.text, proxy.present() ? proxy.text : "", key.present() ? key.text : ""};
}

// Returning a count other than size * n makes libcurl abort the transfer, so a body past
// max_download fails as "unreachable" rather than being cut short.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* body = static_cast<std::string*>(user);
    if (body->size() + size * n > max_download) return 0;
    body->append(data, size * n);
    return size * n;
}

struct Download {
    std::string body;
    bool verified = false;  // over HTTPS with the certificate checked
};

Download download(const RemoteSettings& s) {
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw Abandoned("libcurl cannot start");
    CURL* c = curl.get();
    Download d;
    char error[CURL_ERROR_SIZE] = "";
    std::string lower = s.url;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    // The lowered copy makes the scheme test case-insensitive; it only decides whether the proxy
    // is applied.
    const bool https = lower.rfind("https://", 0) == 0;
    curl_easy_setopt(c, CURLOPT_URL, s.url.c_str());
    // Only HTTP and HTTPS URLs are accepted for this transfer.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    verify_peers(c);
    // The proxy serves plain HTTP only; "" also keeps proxies from the environment out.
    curl_easy_setopt(c, CURLOPT_PROXY, !https ? s.proxy.c_str() : "");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
    // Under 1 byte per second for 5 seconds aborts. With the 5-second connect limit and the
    // 60-second total, a stalled server cannot hold up the load for long.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 5L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &d.body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    const CURLcode result = curl_easy_perform(c);
    if (result != CURLE_OK)
        throw Abandoned(std::string(result == CURLE_OPERATION_TIMEDOUT ? "time-out" : "unreachable") + ": " +
                        (*error ? error : curl_easy_strerror(result)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Only 2xx counts as success; a redirect status that was not followed also lands here.
    if (status < 200 || status > 299) throw Abandoned("the server answered with status " + std::to_string(status));
    const char* scheme = nullptr;
    curl_easy_getinfo(c, CURLINFO_SCHEME, &scheme);
    // verified comes from the scheme libcurl actually used, which it reports in upper case, not
    // from the configured URL.
    d.verified = scheme && std::string_view(scheme) == "HTTPS";
    return d;
}

// Hook commands run programs: a file that came unauthenticated loses them.
std::vector<std::string> drop_hook_commands(IniFile& ini) {
    // The named sections plus the default section when present, so its keys are stripped too. The
    // result lists the sections that lost at least one key, for the log.
    std::vector<std::string> sections = ini.sections(), dropped;
    if (ini.has_section(IniFile::default_section)) sections.push_back(IniFile::default_section);
    for (const auto& section : sections) {
        bool had = false;
        for (const char* key : {"alert_command", "post_email_command"})
            if (ini.raw(section, key)) {
                ini.remove_key(section, key);
                had = true;
            }
        if (had) dropped.push_back(section);
    }
    return dropped;
}

}  // namespace

RemoteToneFile read_remote_tone_file(Context& ctx) {
    const auto remote_cfg = ctx.path("remote.cfg");
    std::error_code ec;
    // No remote.cfg gives the default none outcome; an error from exists also counts as absent.
    if (!std::filesystem::exists(remote_cfg, ec)) return {};
    const auto temp = ctx.path("temp");
    std::string text;
    bool verified = false;
    try {
        const RemoteSettings s = remote_settings(IniFile::load(remote_cfg));
        Download d = download(s);
        verified = d.verified;
        // The raw download goes to temp first; with a key, temp is then overwritten with the plain
        // text, so the later rename installs deciphered text.
        if (!write_file_atomically(temp, d.body)) throw Abandoned("temp cannot be written");
        text = std::move(d.body);
        if (!s.key.empty()) {
            if (s.key.size() != des_key_length) throw Abandoned("the key is not 8 characters");
            auto plain = des_ecb_decipher(text, s.key);
            if (!plain) throw Abandoned("cannot decipher: the download is not whole 8-byte blocks");
            text = std::move(*plain);
            if (!write_file_atomically(temp, text)) throw Abandoned("temp cannot be written");
        }
        // With a key, bytes that are not UTF-8 after deciphering point to a wrong key, hence the
        // two different messages.
        if (!valid_utf8(text))
            throw Abandoned(s.key.empty() ? "the download is not text" : "cannot decipher: check the key");
    } catch (const std::exception& e) {
        ctx.log.write("remote tone file not used (" + std::string(e.what()) + "); reading the local tones.cfg");
        return {RemoteToneFile::Outcome::abandoned, std::nullopt};
    }

    // From here on, problems return failed rather than abandoned, so the local tones.cfg is not
    // read instead.
    auto ini = parse_tone_text(ctx, text, true);
    if (!ini) return {RemoteToneFile::Outcome::failed, std::nullopt};
    ToneFile file;
    file.ini = std::move(*ini);
    // A server answering with nothing must not silence the monitor.
    if (file.ini.sections().empty()) {
        ctx.log.write("the remote tone file holds no tone sets: not installed, the tone sets in force stay");
        return {RemoteToneFile::Outcome::failed, std::nullopt};
    }
    if (!verified) {
        const auto dropped = drop_hook_commands(file.ini);
        if (!dropped.empty()) {
            std::string names;
            for (const auto& n : dropped) names += (names.empty() ? "" : ", ") + n;
            ctx.log.write("hook commands dropped from the tone file fetched over plain HTTP (" + names +
                          "): only a verified HTTPS source may set them");
            // temp is rewritten without the hook keys, so the installed tones.cfg matches the file
            // returned to the caller.
            if (!write_file_atomically(temp, file.ini.to_text())) {
                report_error(ctx.log, "readtonefile", Failure("temp", "temp cannot be written"));
                return {RemoteToneFile::Outcome::failed, std::nullopt};
            }
        }
    }
    // One rename: tones.cfg is the old file or the new one, never none.
    std::filesystem::rename(temp, ctx.path("tones.cfg"), ec);
    // A failed rename is only logged; the parsed file is still returned as loaded.
    if (ec) report_error(ctx.log, "readtonefile", Failure("installing tones.cfg", ec.message()));
    file.parsed = parse_for_comparison(file.ini);
    ctx.log.write("Successfully retrieved remote tone info at " + time_text(ctx.seams.clock.now()));
    return {RemoteToneFile::Outcome::loaded, std::move(file)};
}

}  // namespace quallis
