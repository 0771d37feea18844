/*
 * Builds a GTK menu bar from platform menu descriptions, packs it at the top of a window's content
 * box and attaches an accelerator group with the items' key chords to that window. Each
 * non-separator item either passes its id to the handlers registered through on_menu_event or
 * carries out a built-in role in act. Chord text goes through platform::parse_accelerator and then
 * gdk_accelerator to become a GDK keyval and modifier mask. A new install replaces the previous
 * bar and removes the previous group from the window it was on. GtkMenus keeps the bar, the group
 * and the window label, and act uses that label.
 */
#include "platform/gtk/controls.h"
#include "platform/gtk/gtk_shell.h"

namespace tavrin::gtk {
namespace {

using platform::MenuRole;

// The usual GTK keys of the roles. Like every key of the menu bar they act only when the page
// leaves the key unhandled (see the window's key handling), so a web editor's own Ctrl+Z wins;
// WebKit binds no undo or redo of its own, so in a plain text field these items do it.
const char* role_key(MenuRole role) {
  switch (role) {
    case MenuRole::Quit: return "Ctrl+Q";
    case MenuRole::CloseWindow: return "Ctrl+W";
    case MenuRole::FullScreen: return "F11";
    case MenuRole::Undo: return "Ctrl+Z";
    case MenuRole::Redo: return "Ctrl+Shift+Z";
    case MenuRole::Cut: return "Ctrl+X";
    case MenuRole::Copy: return "Ctrl+C";
    case MenuRole::Paste: return "Ctrl+V";
    case MenuRole::SelectAll: return "Ctrl+A";
    // Roles such as About, Hide, Minimize and Maximize get no chord, so install_menu_bar adds none
    // for them.
    default: return nullptr;
  }
}

// Escape is the usual way out of full screen; as a plain alias of the toggle it would also
// enter it, so it acts only on a full-screen window and otherwise stays unhandled.
constexpr char kLeaveFullScreenKey[] = "Escape";
// The acceleratable is the window the group is attached to. Returning FALSE leaves Escape
// unhandled for the page. Activating the FullScreen item on a full-screen window makes act
// unfullscreen it.
gboolean leave_full_screen(GtkAccelGroup*, GObject* acceleratable, guint, GdkModifierType, gpointer item) {
  GdkWindow* surface = GTK_IS_WIDGET(acceleratable) ? gtk_widget_get_window(GTK_WIDGET(acceleratable)) : nullptr;
  if (!surface || !(gdk_window_get_state(surface) & GDK_WINDOW_STATE_FULLSCREEN)) return FALSE;
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
  return TRUE;
}

// GTK's mnemonic label of a title: "_" before the first occurrence of the letter, every "_" of
// the title itself doubled.
std::string mnemonic_label(const std::string& title, const std::string& letter) {
  // Example: title "File_Open", letter "O" gives at = 5, and the result is "File___Open", where
  // GTK reads "__" as a literal underscore and "_O" as the mnemonic. An empty or absent letter
  // gives npos, so there is no mnemonic, but underscores are still doubled. The find is a
  // case-sensitive substring search.
  const auto at = letter.empty() ? std::string::npos : title.find(letter);
  std::string out;
  for (std::size_t i = 0; i < title.size(); ++i) {
    if (i == at) out += '_';
    if (title[i] == '_') out += '_';
    out += title[i];
  }
  return out;
}

// Key names of the keypad, as the accelerators' text form writes them.
guint keypad_key(const std::string& name) {
  static const struct {
    const char* name;
    guint key;
  } keys[] = {{"numadd", GDK_KEY_KP_Add},      {"numsub", GDK_KEY_KP_Subtract}, {"nummult", GDK_KEY_KP_Multiply},
              {"numdiv", GDK_KEY_KP_Divide},   {"numdec", GDK_KEY_KP_Decimal},  {"num0", GDK_KEY_KP_0},
              {"num1", GDK_KEY_KP_1},          {"num2", GDK_KEY_KP_2},          {"num3", GDK_KEY_KP_3},
              {"num4", GDK_KEY_KP_4},          {"num5", GDK_KEY_KP_5},          {"num6", GDK_KEY_KP_6},
              {"num7", GDK_KEY_KP_7},          {"num8", GDK_KEY_KP_8},          {"num9", GDK_KEY_KP_9}};
  // The match ignores ASCII case, so "NumAdd" works. A result of 0 makes gdk_accelerator fall back
  // to the keyval name lookup.
  for (const auto& k : keys)
    if (g_ascii_strcasecmp(k.name, name.c_str()) == 0) return k.key;
  return 0;
}

// These roles go to the web view of the window in act, not to GTK.
const char* editing_command(MenuRole role) {
  switch (role) {
    case MenuRole::Undo: return WEBKIT_EDITING_COMMAND_UNDO;
    case MenuRole::Redo: return WEBKIT_EDITING_COMMAND_REDO;
    case MenuRole::Cut: return WEBKIT_EDITING_COMMAND_CUT;
    case MenuRole::Copy: return WEBKIT_EDITING_COMMAND_COPY;
    case MenuRole::Paste: return WEBKIT_EDITING_COMMAND_PASTE;
    case MenuRole::SelectAll: return WEBKIT_EDITING_COMMAND_SELECT_ALL;
    default: return nullptr;
  }
}

// Parse errors from the platform parser and unknown-key errors from gdk_accelerator both come back
// as the same failed Result.
Result<GdkAccelerator> parse_gdk(const std::string& text) {
  auto parsed = platform::parse_accelerator(text);
  if (!parsed) return fail(parsed.error());
  return gdk_accelerator(*parsed);
}

}  // namespace

Result<GdkAccelerator> gdk_accelerator(const platform::Accelerator& accelerator) {
  GdkAccelerator out;
  const std::string& key = accelerator.key;
  // A single character is counted in UTF-8 characters, not bytes, and is lowercased before
  // mapping. So "A" and "a" give the same keyval, and Shift comes only from the shift flag.
  if (g_utf8_strlen(key.c_str(), -1) == 1) {
    out.key = gdk_unicode_to_keyval(g_unichar_tolower(g_utf8_get_char(key.c_str())));
  } else if (guint keypad = keypad_key(key)) {
    out.key = keypad;
  } else {
    // Names are first tried as written, as in "F11", then once more in ASCII lowercase, so "SPACE"
    // can still reach "space".
    out.key = gdk_keyval_from_name(key.c_str());
    if (out.key == GDK_KEY_VoidSymbol) {
      char* lower = g_ascii_strdown(key.c_str(), -1);
      out.key = gdk_keyval_from_name(lower);
      g_free(lower);
    }
  }
  if (out.key == 0 || out.key == GDK_KEY_VoidSymbol)
    return fail("touche d'accélérateur inconnue « " + key + " »");
  int modifiers = 0;
  if (accelerator.ctrl) modifiers |= GDK_CONTROL_MASK;
  if (accelerator.shift) modifiers |= GDK_SHIFT_MASK;
  // Alt is GDK's MOD1 modifier.
  if (accelerator.alt) modifiers |= GDK_MOD1_MASK;
  if (accelerator.super) modifiers |= GDK_SUPER_MASK;
  out.modifiers = GdkModifierType(modifiers);
  return out;
}

// Per-item signal data holding the GtkMenus pointer. Each block is deleted by the destroy-notify
// lambda when its handler is disconnected, so the blocks live as long as their menu items.
struct MenuBarSignals {
  struct Own {
    GtkMenus* menus;
    std::string id;
  };
  struct Role {
    GtkMenus* menus;
    MenuRole role;
  };
  static void own(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<Own*>(data);
    self->menus->dispatch(self->id);
  }
  static void role(GtkMenuItem*, gpointer data) {
    auto* self = static_cast<Role*>(data);
    self->menus->act(self->role);
  }
};

GtkMenus::~GtkMenus() = default;

Result<void> GtkMenus::install_menu_bar(const std::string& window_label, const std::vector<platform::Menu>& menus) {
  auto window = std::dynamic_pointer_cast<GtkWindowImpl>(app_.window(window_label));
  if (!window || !window->content()) return fail("la fenêtre « " + window_label + " » est introuvable");

  // adopt takes over the reference returned by gtk_accel_group_new.
  auto accelerators = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
  GtkWidget* bar = gtk_menu_bar_new();
  // Sinking the floating reference gives this function ownership until the box takes the bar.
  // drop_bar releases it on each error return, so a half-built bar and its items do not outlive
  // the failure.
  g_object_ref_sink(bar);
  auto drop_bar = [&bar] { g_object_unref(bar); };

  // The first chord is shown beside the item; the others only act.
  auto add_keys = [&accelerators](GtkWidget* item, const std::vector<std::string>& chords) -> Result<void> {
    // The first bad chord stops the whole install. Chords already added to that item go away with
    // the dropped bar.
    for (std::size_t i = 0; i < chords.size(); ++i) {
      auto key = parse_gdk(chords[i]);
      if (!key) return fail(key.error());
      gtk_widget_add_accelerator(item, "activate", accelerators.get(), key->key, key->modifiers,
                                 i == 0 ? GTK_ACCEL_VISIBLE : GtkAccelFlags(0));
    }
    return {};
  };
  for (const auto& menu : menus) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(mnemonic_label(menu.title, menu.mnemonic).c_str());
    GtkWidget* submenu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(submenu), accelerators.get());
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), submenu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    for (const auto& entry : menu.entries) {
      if (entry.kind == platform::MenuEntry::Kind::Separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(submenu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
      gtk_menu_shell_append(GTK_MENU_SHELL(submenu), item);
      std::vector<std::string> chords;
      // Aliases are used only when a primary accelerator is set. An entry with aliases but an
      // empty accelerator gets no keys.
      if (entry.kind == platform::MenuEntry::Kind::Own) {
        g_signal_connect_data(item, "activate", G_CALLBACK(MenuBarSignals::own),
                              new MenuBarSignals::Own{this, entry.id},
                              [](gpointer data, GClosure*) { delete static_cast<MenuBarSignals::Own*>(data); },
                              GConnectFlags(0));
        if (!entry.accelerator.empty()) {
          chords.push_back(entry.accelerator);
          chords.insert(chords.end(), entry.aliases.begin(), entry.aliases.end());
        }
      } else {
        g_signal_connect_data(item, "activate", G_CALLBACK(MenuBarSignals::role),
                              new MenuBarSignals::Role{this, entry.role},
                              [](gpointer data, GClosure*) { delete static_cast<MenuBarSignals::Role*>(data); },
                              GConnectFlags(0));
        // Role items use only the fixed key from role_key.
        if (const char* key = role_key(entry.role)) chords.push_back(key);
        if (entry.role == MenuRole::FullScreen) {
          // Escape is connected to the group directly rather than to the item, so it is never
          // shown. g_cclosure_new_object ties the closure to the item's lifetime.
          auto key = parse_gdk(kLeaveFullScreenKey);
          if (!key) {
            drop_bar();
            return fail(key.error());
          }
          gtk_accel_group_connect(accelerators.get(), key->key, key->modifiers, GtkAccelFlags(0),
                                  g_cclosure_new_object(G_CALLBACK(leave_full_screen), G_OBJECT(item)));
        }
      }
      if (auto added = add_keys(item, chords); !added) {
        drop_bar();
        return added;
      }
    }
  }

  // The menu bar it replaces goes, with its keys.
  if (auto old = std::dynamic_pointer_cast<GtkWindowImpl>(app_.window(window_label_)); old && old->widget()) {
    if (accelerators_) gtk_window_remove_accel_group(GTK_WINDOW(old->widget()), accelerators_.get());
  }
  // Destroying the old bar runs its destroy handler, which clears bar_ before the new bar is
  // stored.
  if (bar_) gtk_widget_destroy(bar_);
  gtk_box_pack_start(window->content(), bar, FALSE, FALSE, 0);
  gtk_box_reorder_child(window->content(), bar, 0);
  gtk_widget_show_all(bar);
  // After packing, the box holds its own reference. Dropping ours leaves the box as the only
  // owner.
  g_object_unref(bar);  // the box holds it now
  gtk_window_add_accel_group(GTK_WINDOW(window->widget()), accelerators.get());
  bar_ = bar;
  // A bar destroyed along with its window clears bar_, so the next install does not destroy it a
  // second time.
  g_signal_connect(bar, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<GtkMenus*>(data);
                     self->bar_ = nullptr;
                   }),
                   this);
  // Replacing accelerators_ releases the reference held here on the previous group.
  accelerators_ = std::move(accelerators);
  window_label_ = window_label;
  return {};
}

