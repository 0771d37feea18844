#pragma once
// The update pill: the small window that offers the ready update over the main window.
#include "platform/app.h"

namespace tavrin {

// Shows the pill for the ready update; on the main thread. With `force` it also clears the
// update's dismissal; without, a dismissed update is not shown.
void show_pill(platform::App& app, bool force);

}  // namespace tavrin
