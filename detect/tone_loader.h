#pragma once
#include <optional>
#include <string>

#include "core/context.h"

namespace quallis {

struct ToneFile {
    IniFile ini;
    ParsedToneFile parsed;
};

// Section -> key -> value as the dialect reads it (DEFAULT values included);
// a value that cannot be read is kept as its raw text, so a change to it is
// still a change.
ParsedToneFile parse_for_comparison(const IniFile& ini);

// The tone file: the remote one when remote.cfg names it and it can be had
// (installed as tones.cfg), else the local tones.cfg; repeated section headers
// are warned about. Nothing, after logging why, when neither can be read or
// the download is no tone file. One load at a time, none while tones.cfg is
// written.
std::optional<ToneFile> readtonefile(Context& ctx);

// A tone file's text parsed, after a warning about each section header that
// occurs more than once in it (a message box with a desktop, else a log line;
// a download's line has two blanks after the dash). Nothing, after logging
// why, when it does not parse.
std::optional<IniFile> parse_tone_text(Context& ctx, const std::string& text, bool downloaded);

// Loads the tone sets when the tone file changed: waits up to 120 s for running
// alerts to end, builds the table aside and puts it in force in one step. A
// failed load leaves the table in force and is tried again by the next load.
void readtones(Context& ctx);

// The tone sets from the service when an API key is set, else from the file.
void updatetones(Context& ctx);

// Start-up only: warns once when two tone sets share a description.
void warn_duplicate_descriptions(Context& ctx);

// Re-arms `toneset` after `delay` seconds, if the table still holds it.
void reset_tones(Context& ctx, double delay, const std::string& toneset);
// Re-arms `toneset` now, if the table still holds it, logging that it was
// after `waited` seconds.
void arm_tone_set(Context& ctx, const std::string& toneset, double waited);

// A warning for the operator: a message box with a desktop, else the log line
// "<title> - <text>".
void warn_operator(Context& ctx, const std::string& title, const std::string& text);

}  // namespace quallis
