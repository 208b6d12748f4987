/*
 * Serves the UI pages over HTTP with civetweb and keeps one WebSocket channel per open page at
 * "/bridge". start registers serve for ordinary requests and four channel callbacks
 * (accept_channel, channel_ready, message, channel_closed), and each callback reaches the Impl
 * through civetweb's user-data pointer. Every request is checked against the machine's own names.
 * A connection from a non-loopback address must first log in, which stores a token with an end
 * time in the sessions map. Each page owns a Page whose sender thread drains a bounded queue
 * filled by write_status_line, while replies to calls are written straight from the civetweb
 * thread under the connection lock.
 */
#include "ui/bridge.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/paths.h"
#include "core/wait.h"
#include "ui/operations.h"

namespace quallis {
namespace {

using json = nlohmann::json;

// Lines a page may fall behind by before its oldest are dropped.
constexpr size_t page_queue_limit = 1000;
// How long a login from another machine lasts.
constexpr double session_seconds = 12 * 3600;
// The cookie that carries a session token; login sets it and admitted reads it back, so both go
// through this one constant.
constexpr const char* session_cookie = "quallis_session";

// The login form, which posts a "password" field to /login; failed adds the alert paragraph shown
// after a refused password.
std::string login_page(bool failed) {
    return std::string(R"(<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Quallis login</title></head>
<body><h1>Quallis</h1>)") +
           (failed ? R"(<p role="alert">That password is not right.</p>)" : "") +
           R"(<form method="post" action="/login"><label>Password <input type="password" name="password" autofocus></label>
<button>Log in</button></form></body></html>)";
}

// Shown to each non-loopback request while gui_password is empty, before any login route is
// reached.
constexpr const char* no_password_page =
    R"(<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>Quallis</title></head>
<body><h1>Quallis</h1><p>Remote access is on, but no UI password is set yet. On the monitor's own machine, set
<code>gui_password</code> on the settings page (or in config.cfg, where it is stored protected at the next save);
then log in here with it.</p></body></html>)";

// 32 bytes from OpenSSL's generator as 64 lowercase hex characters, high nibble first, so the byte
// 0xA7 gives "a7". A generator failure throws instead of returning a token, and 64 characters fit
// the 128-byte buffer in admitted.
std::string random_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw Failure("login", "no random bytes for a session");
    static const char* hex = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) token += {hex[b >> 4], hex[b & 15]};
    return token;
}

// Equal passwords, compared in time that does not depend on where they differ.
bool same_password(const std::string& given, const std::string& stored) {
    // Hashing both sides first gives two 32-byte digests, so CRYPTO_memcmp always compares buffers
    // of the same length, whatever the lengths of the passwords.
    unsigned char a[EVP_MAX_MD_SIZE], b[EVP_MAX_MD_SIZE];
    unsigned int la = 0, lb = 0;
    EVP_Digest(given.data(), given.size(), a, &la, EVP_sha256(), nullptr);
    EVP_Digest(stored.data(), stored.size(), b, &lb, EVP_sha256(), nullptr);
    return la == lb && CRYPTO_memcmp(a, b, la) == 0;
}

// Writes a whole HTTP/1.1 response by hand. extra_headers must be empty or end in "\r\n", since it
// is pasted just before the Connection line. no-store keeps login pages and redirects out of
// caches, and a redirect passes an empty body so Content-Length is 0.
void send_page(mg_connection* conn, int status, const char* reason, const std::string& body,
               const std::string& extra_headers = "") {
    mg_printf(conn,
              "HTTP/1.1 %d %s\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: %zu\r\n"
              "Cache-Control: no-store\r\n%sConnection: close\r\n\r\n",
              status, reason, body.size(), extra_headers.c_str());
    mg_write(conn, body.data(), body.size());
}

bool is_loopback(const std::string& address) {
    return address.rfind("127.", 0) == 0 || address == "::1" || address == "::ffff:127.0.0.1";
}

