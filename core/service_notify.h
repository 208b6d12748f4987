#pragma once
#include <string>

namespace quallis {

// Tells the service manager (systemd, Type=notify) a state such as "READY=1"
// or "WATCHDOG=1"; does nothing when the program was not started by one
// (no NOTIFY_SOCKET).
void notify_service_manager(const std::string& state);

}  // namespace quallis
