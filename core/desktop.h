#pragma once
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
};

class NoDesktop final : public Desktop {
public:
    bool available() const override { return false; }
    void display_error(const std::string&, const std::string&) override {}
    void message_box(const std::string&, const std::string&) override {}
    void pump() override {}
};

}  // namespace quallis
