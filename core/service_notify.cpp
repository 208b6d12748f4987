/*
 * Forwards a state to sd_notify, leaving NOTIFY_SOCKET set for later calls.
 */
#include "core/service_notify.h"

#include <systemd/sd-daemon.h>

namespace quallis {

void notify_service_manager(const std::string& state) { sd_notify(0, state.c_str()); }

}  // namespace quallis
