#include "ui/ui_start.h"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <vector>

#include "ui/bridge.h"

namespace quallis {

std::optional<std::string> find_app_browser() {
    const char* path = std::getenv("PATH");
    for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
        std::istringstream folders(path ? path : "/usr/bin:/bin");
        for (std::string folder; std::getline(folders, folder, ':');) {
            const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return std::nullopt;
}

void start_ui_server(Context& ctx, const UiStart& start) {
    // The server lives as long as the process: pages and alert threads use it
    // until the end.
    static UiBridge bridge(ctx);
    if (!bridge.start({start.port, start.all_interfaces})) return;
    ctx.write_status_line = [](const std::string& line) { bridge.write_status_line(line); };
    if (!start.window) return;
    const std::string url = "http://localhost:" + std::to_string(start.port) + "/index.html";
    const auto browser = find_app_browser();
    std::vector<std::string> command{browser.value_or(""), "--app=" + url};
    // Chromium refuses to run as root without this; the window shows only this
    // server's own pages.
    if (::geteuid() == 0) command.push_back("--no-sandbox");
    if (!browser || !ctx.seams.processes.start_detached(command))
        ctx.log.write("the start page could not be opened in an application window; the UI server runs without one");
}

}  // namespace quallis
