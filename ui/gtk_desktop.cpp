/*
 * Wraps GTK as the program's Desktop. The constructor builds a hidden window holding one label,
 * and display_error uses it to flash an error for two seconds. run_tray makes the thread that
 * calls it the GTK thread: it builds the indicator and its one-item menu, starts the start routine
 * on a detached thread, and then blocks in gtk_main. message_box and stop_tray can be called from
 * other threads because they only queue work with g_idle_add, which the main loop runs later. pump
 * handles events only on the thread that built the object.
 */
#include "ui/gtk_desktop.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <thread>

namespace quallis {
namespace {

// FALSE makes each iteration return instead of waiting, so the loop ends as soon as no event is
// pending.
void process_pending_events() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

class GtkDesktop final : public Desktop {
public:
    // The window is not shown until display_error; set_deletable(FALSE) asks the window manager to
    // leave out the close button.
    explicit GtkDesktop(Clock& clock) : clock_(clock) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* grid = gtk_grid_new();
        label_ = gtk_label_new("");
        gtk_grid_attach(GTK_GRID(grid), label_, 0, 0, 1, 1);
        gtk_container_add(GTK_CONTAINER(window_), grid);
        gtk_window_set_deletable(GTK_WINDOW(window_), FALSE);
    }

    // Always true, since an instance only exists after gtk_init_check has succeeded.
    bool available() const override { return true; }

    // Blocks the caller for the two seconds; the label and title are changed before show_all, and
    // events are pumped both before and after it, so the new text is drawn before the wait starts.
    void display_error(const std::string& title, const std::string& text) override {
        gtk_label_set_text(GTK_LABEL(label_), text.c_str());
        gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
        process_pending_events();
        gtk_widget_show_all(window_);
        process_pending_events();
        // Two seconds on screen; events are only drawn, no input is handled.
        const double start = clock_.monotonic();
        while (clock_.monotonic() - start < 2.0) {
            process_pending_events();
            clock_.sleep(0.01);
        }
    }

    // The pair lives on the heap because the callback runs after this call returns; the unique_ptr
    // in the callback deletes it exactly once. The dialog has no parent and does not block.
    void message_box(const std::string& title, const std::string& text) override {
        // Runs on the desktop's own thread the next time it handles events.
        auto* box = new std::pair<std::string, std::string>(title, text);
        g_idle_add(
            [](gpointer data) -> gboolean {
                std::unique_ptr<std::pair<std::string, std::string>> m(static_cast<std::pair<std::string, std::string>*>(data));
                GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                                           GTK_BUTTONS_OK, "%s", m->second.c_str());
                gtk_window_set_title(GTK_WINDOW(dialog), m->first.c_str());
                // Any response, OK or closing the window, destroys the dialog.
                g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
                gtk_widget_show_all(dialog);
                return G_SOURCE_REMOVE;
            },
            box);
    }

    // GTK is only driven from owner_'s thread; a call from any other thread does nothing.
    void pump() override {
        if (std::this_thread::get_id() == owner_) process_pending_events();
    }

    void run_tray(const std::filesystem::path& icon, std::function<void()> open,
                  std::function<void()> routine) override {
        open_ = std::move(open);
        // The icon's own image when it loads, else a theme icon: the tray works either way.
        std::string image = "audio-input-microphone";
        std::error_code ec;
        // The pixbuf is loaded only to test that the file is a readable image and is released at
        // once; the indicator is given the absolute path.
        if (GdkPixbuf* loaded = gdk_pixbuf_new_from_file(icon.c_str(), nullptr)) {
            g_object_unref(loaded);
            image = std::filesystem::absolute(icon, ec).string();
        }
        // An AppIndicator where a StatusNotifier host runs; the library falls
        // back to a GtkStatusIcon (system tray) where none does.
        indicator_ = app_indicator_new("mon", image.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_title(indicator_, "Open Quallis GUI");
        GtkWidget* menu = gtk_menu_new();
        GtkWidget* item = gtk_menu_item_new_with_label("Open Quallis GUI");
        // The unary plus turns the captureless lambda into a plain function pointer for
        // G_CALLBACK; `this` is the user data, so the object must outlive the menu.
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                             static_cast<GtkDesktop*>(self)->open_();
                         }),
                         this);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        // A secondary activation of the indicator, such as a middle click, fires the same menu
        // item.
        app_indicator_set_secondary_activate_target(indicator_, item);
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        // The start routine never returns: it ends in the detection loop.
        std::thread(std::move(routine)).detach();
        // Returns only when stop_tray's idle callback calls gtk_main_quit.
        gtk_main();
    }

    // Callable from any thread: the indicator is set passive and the loop is quit on the GTK
    // thread.
    void stop_tray() override {
        g_idle_add(
            [](gpointer self) -> gboolean {
                auto* desktop = static_cast<GtkDesktop*>(self);
                if (desktop->indicator_) app_indicator_set_status(desktop->indicator_, APP_INDICATOR_STATUS_PASSIVE);
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            this);
    }

private:
    std::function<void()> open_;
    AppIndicator* indicator_ = nullptr;
    // The thread that constructed the object, which is the one pump accepts.
    std::thread::id owner_ = std::this_thread::get_id();
    Clock& clock_;
    GtkWidget* window_ = nullptr;
    GtkWidget* label_ = nullptr;
};

}  // namespace

std::unique_ptr<Desktop> open_gtk_desktop(Clock& clock) {
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    return std::make_unique<GtkDesktop>(clock);
}

}  // namespace quallis
