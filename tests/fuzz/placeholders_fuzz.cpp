// Placeholders and hook quoting: a command and five values from the input.
// A command without placeholders is left as it is; a value quoted for a bare
// placeholder is one single-quoted word.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "alert/hooks.h"
#include "alert/placeholders.h"

using namespace quallis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && parts.size() < 6) parts.emplace_back();
        else parts.back() += char(data[i]);
    }
    parts.resize(6);
    const PlaceholderValues values{parts[1], parts[2], parts[3], parts[4], parts[5]};
    (void)replace_placeholders(parts[0], values);
    const std::string quoted = substitute_for_shell(parts[0], values);
    if (parts[0].find('[') == std::string::npos && quoted != parts[0]) std::abort();
    // A bare placeholder: the value as one single-quoted word.
    if (parts[1].find('[') == std::string::npos) {
        const std::string word = substitute_for_shell("[d]", {parts[1], {}, {}, {}, {}});
        std::string expected = "'";
        for (char c : parts[1]) expected += c == '\'' ? std::string("'\\''") : std::string(1, c);
        if (word != expected + "'") std::abort();
    }
    return 0;
}