// The host part of a Host header: "localhost:8080" -> "localhost", "[::1]:80" -> "[::1]".
std::string host_name(const std::string& header) {
    // An IPv6 literal keeps its brackets to match the bracketed forms in own_names. Without a "]",
    // find gives npos, npos + 1 wraps to 0, and the name is empty.
    if (!header.empty() && header[0] == '[') return header.substr(0, header.find(']') + 1);
    // Without a colon the whole header is the name; an empty Host gives an empty name, which the
    // name set never holds.
    return header.substr(0, header.find(':'));
}

// Names and addresses by which this machine may be asked for.
std::set<std::string> own_names(bool all_interfaces) {
    // The loopback names are always in the set; with all_interfaces the host name and every
    // interface address are added.
    std::set<std::string> names{"localhost", "127.0.0.1", "[::1]"};
    if (!all_interfaces) return names;
    char host[256] = {};
    // The zeroed buffer and the one byte held back keep the name terminated even if gethostname
    // truncates it.
    if (::gethostname(host, sizeof host - 1) == 0) names.insert(host);
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            // Interfaces that have no address are skipped.
            if (!a->ifa_addr) continue;
            char text[INET6_ADDRSTRLEN] = {};
            if (a->ifa_addr->sa_family == AF_INET &&
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text))
                names.insert(text);
            if (a->ifa_addr->sa_family == AF_INET6 &&
                ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text))
                names.insert(std::string("[") + text + "]");
        }
        ::freeifaddrs(list);
    }
    return names;
}

// A missing header reads as empty text, so callers compare strings with no null checks.
std::string header(const mg_connection* conn, const char* name) {
    const char* v = mg_get_header(conn, name);
    return v ? v : "";
}

}  // namespace

// One open page: its channel and the sender that writes to it.
struct Page {
    // The civetweb connection this page's frames go to; channel_ready sets it before the sender
    // starts.
    mg_connection* conn = nullptr;
    // "address:port" text, listed by open_pages.
    std::string address;
    // Guards queue and closing.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::string> queue;
    std::string partial;  // a message arriving in several frames
    // Once set, send drops new lines and run returns at its next wake, even with lines still
    // queued.
    bool closing = false;
    // Runs run; close joins it.
    std::thread sender;

    // With the queue at page_queue_limit the oldest line is dropped first, so a stalled page holds
    // at most 1000 lines and the caller never waits on the network.
    void send(std::string message) {
        {
            std::lock_guard guard(mutex);
            if (closing) return;
            if (queue.size() >= page_queue_limit) queue.pop_front();
            queue.push_back(std::move(message));
        }
        wake.notify_one();
    }
    // The lock is released around write, so send can keep queuing while a slow frame goes out.
    // closing is checked before the queue, so lines still pending at close are abandoned.
    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return closing || !queue.empty(); });
            if (closing) return;
            const std::string message = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            write(message);
            lock.lock();
        }
    }
    // One frame to the page; the connection's lock keeps a reply and a
    // status line from interleaving.
    void write(const std::string& message) {
        mg_lock_connection(conn);
        mg_websocket_write(conn, MG_WEBSOCKET_OPCODE_TEXT, message.data(), message.size());
        mg_unlock_connection(conn);
    }
    // Sets closing and then joins the sender. It must not run on the sender thread itself, because
    // a thread cannot join itself.
    void close() {
        {
            std::lock_guard guard(mutex);
            closing = true;
        }
        wake.notify_one();
        if (sender.joinable()) sender.join();
    }
};

// The state behind UiBridge, passed to every civetweb callback as user data. Its methods run on
// civetweb's worker threads at the same time, so each shared map has its own mutex.
struct UiBridge::Impl {
    Context& ctx;
    BridgeOptions options;
    mg_context* server = nullptr;
    std::mutex names_mutex;
    // A cache of own_names, replaced by own_name when a name is not found.
    std::set<std::string> names;
    // The roots that served files must lie within; start sets them.
    std::filesystem::path gui, audio;
    mutable std::mutex pages_mutex;
    // Keyed by connection. The shared_ptr lets a caller keep a Page alive after channel_closed
    // erases it.
    std::map<const mg_connection*, std::shared_ptr<Page>> pages;
    std::mutex sessions_mutex;
    std::map<std::string, double> sessions;  // token -> end, on the monotonic clock
    // Wrong passwords in a row from any client, reset by a right one; guarded by sessions_mutex.
    int failed_logins = 0;

