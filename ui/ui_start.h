#pragma once
#include <optional>
#include <string>

#include "core/context.h"

namespace quallis {

// Starts the UI server for the rest of the process, makes it the program's
// status-line sink, and opens the start page in an application window when
// asked (with a Chromium or Chrome found on the search path); when the window
// cannot be opened the server runs without one.
void start_ui_server(Context& ctx, const UiStart& start);

// The first of chromium, chromium-browser, google-chrome, google-chrome-stable
// on the search path.
std::optional<std::string> find_app_browser();

}  // namespace quallis
