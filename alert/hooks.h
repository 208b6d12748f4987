#pragma once
#include <string>

#include "alert/placeholders.h"
#include "core/context.h"

namespace quallis {

// Replaces the placeholders of a hook command like replace_placeholders, but
// each value quoted for the shell context its placeholder stands in: a bare
// placeholder becomes one single-quoted word, one inside "..." has \ $ ` "
// escaped, one inside '...' closes, escapes and reopens the quote; inside a
// `...` substitution the result is escaped once more. So every value reaches
// the command byte for byte as (part of) one word: a description can neither
// run a command nor add arguments, and a path still names its file.
std::string substitute_for_shell(std::string command, const PlaceholderValues& values);

// Starts the operator's hook `command` with its placeholders replaced through
// the shell in the working folder, not waited for. Nothing for an empty
// command. False, logged, when it could not be started.
bool run_hook(Context& ctx, const std::string& which, const std::string& command, const PlaceholderValues& values);

}  // namespace quallis
