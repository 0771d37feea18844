// The tray icon as a StatusNotifierItem on the session bus, its menu over dbusmenu.
#include <libdbusmenu-glib/menuitem.h>
#include <unistd.h>

#include <future>

#include "platform/gtk/controls.h"
#include "platform/gtk/gtk_shell.h"

namespace tavrin::gtk {
namespace {

// The item interface is registered at this path; the watcher is given only the connection's unique
// name, so a host looks for the item at this fixed path, as the StatusNotifierItem standard
// expects.
constexpr char kItemPath[] = "/StatusNotifierItem";
// Used both as the dbusmenu server's path in create_menu and as the value of the Menu property, so
// the two always agree.
constexpr char kMenuPath[] = "/MenuBar";
// Serves as the bus name, the interface name and (with kWatcherPath) the target of
// RegisterStatusNotifierItem in register_with_watcher.
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// create_icon registers only the first interface of this description; every property of a
// non-string type is answered by name in SniSignals::property, and all the remaining ones are
// strings, so the empty-string fallback there fits them.
constexpr char kItemXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Consumes the error: its text is copied out and the GError is freed, so a caller must not touch
// it afterwards; a null error gives the fixed fallback text.
std::string take_message(GError* error) {
  std::string text = error ? error->message : "erreur inconnue";
  if (error) g_error_free(error);
  return text;
}

// The item's pixmaps are ARGB32 in network byte order, rows packed.
GVariant* pixmap_of(GdkPixbuf* icon) {
  // Builds an array with at most one pixmap: a null icon, or one that is not 8-bit RGB, yields an
  // empty array rather than a failure.
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (icon && gdk_pixbuf_get_bits_per_sample(icon) == 8 && gdk_pixbuf_get_colorspace(icon) == GDK_COLORSPACE_RGB) {
    const int width = gdk_pixbuf_get_width(icon), height = gdk_pixbuf_get_height(icon);
    const int channels = gdk_pixbuf_get_n_channels(icon), stride = gdk_pixbuf_get_rowstride(icon);
    const guchar* pixels = gdk_pixbuf_read_pixels(icon);
    std::vector<guchar> argb;
    argb.reserve(std::size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        // Rows are stepped by rowstride, not width * channels, because pixbuf rows may be padded
        // at their ends.
        const guchar* p = pixels + std::size_t(y) * stride + std::size_t(x) * channels;
        // A 3-channel pixbuf has no alpha, so every pixel is fully opaque; writing A, R, G, B byte
        // by byte gives network order, e.g. RGBA (10, 20, 30, 128) becomes 128, 10, 20, 30.
        argb.push_back(channels == 4 ? p[3] : 255);
        argb.push_back(p[0]);
        argb.push_back(p[1]);
        argb.push_back(p[2]);
      }
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&list, "(ii@ay)", width, height, bytes);
  }
  // The builder's result is floating; sinking it gives the caller a full reference, which SniTray
  // keeps in pixmap_ and releases in its destructor.
  return g_variant_ref_sink(g_variant_builder_end(&list));
}

// Returns a floating empty array, consumed either by GDBus as a property value or by the ToolTip
// tuple it is placed in.
GVariant* no_pixmap() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// A tray item's handle: its text changes on the main thread, whoever asks.
class DbusmenuItemHandle final : public platform::MenuItem {
 public:
  // The handle shares a reference to the item, so the item stays alive as long as any handle does,
  // even after the menu lets go of it.
  DbusmenuItemHandle(GtkApp& app, std::string id, DbusmenuMenuitem* item)
      : app_(app), id_(std::move(id)), item_(GObjectPtr<DbusmenuMenuitem>::share(item)) {}
  const std::string& id() const override { return id_; }
  Result<void> set_text(const std::string& text) override {
    // On the main thread the label is set directly; posting a job and waiting for it there would
    // wait on the very thread that has to run it.
    if (app_.on_main_thread()) return apply(text);
    auto answer = std::make_shared<std::promise<Result<void>>>();
    auto future = answer->get_future();
    // Only the job holds the promise: dropped unrun at exit, it ends the wait.
    app_.run_on_main([item = item_, text, answer = std::move(answer)] {
      answer->set_value(apply_to(item.get(), text));
    });
    try {
      // Blocks the calling thread until the main loop has run the job; a job destroyed unrun
      // breaks the promise, and get() then throws.
      return future.get();
    } catch (const std::future_error&) {
      return fail("la boucle principale est arrêtée");  // the job was dropped at exit
    }
  }

