#pragma once
#include <string>

#include "alert/placeholders.h"
#include "core/context.h"

namespace quallis {

// A value put into a hook command: every character but letters, digits,
// blank and _ . , : / @ + - becomes "_", so a description or path can never
// add shell syntax to the operator's command.
std::string shell_safe(const std::string& value);

// Starts the operator's hook `command` with its placeholders replaced (values
// made shell-safe) through the shell in the working folder, not waited for.
// Nothing for an empty command. False, logged, when it could not be started.
bool run_hook(Context& ctx, const std::string& which, const std::string& command, PlaceholderValues values);

}  // namespace quallis
