#include "ui/gtk_desktop.h"

#include <gtk/gtk.h>

namespace quallis {
namespace {

void process_pending_events() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

class GtkDesktop final : public Desktop {
public:
    explicit GtkDesktop(Clock& clock) : clock_(clock) {
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* grid = gtk_grid_new();
        label_ = gtk_label_new("");
        gtk_grid_attach(GTK_GRID(grid), label_, 0, 0, 1, 1);
        gtk_container_add(GTK_CONTAINER(window_), grid);
        gtk_window_set_deletable(GTK_WINDOW(window_), FALSE);
    }

    bool available() const override { return true; }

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

private:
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
