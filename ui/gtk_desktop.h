#pragma once
#include <memory>

#include "core/clock.h"
#include "core/desktop.h"

namespace quallis {

// Opens GTK and creates the hidden error window; nullptr when no display can
// be opened (no desktop).
std::unique_ptr<Desktop> open_gtk_desktop(Clock& clock);

}  // namespace quallis
