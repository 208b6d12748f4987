#pragma once
#include "core/context.h"

namespace quallis {

// Start-up: reads redundant.cfg (the first section) into ctx.redundancy and
// empties the tone tracking file, in ftp mode also creating the instance
// tracking file when missing. Every failure is logged; start-up goes on.
void start_redundancy(Context& ctx);

// The settings in redundant.cfg's text, logging each needed key that is
// missing or unreadable; `clearable` tells whether every value the start-up
// clearing needs was read.
RedundancySettings read_redundancy_settings(Context& ctx, const IniFile& file, bool& clearable);

}  // namespace quallis