 private:
  Result<void> apply(const std::string& text) { return apply_to(item_.get(), text); }
  static Result<void> apply_to(DbusmenuMenuitem* item, const std::string& text) {
    if (!dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, text.c_str()))
      return fail("le texte de l'élément n'a pas pu être changé");
    return {};
  }
  GtkApp& app_;
  std::string id_;
  GObjectPtr<DbusmenuMenuitem> item_;
};

// One is allocated per activatable entry and freed by the signal's destroy notifier, so the id
// lives as long as the connection does.
struct ActivatedItem {
  GtkApp* app;
  std::string id;
};

}  // namespace

// The C callbacks that GDBus and dbusmenu invoke; their data pointer is the SniTray or
// ActivatedItem given when each was connected.
struct SniSignals {
  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer data) {
    auto* tray = static_cast<SniTray*>(data);
    using E = platform::TrayIconEvent;
    // The host gets its empty reply before the event is delivered, so a slow handler never keeps
    // it waiting; Scroll and any other method are answered the same way and raise no event.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // The host tells what the user did; a left click comes as Activate.
    if (g_strcmp0(name, "Activate") == 0) tray->deliver({E::Kind::Click, E::Button::Left, E::State::Released});
    else if (g_strcmp0(name, "SecondaryActivate") == 0) tray->deliver({E::Kind::Click, E::Button::Middle, E::State::Released});
    else if (g_strcmp0(name, "ContextMenu") == 0) tray->deliver({E::Kind::Click, E::Button::Right, E::State::Released});
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer data) {
    auto* tray = static_cast<SniTray*>(data);
    const std::string p = name;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(tray->spec_.id.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    // GDBus takes ownership of the returned value, so pixmap_ gets an extra reference and stays
    // available for later reads.
    if (p == "IconPixmap") return g_variant_ref(tray->pixmap_);
    if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmap();
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", no_pixmap(), tray->spec_.tooltip.c_str(), "");
    // When true, the host is expected to open the menu on a left click instead of sending
    // Activate.
    if (p == "ItemIsMenu") return g_variant_new_boolean(tray->spec_.menu_on_left_click);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    return g_variant_new_string("");  // Title, names and paths: none
  }

  static void item_activated(DbusmenuMenuitem*, guint, gpointer data) {
    auto* self = static_cast<ActivatedItem*>(data);
    self->app->gtk_menus().dispatch(self->id);
  }

  // Runs whenever the watcher name gains an owner, including at once if a watcher already exists
  // when the watch starts.
  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<SniTray*>(data)->register_with_watcher();
  }
};

std::shared_ptr<platform::MenuItem> DbusmenuTrayMenu::item(const std::string& id) {
  auto it = items.find(id);
  // An unknown id yields null, not an error.
  return it == items.end() ? nullptr : it->second;
}

