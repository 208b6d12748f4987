#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"

namespace quallis {

// Where and how the UI server listens.
struct BridgeOptions {
    int port = 8080;
    bool all_interfaces = false;  // allow_remote_access
};

// The UI bridge: an HTTP server for the pages in gui/ (and the recordings in
// audio/, read only) and one WebSocket channel per open page at "/bridge".
// A page sends {"id", "name", "args"} and gets {"id", "result"} or
// {"id", "error"}; the program sends {"name": "write_status_line", "args": [text]}
// to every open page. The server runs on threads of its own; operations take
// the program's lock for what they touch.
//
// Requests must name this machine in Host, and a WebSocket upgrade must come
// from this server's own origin, so no other web page open in the operator's
// browser can drive the program through localhost. Other machines (remote
// access on) log in first with gui_password: a session in an HttpOnly,
// SameSite=Strict cookie; each wrong password in a row waits a second longer.
class UiBridge {
public:
    explicit UiBridge(Context& ctx);
    ~UiBridge();
    UiBridge(const UiBridge&) = delete;
    UiBridge& operator=(const UiBridge&) = delete;

    // False, with a log line, when the server cannot listen.
    bool start(const BridgeOptions& options);
    void stop();

    // Sends the line to every open page, from any thread; never waits for a
    // page (each page has its own sender, a slow one drops its oldest lines).
    void write_status_line(const std::string& text);

    // "127.0.0.1:40522" for each page whose channel is open.
    std::vector<std::string> open_pages() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The first port from `wanted` on that nothing on localhost accepts, with the
// line "Desired port was in use, trying port <n> instead" for each step up;
// nothing (one log line) when every port up to 65535 is taken.
std::optional<int> probe_ui_port(int wanted, Logger& log);

}  // namespace quallis
