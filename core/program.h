#pragma once
#include <string>
#include <string_view>

#include "core/context.h"

namespace quallis {

// The start-up sequence, then the detection loop, which never returns. Returns
// the exit status when start-up ends before the hand-off (1: a folder cannot
// be created, config.cfg missing or lacking a required setting); audio-device
// failures end through exit_program.
int run_startup(Context& ctx, std::string_view executable);

// Saves the settings, closes the detection stream, releases the audio library
// and ends the process with status 0. Each step that fails is skipped.
[[noreturn]] void exit_program(Context& ctx);

// Saves the settings record to config.cfg; false (logged) when that failed.
bool write_config(Context& ctx);

// Opens the detection stream on the chosen input device; when it cannot be
// opened, reports it and ends the program.
void start_audio_stream(Context& ctx);

// Device choice from the UI, by name. An unknown name changes nothing; either
// way the settings are saved and the detection loop opens its stream again
// between two reads.
void update_audio_input_device(Context& ctx, const std::string& value);
void update_audio_output_device(Context& ctx, const std::string& value);

}  // namespace quallis
