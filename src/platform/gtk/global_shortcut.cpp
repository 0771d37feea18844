// Global shortcuts as X11 key grabs through keybinder. keybinder reports key presses only, and
// a held key's auto-repeat as more presses: a press counts once, until the grabbed key's release
// is seen on the root window (the grab sends it there). GDK asks the server for detectable
// auto-repeat, so repeats come as presses without releases between them; where the server
// cannot, a repeat is a release and a press with the same time stamp, which is recognised too.
// Releases themselves are not delivered.
#include <keybinder.h>

#include <algorithm>

#include "platform/gtk/controls.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace tavrin::gtk {
namespace {

#ifdef GDK_WINDOWING_X11
GdkFilterReturn watch_releases(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type == KeyRelease) static_cast<KeybinderShortcuts*>(data)->released(event->xkey.keycode, event->xkey.time);
  return GDK_FILTER_CONTINUE;
}
#endif

bool grabs_possible() {
#ifdef GDK_WINDOWING_X11
  return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
  return false;
#endif
}

}  // namespace

KeybinderShortcuts::~KeybinderShortcuts() {
  for (const auto& [keystring, binding] : bound_) keybinder_unbind(keystring.c_str(), pressed);
#ifdef GDK_WINDOWING_X11
  if (watching_) gdk_window_remove_filter(gdk_get_default_root_window(), watch_releases, this);
#endif
}

void KeybinderShortcuts::released(unsigned keycode, std::uint32_t time) {
  for (auto& [keystring, binding] : bound_) {
    if (!binding.held || std::find(binding.keycodes.begin(), binding.keycodes.end(), keycode) == binding.keycodes.end())
      continue;
    binding.held = false;
    binding.released_at = time;
  }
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
  Binding binding{accelerator};
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), key->key, &keys, &count)) {
    for (gint i = 0; i < count; ++i) binding.keycodes.push_back(keys[i].keycode);
    g_free(keys);
  }
  if (binding.keycodes.empty()) return fail("raccourci global « " + accelerator + " » : aucune touche du clavier ne le donne");
  if (!keybinder_bind(bound.c_str(), pressed, this))
    return fail("raccourci global « " + accelerator + " » : pris par une autre application");
#ifdef GDK_WINDOWING_X11
  if (!watching_) {
    gdk_window_add_filter(gdk_get_default_root_window(), watch_releases, this);
    watching_ = true;
  }
#endif
  bound_[bound] = std::move(binding);
  return {};
}

void KeybinderShortcuts::pressed(const char* keystring, void* data) {
  auto* self = static_cast<KeybinderShortcuts*>(data);
  auto it = self->bound_.find(keystring ? keystring : "");
  if (it == self->bound_.end()) return;
  Binding& binding = it->second;
  if (binding.held) return;  // auto-repeat of the press that counted
  binding.held = true;
  const std::uint32_t time = keybinder_get_current_event_time();
  if (time != 0 && time == binding.released_at) return;  // auto-repeat as a release and press pair
  if (!self->handler_) return;
  try {
    self->handler_({binding.accelerator, platform::ShortcutEvent::State::Pressed});
  } catch (...) {
    // nothing may unwind through GDK's event filter
  }
}

}  // namespace tavrin::gtk
