// tones.cfg, which may come from a server: any text builds a tone table or
// fails naming its set and key, in bounded time and memory.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/log.h"
#include "detect/tone_table.h"

using namespace quallis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const auto table = build_tone_table(IniFile::parse(text));
        for (const auto& set : table->sets) {
            // A and B tone of at most 20 windows each, a gap of at most 300.
            if (set.pattern.size() > 20 + size_t(max_gaplength / 0.2) + 20) std::abort();
            if (!(set.record_seconds <= max_record_seconds) || !(set.record_delay <= max_record_seconds)) std::abort();
        }
    } catch (const IniError&) {
    } catch (const Failure&) {
    }
    return 0;
}