    explicit Impl(Context& c) : ctx(c) {}

    // Read under ctx.lock on each call, so a password changed on the settings page applies from
    // the next request.
    std::string ui_password() {
        std::lock_guard guard(ctx.lock);
        return ctx.settings.gui_password;
    }

    // A connection from this machine, or one that logged in.
    bool admitted(const mg_connection* conn) {
        if (from_this_machine(conn)) return true;
        // Room for the 64-character tokens; mg_get_cookie returns zero or less when the cookie is
        // absent or unusable.
        char token[128] = {};
        const char* cookies = mg_get_header(conn, "Cookie");
        if (!cookies || mg_get_cookie(cookies, session_cookie, token, sizeof token) <= 0) return false;
        std::lock_guard guard(sessions_mutex);
        const auto it = sessions.find(token);
        if (it == sessions.end()) return false;
        // An expired session is erased here, when it is next presented.
        if (it->second < ctx.seams.clock.monotonic()) {
            sessions.erase(it);
            return false;
        }
        return true;
    }

    // POST /login from another machine: a session cookie for the right
    // password; a wrong one waits a second more for each failure in a row.
    int login(mg_connection* conn) {
        // The form post must carry an Origin of this server, so a form on another site cannot post
        // to /login; the comma expression returns 403.
        if (!own_origin(conn)) return mg_send_http_error(conn, 403, "%s", "Log in from this server's own page."), 403;
        // One mg_read of at most 4096 bytes; a negative result leaves an empty body.
        std::string body(4096, '\0');
        const int got = mg_read(conn, body.data(), body.size());
        body.resize(size_t(std::max(got, 0)));
        char given[1024] = {};
        // A password that is absent, or too long for the 1024-byte buffer, reads as empty.
        if (mg_get_var(body.c_str(), body.size(), "password", given, sizeof given) < 0) given[0] = 0;
        const std::string stored = ui_password();
        // An empty stored password never matches, not even an empty given one.
        if (!stored.empty() && same_password(given, stored)) {
            const std::string token = random_token();
            {
                std::lock_guard guard(sessions_mutex);
                failed_logins = 0;
                // The session ends 12 hours on: a login at monotonic 100 s lasts until 43300 s.
                sessions[token] = ctx.seams.clock.monotonic() + session_seconds;
            }
            ctx.log.write("UI login from " + std::string(mg_get_request_info(conn)->remote_addr));
            // HttpOnly keeps page scripts from reading the token, and SameSite=Strict keeps
            // cross-site requests from carrying it.
            send_page(conn, 303, "See Other", "",
                      "Location: /index.html\r\nSet-Cookie: " + std::string(session_cookie) + "=" + token +
                          "; Path=/; HttpOnly; SameSite=Strict\r\n");
            return 303;
        }
        int delay;
        {
            std::lock_guard guard(sessions_mutex);
            // The wait grows by one second per failure in a row and stops at ten: 1 s for the
            // first, 3 s for the third, 10 s for the twelfth. The sleep is outside sessions_mutex,
            // so other logins go on meanwhile.
            delay = std::min(++failed_logins, 10);
        }
        ctx.log.write("UI login refused from " + std::string(mg_get_request_info(conn)->remote_addr));
        ctx.seams.clock.sleep(delay);
        send_page(conn, 403, "Forbidden", login_page(true));
        return 403;
    }

