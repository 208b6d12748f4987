/*
 * Wires the real clock, PortAudio, POSIX processes and console, plus callbacks for the desktop,
 * exit, curl start-up and the UI server, into a Context rooted at the current folder, then runs
 * startup.
 */
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/program.h"
#include "detect/portaudio_system.h"
#include "ui/gtk_desktop.h"
#include "ui/ui_start.h"

int main(int, char** argv) {
    using namespace quallis;
    SystemClock clock;
    PortAudioSystem audio;
    PosixProcessRunner processes;
    Seams seams{clock, audio, processes, std::cout, [&clock] { return open_gtk_desktop(clock); },
                [](int status) {
                    // Threads still running (alerts, mails) end with the process.
                    std::fflush(nullptr);
                    // _Exit runs no destructors or atexit handlers, so only the fflush above gets
                    // buffered output out.
                    std::_Exit(status);
                },
                [] { curl_global_init(CURL_GLOBAL_DEFAULT); }, start_ui_server};
    Context ctx(std::filesystem::current_path(), seams, SecretBox::default_key_file());
    return run_startup(ctx, argv[0] ? argv[0] : "");
}
