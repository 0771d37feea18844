// Global shortcuts as X11 key grabs through keybinder. keybinder reports key presses only: each
// report is delivered as a press, and no release is ever delivered.
#include <keybinder.h>

#include "platform/gtk/controls.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tavrin::gtk {
namespace {

bool grabs_possible() {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
  return false;
#endif
}

}  // namespace

KeybinderShortcuts::~KeybinderShortcuts() {
  for (const auto& [keystring, accelerator] : bound_) keybinder_unbind(keystring.c_str(), pressed);
}

Result<void> KeybinderShortcuts::register_shortcut(const std::string& accelerator) {
  auto parsed = platform::parse_accelerator(accelerator);
  if (!parsed) return fail(parsed.error());
  auto key = gdk_accelerator(*parsed);
  if (!key) return fail(key.error());
  // Wayland and other displays without X11 grabs refuse every shortcut.
  if (!grabs_possible()) return fail("raccourci global « " + accelerator + " » : impossible sur cet affichage");
  static const bool initialised = [] {
    keybinder_init();
    return true;
  }();
  (void)initialised;
  char* keystring = gtk_accelerator_name(key->key, key->modifiers);
  std::string bound = keystring;
  g_free(keystring);
  if (bound_.count(bound)) return fail("raccourci global « " + accelerator + " » : déjà enregistré");
  if (!keybinder_bind(bound.c_str(), pressed, this))
    return fail("raccourci global « " + accelerator + " » : pris par une autre application");
  bound_[bound] = accelerator;
  return {};
}

void KeybinderShortcuts::pressed(const char* keystring, void* data) {
  auto* self = static_cast<KeybinderShortcuts*>(data);
  auto it = self->bound_.find(keystring ? keystring : "");
  if (!self->handler_) return;
  try {
    self->handler_({it == self->bound_.end() ? std::string() : it->second, platform::ShortcutEvent::State::Pressed});
  } catch (...) {
    // nothing may unwind through GDK's event filter
  }
}

}  // namespace tavrin::gtk