    // One of this machine's names; its addresses are looked up again when a
    // name is not known yet (an address may come and go while it runs).
    bool own_name(const std::string& name) {
        {
            std::lock_guard guard(names_mutex);
            if (names.count(name)) return true;
        }
        // Without all_interfaces the set holds only the fixed loopback names, so a lookup could
        // find nothing new.
        if (!options.all_interfaces) return false;
        // The lookup runs outside the lock, and the whole set is replaced, so an address that has
        // gone is dropped as well.
        auto fresh = own_names(true);
        std::lock_guard guard(names_mutex);
        names = std::move(fresh);
        return names.count(name) > 0;
    }
    // Only the name part of Host is compared; its port is not.
    bool host_allowed(const mg_connection* conn) { return own_name(host_name(header(conn, "Host"))); }
    // The page was loaded from this server: "http://<one of its names>:<its port>".
    bool own_origin(const mg_connection* conn) {
        const std::string origin = header(conn, "Origin");
        const std::string scheme = "http://";
        // Only an http origin passes, so a missing Origin header fails here.
        if (origin.rfind(scheme, 0) != 0) return false;
        const std::string authority = origin.substr(scheme.size());
        const std::string name = host_name(authority);
        const std::string rest = authority.substr(name.size());
        const std::string port = rest.empty() ? "80" : rest[0] == ':' ? rest.substr(1) : "";
        return own_name(name) && port == std::to_string(options.port);
    }
    // Decided by the remote address alone, so loopback clients skip the login entirely.
    static bool from_this_machine(const mg_connection* conn) { return is_loopback(mg_get_request_info(conn)->remote_addr); }

    // The file a request names inside `root`, or nothing: no "..", no hidden
    // names, and no way out through a link.
    static std::optional<std::filesystem::path> file_in(const std::filesystem::path& root, const std::string& relative) {
        namespace fs = std::filesystem;
        std::error_code ec;
        // The root is resolved once so it can be compared with the resolved file path; a missing
        // root gives nothing.
        const fs::path base = fs::canonical(root, ec);
        if (ec || relative.empty()) return std::nullopt;
        // Every component is checked: "..", any name starting with "." such as "css/.env", and any
        // backslash.
        for (const auto& part : fs::path(relative))
            if (part == ".." || part.string().rfind('.', 0) == 0 || part.string().find('\\') != std::string::npos)
                return std::nullopt;
        // canonical follows links, so lies_within sees the real location; directories and missing
        // files give nothing.
        const fs::path file = fs::canonical(base / relative, ec);
        if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
        if (!lies_within(base, file)) return std::nullopt;
        return file;
    }

    int serve(mg_connection* conn) {
        const mg_request_info* info = mg_get_request_info(conn);
        const std::string method = info->request_method;
        // The Host check comes first for every client, loopback included.
        if (!host_allowed(conn)) return mg_send_http_error(conn, 403, "%s", "This server answers to its own names only."), 403;
        std::string uri = info->local_uri_raw ? info->local_uri_raw : "/";
        if (!from_this_machine(conn)) {
            // For remote clients the order is: password set, login routes, session; only then the
            // method and the file.
            if (ui_password().empty()) return send_page(conn, 403, "Forbidden", no_password_page), 403;
            if (uri == "/login" && method == "POST") return login(conn);
            if (uri == "/login") return send_page(conn, 200, "OK", login_page(false)), 200;
            if (!admitted(conn)) return send_page(conn, 303, "See Other", "", "Location: /login\r\n"), 303;
        }
        // HEAD is let through along with GET.
        if (method != "GET" && method != "HEAD") return mg_send_http_error(conn, 405, "%s", "Only GET is served."), 405;
        if (uri == "/") uri = "/index.html";
        std::optional<std::filesystem::path> file;
        // "/audio/x.mp3" strips its 7-character prefix and looks up "x.mp3" under audio; any other
        // URI drops its leading slash and is looked up under gui.
        if (uri.rfind("/audio/", 0) == 0)
            file = file_in(audio, uri.substr(7));
        else
            file = file_in(gui, uri.substr(1));
        if (!file) return mg_send_http_error(conn, 404, "%s", "Not found."), 404;
        mg_send_file(conn, file->c_str());
        return 200;
    }

    // A nonzero return makes civetweb refuse the upgrade. All three checks must pass, and a
    // refusal logs both headers so the cause can be seen.
    int accept_channel(const mg_connection* conn) {
        if (!host_allowed(conn) || !own_origin(conn) || !admitted(conn)) {
            ctx.log.write("UI connection refused from " + std::string(mg_get_request_info(conn)->remote_addr) +
                          " (host \"" + header(conn, "Host") + "\", origin \"" + header(conn, "Origin") + "\")");
            return 1;
        }
        return 0;
    }

