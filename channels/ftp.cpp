/*
 * Wraps one libcurl easy handle for FTP transfers to a single account. The constructor sets the
 * shared options once. store, append, retrieve and list each reconfigure the handle per call and
 * all go through perform, which builds the URL and sorts failures by step. A debug callback
 * watches the server's reply codes so that a failure can be blamed on connecting, logging in or
 * the transfer. Since the handle is reused, each call resets the upload, append and list options
 * it does not want.
 */
#include "channels/ftp.h"

#include <cstring>
#include <memory>
#include <sstream>

#include "core/atomic_file.h"
#include "core/curl_options.h"

namespace quallis {
namespace {

// The upload's bytes, with `at` advancing as libcurl pulls data through on_read.
struct Source {
    std::string_view bytes;
    size_t at = 0;
};

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
    auto* source = static_cast<Source*>(user);
    // Hands over at most the buffer's size; returning 0 once `at` reaches the end tells libcurl
    // the upload is complete.
    const size_t count = std::min(size * n, source->bytes.size() - source->at);
    std::memcpy(buffer, source->bytes.data() + source->at, count);
    source->at += count;
    return count;
}

// Watches the server's replies: 220 greets, 230 confirms the login.
int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    // Only incoming server reply lines count, and a line shorter than three bytes carries no code.
    if (type != CURLINFO_HEADER_IN || size < 3) return 0;
    auto* progress = static_cast<FtpConnection::Progress*>(user);
    const std::string_view reply(data, size);
    if (reply.substr(0, 3) == "220") progress->greeted = true;
    if (reply.substr(0, 3) == "230") progress->logged_in = true;
    return 0;
}

std::string escaped(std::string_view segment) {
    // Each path segment is percent-encoded on its own so the slashes between segments stay
    // separators: a b/c.wav becomes a%20b/c.wav.
    char* e = curl_easy_escape(nullptr, segment.data(), int(segment.size()));
    if (!e) throw std::bad_alloc();
    std::string out(e);
    curl_free(e);
    return out;
}

}  // namespace

FtpConnection::FtpConnection(FtpAccount account, long time_limit)
    : account_(std::move(account)), curl_(curl_easy_init()) {
    if (!curl_) throw FtpError(FtpStep::connect, "libcurl cannot start");
    // Restricts the handle to FTP, so no URL can make it use another protocol.
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(curl_, CURLOPT_USERNAME, account_.user.c_str());
    curl_easy_setopt(curl_, CURLOPT_PASSWORD, account_.password.c_str());
    // No ACCT: an empty account (for servers that ask for one after PASS)
    // leaks a copy per connection in libcurl 7.88, in a process that runs for
    // months; servers asking for ACCT are not met in practice.
    curl_easy_setopt(curl_, CURLOPT_FTP_USE_EPSV, 1L);
    // Binary mode, so audio bytes arrive unchanged.
    curl_easy_setopt(curl_, CURLOPT_TRANSFERTEXT, 0L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl_, CURLOPT_SERVER_RESPONSE_TIMEOUT, 10L);
    // Aborts a transfer that moves under 1 byte per second for 10 s, while time_limit caps the
    // whole operation in seconds.
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, 10L);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, time_limit);
    // Keeps libcurl from using signals for its timeouts, which threaded programs need.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(curl_, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(curl_, CURLOPT_DEBUGDATA, &progress_);
    // Verbose mode is what makes libcurl call the debug function; without it on_debug sees no
    // replies.
    curl_easy_setopt(curl_, CURLOPT_VERBOSE, 1L);
}

FtpConnection::~FtpConnection() { curl_easy_cleanup(curl_); }

std::string FtpConnection::url(const std::string& remote_name) const {
    std::string path;
    std::string_view rest = remote_name;
    // A name from the root is "/..." on the server: %2F keeps curl from taking
    // the leading slash as the URL's own.
    if (!rest.empty() && rest.front() == '/') {
        path = "%2F";
        rest.remove_prefix(1);
    }
    for (size_t start = 0;;) {
        const size_t slash = rest.find('/', start);
        path += escaped(rest.substr(start, slash == std::string_view::npos ? rest.npos : slash - start));
        if (slash == std::string_view::npos) break;
        path += '/';
        start = slash + 1;
    }
    const bool ipv6 = account_.server.find(':') != std::string::npos;
    return "ftp://" + (ipv6 ? "[" + account_.server + "]" : account_.server) + ":" + std::to_string(account_.port) + "/" +
           path;
}

void FtpConnection::perform(const std::string& remote_name, const char* what) {
    *error_ = 0;
    const std::string address = url(remote_name);
    curl_easy_setopt(curl_, CURLOPT_URL, address.c_str());
    const CURLcode result = curl_easy_perform(curl_);
    if (result == CURLE_OK) return;
    const std::string why = *error_ ? error_ : curl_easy_strerror(result);
    // No 220 greeting means connecting failed. A greeting without 230, or an explicit denial,
    // means login failed. Anything else is a transfer failure.
    if (!progress_.greeted) throw FtpError(FtpStep::connect, "cannot connect to " + account_.server + ": " + why);
    if (!progress_.logged_in || result == CURLE_LOGIN_DENIED)
        throw FtpError(FtpStep::login, "login refused by " + account_.server + ": " + why);
    throw FtpError(FtpStep::transfer, std::string(what) + " " + remote_name + " failed on " + account_.server + ": " + why);
}

void FtpConnection::upload(const std::string& remote_name, std::string_view bytes, bool append) {
    // `source` lives in this frame, and perform finishes before upload returns, so the read
    // callback never outlives it.
    Source source{bytes};
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl_, CURLOPT_APPEND, append ? 1L : 0L);
    curl_easy_setopt(curl_, CURLOPT_DIRLISTONLY, 0L);
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl_, CURLOPT_READDATA, &source);
    // Declares the size up front so the server receives exactly bytes.size() bytes.
    curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, curl_off_t(bytes.size()));
    perform(remote_name, append ? "appending to" : "storing");
}

void FtpConnection::store(const std::string& remote_name, std::string_view bytes) { upload(remote_name, bytes, false); }

void FtpConnection::append(const std::string& remote_name, std::string_view bytes) { upload(remote_name, bytes, true); }

void FtpConnection::store_file(const std::filesystem::path& local_file, const std::string& remote_name) {
    // The whole file is read into memory before the transfer starts.
    store(remote_name, read_whole_file(local_file));
}

std::string FtpConnection::download(const std::string& remote_name, bool names_only, const char* what) {
    std::string content;
    curl_easy_setopt(curl_, CURLOPT_UPLOAD, 0L);
    curl_easy_setopt(curl_, CURLOPT_APPEND, 0L);
    // With names_only the folder's names are listed; otherwise the file's contents are fetched.
    curl_easy_setopt(curl_, CURLOPT_DIRLISTONLY, names_only ? 1L : 0L);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &content);
    perform(remote_name, what);
    return content;
}

std::string FtpConnection::retrieve(const std::string& remote_name) { return download(remote_name, false, "retrieving"); }

std::vector<std::string> FtpConnection::list() {
    const std::string content = download("./", true, "listing");  // the login folder
    std::vector<std::string> names;
    std::istringstream lines(content);
    // Names come one per line; a CR ending is stripped and blank lines are skipped.
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) names.push_back(line);
    }
    return names;
}

}  // namespace quallis
