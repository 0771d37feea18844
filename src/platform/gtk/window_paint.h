#pragma once
// How a window looks where its page does not paint: before the page's first paint, and around
// the painted part of a transparent window.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace tavrin::gtk {

// Gives the window and its web view the start page's background, so that the window shows
// that colour rather than the theme's grey until the start page paints.
void paint_start_background(GtkWidget* window, WebKitWebView* view);

// Cuts the transparent `window` (bounding and input shape) to the rounded box of the element
// `selector` of its page whenever the screen is not composited, following the element's size
// and changes of compositing. `content` is the web view's content manager, before any load.
void shape_to_painted_element(GtkWidget* window, WebKitUserContentManager* content, const std::string& selector);

}  // namespace tavrin::gtk
