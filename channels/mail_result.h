#pragma once
#include <string>

namespace quallis {

// What `mail` returns: status 1 sent, 0 failed after its attempts, and a text.
struct MailResult {
    int status = 0;
    std::string text;
};

}  // namespace quallis
