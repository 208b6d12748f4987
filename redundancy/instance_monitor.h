#pragma once
#include "core/context.h"

namespace quallis {

// One check of the instance tracking file on the FTP server: refreshes this
// instance's heartbeat line, mails the administrator once about every other
// instance silent for longer than redundant_down_alert_time (and flags its
// line), and mails once that this instance is back when its own line was
// flagged. Reads in one connection, writes the file back whole in another.
void redundant_QLS_check(Context& ctx);

}  // namespace quallis