    // The sender lambda holds its own shared_ptr, so the Page lives until its thread ends, even
    // after the map entry is erased.
    void channel_ready(mg_connection* conn) {
        auto page = std::make_shared<Page>();
        page->conn = conn;
        const mg_request_info* info = mg_get_request_info(conn);
        page->address = std::string(info->remote_addr) + ":" + std::to_string(info->remote_port);
        page->sender = std::thread([page] { page->run(); });
        std::lock_guard guard(pages_mutex);
        pages[conn] = std::move(page);
    }

    std::shared_ptr<Page> page_of(const mg_connection* conn) const {
        std::lock_guard guard(pages_mutex);
        const auto it = pages.find(conn);
        return it == pages.end() ? nullptr : it->second;
    }

    int message(mg_connection* conn, int flags, const char* data, size_t size) {
        // The low four bits are the opcode and 0x80 is the final-frame bit, as WebSocket framing
        // defines them.
        const int opcode = flags & 0x0f;
        if (opcode == MG_WEBSOCKET_OPCODE_CONNECTION_CLOSE) return 0;
        // Close ends the channel with 0; binary, ping and other opcodes are ignored with 1, which
        // keeps it open.
        if (opcode != MG_WEBSOCKET_OPCODE_TEXT && opcode != MG_WEBSOCKET_OPCODE_CONTINUATION) return 1;
        const auto page = page_of(conn);
        // A frame for a connection with no Page returns 0, which closes the channel.
        if (!page) return 0;
        // Text fragments pile up until the final one: "ab" and then a final "cd" give "abcd".
        page->partial.append(data, size);
        if (!(flags & 0x80)) return 1;  // more frames of this message follow
        // Clearing after the move leaves partial empty for the next message, whatever the
        // moved-from state.
        const std::string text = std::move(page->partial);
        page->partial.clear();
        // The reply goes out from this thread at once: no hand-over to the sender.
        page->write(answer(text).dump());
        return 1;
    }

    // The reply to one call from a page.
    json answer(const std::string& text) {
        // Parsing does not throw; bad JSON comes back discarded and fails the check below.
        const json request = json::parse(text, nullptr, false);
        json id = nullptr;
        try {
            if (request.is_discarded() || !request.is_object() || !request.contains("name") ||
                !request["name"].is_string())
                throw Failure("ui", "a call must be a JSON object with a \"name\"");
            // The id is read before the call, so an error reply still carries it; a request
            // rejected above replies with a null id.
            id = request.value("id", json(nullptr));
            // Missing args become an empty array.
            const json args = request.value("args", json::array());
            return json{{"id", id}, {"result", call_ui_operation(ctx, request["name"].get<std::string>(), args)}};
        } catch (const std::exception& e) {
            report_error(ctx.log, "ui", e);
            return json{{"id", id}, {"error", e.what()}};
        }
    }

    // The Page is taken out under the lock and closed after it, so joining the sender never holds
    // pages_mutex. An unknown connection returns without logging.
    void channel_closed(const mg_connection* conn) {
        std::shared_ptr<Page> page;
        {
            std::lock_guard guard(pages_mutex);
            const auto it = pages.find(conn);
            if (it == pages.end()) return;
            page = it->second;
            pages.erase(it);
        }
        page->close();
        window_closed();
    }

    // A page's channel closed (window closed, page reloaded or left): logged,
    // and after 2 s the pages still open; the program goes on either way.
    void window_closed() {
        ctx.log.write("window closed or reloaded,checking for exit criteria in 2 seconds");
        try {
            // The 2-second wait runs on a spawned task, so civetweb's close callback returns at
            // once; a failure to spawn is only logged.
            ctx.spawner->spawn("window_closed", [this] {
                wait_sec(ctx.seams.clock, 2);
                std::string list;
                for (const auto& page : open_pages()) list += (list.empty() ? "" : ", ") + page;
                ctx.log.write("[" + list + "]");
            });
        } catch (const std::exception& e) {
            report_error(ctx.log, "window_closed", e);
        }
    }

