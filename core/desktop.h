#pragma once
#include <filesystem>
#include <functional>
#include <string>

namespace quallis {

// The native window system: the hidden error window and message boxes. When no
// desktop could be opened, callers write their messages to the log instead.
class Desktop {
public:
    virtual ~Desktop() = default;
    virtual bool available() const = 0;
    // Shows the error window with `text` for 2 s; the caller then exits.
    virtual void display_error(const std::string& title, const std::string& text) = 0;
    // A message box with one button, from any thread. It stays on screen until
    // closed and holds up nobody meanwhile.
    virtual void message_box(const std::string& title, const std::string& text) = 0;
    // Lets the window system handle its pending events; does nothing off the
    // thread that owns the desktop.
    virtual void pump() = 0;
    // Shows the tray icon ("mon", its image from `icon` when that loads, the
    // tooltip and single default item "Open Quallis GUI" calling `open`), runs
    // `routine` on a thread of its own, and the window system on this thread
    // until stop_tray().
    virtual void run_tray(const std::filesystem::path& icon, std::function<void()> open,
                          std::function<void()> routine) = 0;
    // Takes the tray icon away and ends run_tray's loop; from any thread.
    virtual void stop_tray() = 0;
};

class NoDesktop final : public Desktop {
public:
    bool available() const override { return false; }
    void display_error(const std::string&, const std::string&) override {}
    void message_box(const std::string&, const std::string&) override {}
    void pump() override {}
    void run_tray(const std::filesystem::path&, std::function<void()>, std::function<void()> routine) override {
        routine();
    }
    void stop_tray() override {}
};

}  // namespace quallis