void GtkMenus::on_menu_event(std::function<void(const platform::MenuEvent&)> handler) {
  handlers_.push_back(std::move(handler));
}

void GtkMenus::dispatch(const std::string& id) {
  // Iterating a copy means a handler that calls on_menu_event during dispatch does not invalidate
  // the loop. The new handler first runs on the next dispatch.
  const auto handlers = handlers_;  // a handler may add another
  for (const auto& handler : handlers) {
    try {
      handler({id});
    } catch (...) {
      // nothing may unwind through GTK's signal emission
    }
  }
}

void GtkMenus::act(MenuRole role) {
  auto window = std::dynamic_pointer_cast<GtkWindowImpl>(app_.window(window_label_));
  GtkWindow* win = window && window->widget() ? GTK_WINDOW(window->widget()) : nullptr;
  // Quit and About work even when the window named by window_label_ is gone. Every other role
  // needs it.
  if (role == MenuRole::Quit) return app_.exit(0);
  if (role == MenuRole::About) {
    GtkWidget* about = gtk_about_dialog_new();
    GtkAboutDialog* dialog = GTK_ABOUT_DIALOG(about);
    gtk_about_dialog_set_program_name(dialog, app_.shell_context().product_name.c_str());
    gtk_about_dialog_set_version(dialog, app_.shell_context().version.c_str());
    if (app_.icon()) gtk_about_dialog_set_logo(dialog, app_.icon());
    if (win) gtk_window_set_transient_for(GTK_WINDOW(about), win);
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(about);
    return;
  }
  if (!win) return;
  if (const char* command = editing_command(role)) {
    // Editing roles do nothing when the window has no web view. They never fall through to the
    // window switch.
    if (window->view()) webkit_web_view_execute_editing_command(window->view(), command);
    return;
  }
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(win));
  // An unrealized window with no GdkWindow counts as having no state flags, so FullScreen then
  // enters full screen.
  const auto state = surface ? gdk_window_get_state(surface) : GdkWindowState(0);
  switch (role) {
    // As the close button: the pill goes with the window and the window state keeps its place.
    case MenuRole::Hide: gtk_window_close(win); break;
    case MenuRole::FullScreen:
      if (state & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(win);
      else gtk_window_fullscreen(win);
      break;
    case MenuRole::Minimize: gtk_window_iconify(win); break;
    case MenuRole::Maximize:
      // Maximize toggles, like FullScreen, while Minimize only iconifies.
      if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
      else gtk_window_maximize(win);
      break;
    case MenuRole::CloseWindow: gtk_window_close(win); break;  // a close request, as the title bar's button
    default: break;
  }
}

}  // namespace tavrin::gtk