    // A snapshot of addresses taken under the lock, ordered by connection pointer, not by opening
    // order.
    std::vector<std::string> open_pages() const {
        std::lock_guard guard(pages_mutex);
        std::vector<std::string> out;
        for (const auto& [conn, page] : pages) out.push_back(page->address);
        return out;
    }
};

UiBridge::UiBridge(Context& ctx) : impl_(std::make_unique<Impl>(ctx)) {}

// stop is called here so the server is stopped before Impl is destroyed.
UiBridge::~UiBridge() { stop(); }

bool UiBridge::start(const BridgeOptions& options) {
    auto& d = *impl_;
    // Options and names are set before mg_start, so the first request already sees them.
    d.options = options;
    d.names = own_names(options.all_interfaces);
    d.gui = d.ctx.path("gui");
    d.audio = d.ctx.path("audio");
    // The static makes mg_init_library run once per process, however many times start is called.
    static const unsigned features = mg_init_library(MG_FEATURES_WEBSOCKET);
    (void)features;
    const std::string ports = (options.all_interfaces ? "" : "127.0.0.1:") + std::to_string(options.port);
    // Pairs of option name and value, ended by nullptr.
    const char* settings[] = {"listening_ports", ports.c_str(),   "num_threads",          "48",
                              "request_timeout_ms", "10000",      "enable_websocket_ping_pong", "yes",
                              "websocket_timeout_ms", "30000",    "enable_directory_listing", "no",
                              // A reply goes out at once, not after the page's delayed ACK.
                              "tcp_nodelay", "1",
                              nullptr};
    mg_callbacks callbacks{};
    // Returning 1 keeps civetweb from writing its own log lines.
    callbacks.log_message = [](const mg_connection*, const char*) { return 1; };  // reported below instead
    d.server = mg_start(&callbacks, &d, settings);
    if (!d.server) {
        d.ctx.log.write("ERROR in ui server: cannot listen on port " + std::to_string(options.port));
        return false;
    }
    // The "/" handler catches every URI not taken by the "/bridge" WebSocket handler.
    mg_set_request_handler(
        d.server, "/", [](mg_connection* conn, void* data) { return static_cast<Impl*>(data)->serve(conn); }, &d);
    mg_set_websocket_handler(
        d.server, "/bridge",
        [](const mg_connection* conn, void* data) { return static_cast<Impl*>(data)->accept_channel(conn); },
        [](mg_connection* conn, void* data) { static_cast<Impl*>(data)->channel_ready(conn); },
        [](mg_connection* conn, int flags, char* text, size_t size, void* data) {
            return static_cast<Impl*>(data)->message(conn, flags, text, size);
        },
        [](const mg_connection* conn, void* data) { static_cast<Impl*>(data)->channel_closed(conn); }, &d);
    d.ctx.log.write("UI server listening on " + ports);
    return true;
}

void UiBridge::stop() {
    // The null check makes repeated calls do nothing; the destructor relies on this after an
    // explicit stop.
    if (!impl_->server) return;
    mg_stop(impl_->server);
    impl_->server = nullptr;
}

void UiBridge::write_status_line(const std::string& text) {
    // The message is serialised once and the same text goes to every page.
    const std::string message = json{{"name", "write_status_line"}, {"args", json::array({text})}}.dump();
    std::lock_guard guard(impl_->pages_mutex);
    // pages_mutex is held only while lines are queued; send never waits on the network.
    for (const auto& [conn, page] : impl_->pages) page->send(message);
}

std::vector<std::string> UiBridge::open_pages() const { return impl_->open_pages(); }

std::optional<int> probe_ui_port(int wanted, Logger& log) {
    for (int candidate = wanted; candidate <= 65535; ++candidate) {
        if (candidate != wanted) log.write("Desired port was in use, trying port " + std::to_string(candidate) + " instead");
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // If no socket can be made, the candidate is returned untested.
        if (fd < 0) return candidate;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(candidate));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool in_use = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (!in_use) return candidate;
    }
    log.write("ERROR in ui server: every port from " + std::to_string(wanted) +
              " to 65535 is in use on this machine; the UI server does not start");
    return std::nullopt;
}

}  // namespace quallis
