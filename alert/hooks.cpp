#include "alert/hooks.h"

namespace quallis {

std::string shell_safe(const std::string& value) {
    std::string out = value;
    for (char& c : out) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        std::string_view(" _.,:/@+-").find(c) != std::string_view::npos;
        if (!ok) c = '_';
    }
    return out;
}

bool run_hook(Context& ctx, const std::string& which, const std::string& command, PlaceholderValues values) {
    if (command.empty()) return true;
    for (auto* v : {&values.d, &values.mp3, &values.amr, &values.wav, &values.t})
        if (*v) **v = shell_safe(**v);
    const std::string line = replace_placeholders(command, values);
    if (!ctx.seams.processes.start_shell(line, ctx.workdir.string())) {
        report_error(ctx.log, which, Failure("start_shell", "the command could not be started"));
        return false;
    }
    return true;
}

}  // namespace quallis