// Entries are appended in order under one root; the server is made only after every entry has
// succeeded, so a failed build never publishes a half-made menu at kMenuPath, and the items built
// so far are released by their GObjectPtrs.
Result<std::shared_ptr<platform::TrayMenu>> SniTray::create_menu(const std::vector<platform::MenuEntry>& entries) {
  auto menu = std::make_shared<DbusmenuTrayMenu>();
  menu->root = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
  for (const auto& entry : entries) {
    auto item = GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_menuitem_new());
    if (entry.kind == platform::MenuEntry::Kind::Separator) {
      dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else if (entry.kind == platform::MenuEntry::Kind::Own) {
      dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
      if (!entry.accelerator.empty()) {
        auto parsed = platform::parse_accelerator(entry.accelerator);
        if (!parsed) return fail(parsed.error());
        // The parsed key is turned into a GDK keyval; the chord then lists the modifiers in a
        // fixed order (control, alt, shift, super) followed by the keyval's name, e.g. ctrl and
        // shift with key q give [CONTROL, SHIFT, "q"].
        auto key = gdk_accelerator(*parsed);
        if (!key) return fail(key.error());
        GVariantBuilder chord;
        g_variant_builder_init(&chord, G_VARIANT_TYPE("as"));
        if (parsed->ctrl) g_variant_builder_add(&chord, "s", DBUSMENU_MENUITEM_SHORTCUT_CONTROL);
        if (parsed->alt) g_variant_builder_add(&chord, "s", DBUSMENU_MENUITEM_SHORTCUT_ALT);
        if (parsed->shift) g_variant_builder_add(&chord, "s", DBUSMENU_MENUITEM_SHORTCUT_SHIFT);
        if (parsed->super) g_variant_builder_add(&chord, "s", DBUSMENU_MENUITEM_SHORTCUT_SUPER);
        g_variant_builder_add(&chord, "s", gdk_keyval_name(key->key));
        GVariantBuilder chords;
        // The shortcut property is a list of chords; this menu gives each item exactly one.
        g_variant_builder_init(&chords, G_VARIANT_TYPE("aas"));
        g_variant_builder_add_value(&chords, g_variant_builder_end(&chord));
        dbusmenu_menuitem_property_set_variant(item.get(), DBUSMENU_MENUITEM_PROP_SHORTCUT,
                                               g_variant_builder_end(&chords));
      }
      g_signal_connect_data(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(SniSignals::item_activated),
                            new ActivatedItem{&app_, entry.id},
                            [](gpointer data, GClosure*) { delete static_cast<ActivatedItem*>(data); },
                            GConnectFlags(0));
      menu->items[entry.id] = std::make_shared<DbusmenuItemHandle>(app_, entry.id, item.get());
    } else {
      return fail("le menu de l'icône n'a pas d'élément prédéfini « " + entry.text + " »");
    }
    if (!dbusmenu_menuitem_child_append(menu->root.get(), item.get()))
      return fail("l'élément « " + entry.text + " » n'a pas pu être ajouté au menu de l'icône");
  }
  menu->server = GObjectPtr<DbusmenuServer>::adopt(dbusmenu_server_new(kMenuPath));
  dbusmenu_server_set_root(menu->server.get(), menu->root.get());
  return std::shared_ptr<platform::TrayMenu>(menu);
}

Result<void> SniTray::create_icon(const platform::TrayIconSpec& spec, std::shared_ptr<platform::TrayMenu> menu) {
  // Only one icon per tray: a second call fails while the first registration is live.
  if (object_id_) return fail("l'icône de la barre d'état existe déjà");
  GError* error = nullptr;
  // Once, at setup: the connection the rest of the program's bus work shares.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) return fail("icône de la barre d'état : " + take_message(error));
  bus_ = GObjectPtr<GDBusConnection>::adopt(bus);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (!node) return fail("icône de la barre d'état : " + take_message(error));
  // Set before the object is registered, because property() may be called for them as soon as
  // registration succeeds.
  spec_ = spec;
  menu_ = std::move(menu);
  pixmap_ = pixmap_of(app_.icon());
  static const GDBusInterfaceVTable vtable{SniSignals::method, SniSignals::property, nullptr, {}};
  // This tray is the callbacks' user data, which is why the destructor unregisters the object
  // before the tray goes away.
  object_id_ = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, this, nullptr, &error);
  g_dbus_node_info_unref(node);
  if (!object_id_) return fail("icône de la barre d'état : " + take_message(error));
  // Hosts that look for items by name find it too; the watcher is told the connection's name.
  const std::string name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  name_id_ = g_bus_own_name_on_connection(bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr,
                                          nullptr);
  // Every time a watcher appears (a panel starts or restarts), the item registers with it.
  watch_id_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             SniSignals::watcher_appeared, nullptr, this, nullptr);
  return {};
}

void SniTray::register_with_watcher() {
  if (!bus_) return;
  // The watcher is given the connection's unique name, not the well-known name owned above.
  const char* unique = g_dbus_connection_get_unique_name(bus_.get());
  // No answer is awaited: a watcher that refuses leaves the program without an icon, as a
  // desktop without a status area does.
  g_dbus_connection_call(bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", unique ? unique : ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         nullptr, nullptr);
}

void SniTray::on_icon_event(std::function<void(const platform::TrayIconEvent&)> handler) {
  // Only one handler is kept; a later call replaces the earlier one.
  handler_ = std::move(handler);
}

void SniTray::deliver(const platform::TrayIconEvent& event) {
  // With no handler set, events are dropped.
  if (!handler_) return;
  try {
    handler_(event);
  } catch (...) {
    // nothing may unwind through GDBus
  }
}

SniTray::~SniTray() {
  // The watch and the name go first, so no watcher callback can reach this tray while it is torn
  // down; the pixmap is released last since property() reads it until the object is unregistered.
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (name_id_) g_bus_unown_name(name_id_);
  if (object_id_ && bus_) g_dbus_connection_unregister_object(bus_.get(), object_id_);
  if (pixmap_) g_variant_unref(pixmap_);
}

}  // namespace tavrin::gtk
