/*
 * Writes the clock's current epoch seconds as number text to the file, replacing it atomically.
 */
#include "core/heartbeat.h"

#include "core/atomic_file.h"
#include "core/number_text.h"

namespace quallis {

bool write_heartbeat(const std::filesystem::path& file, Clock& clock) {
    return write_file_atomically(file, format_number(clock.epoch_seconds()));
}

}  // namespace quallis
