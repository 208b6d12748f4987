#pragma once
#include <optional>

#include "detect/tone_loader.h"

namespace quallis {

// The remote attempt of a tone load: remote.cfg's first section names a `URL`
// (HTTP or HTTPS), an optional `Proxy` for plain HTTP and an optional 8-character
// `key` of an enciphered file. The download is checked, installed as tones.cfg
// by one rename and returned. The caller holds the tone file lock.
struct RemoteToneFile {
    enum class Outcome {
        none,       // no remote.cfg: read the local file
        abandoned,  // not usable (logged with the reason): read the local file
        failed,     // downloaded but no tone file to install: nothing is loaded
        loaded,     // `file` holds the installed download
    };
    Outcome outcome = Outcome::none;
    std::optional<ToneFile> file;
};
RemoteToneFile read_remote_tone_file(Context& ctx);

}  // namespace quallis
