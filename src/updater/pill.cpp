#include "updater/pill.h"

namespace tavrin {

// The pill window is not built yet: a found update is announced by the tray item alone.
void show_pill(platform::App&, bool) {}

}  // namespace tavrin
