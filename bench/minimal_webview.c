/* The smallest WebKitGTK program that does what the whole-process benchmarks time in
 * tavrin-desktop, so that their figures have a floor to be read against: whatever the
 * program costs above this is ours, the rest is the engine's.
 *
 *   minimal_webview probe <page.html> <origin> <cert.pem> [never|default] [hide]
 *       Serves the page from memory under a custom scheme ("pages", registered secure and
 *       CORS-enabled like the program's app-local scheme) and shows it in a window, until
 *       killed. The page's "__TAVRIN_ORIGIN__" is replaced by <origin>, whose loopback
 *       certificate is accepted. bench/startup_probe.py times the moment the page's first
 *       request reaches the loopback server. "never" sets the web view's hardware-acceleration
 *       policy to never (no GL compositing); "default" (the default) leaves WebKit's. "hide"
 *       hides the window once a page of <origin> has loaded, as the program's window goes to
 *       the tray (bench/idle_cpu.py).
 *   minimal_webview echo <n> [<page-url> <cert.pem>] [shaped]
 *       Makes n sequential POST round trips to a custom scheme ("echo", registered secure and
 *       CORS-enabled like the program's bridge endpoint) that answers at once with the request
 *       body, times each in the page, then prints {"median":..,"p99":..,"mean":..}
 *       (microseconds) and exits. Without a page URL the calls come from a page loaded with
 *       echo://localhost/ as its address. With one, they come from that https page, like the
 *       program's calls come from the web application: the page can then be served
 *       cross-origin isolated, the only way WebKit gives performance.now() a finer step than
 *       1 ms (20 us there); one round trip takes less than a millisecond.
 *       "shaped" gives each call the program's page-call shape: the command in the address,
 *       the two id headers and the 64-character key header, checked before the body is read;
 *       the answer is a JSON value with a status header exposed to the page and the request's
 *       own origin allowed, read the way the program's page script reads it. What the program
 *       costs above this is its own work per call, not the transport's.
 */
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int usage(void) {
  fprintf(stderr,
          "usage: minimal_webview probe <page.html> <origin> <cert.pem> [never|default] [hide]\n"
          "       minimal_webview echo <n> [<page-url> <cert.pem>] [shaped]\n");
  return 2;
}

static GtkWidget *show_view(WebKitWebContext *context) {
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1360, 880); /* the program's main window */
  GtkWidget *view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  return view;
}

/* ---- probe ------------------------------------------------------------------------------ */

/* The loopback server's test certificate, accepted for the host of `url`. */
static gboolean accept_certificate(WebKitWebContext *context, const char *url, const char *cert_path) {
  GError *error = NULL;
  GUri *uri = g_uri_parse(url, G_URI_FLAGS_NONE, &error);
  if (!uri || !g_uri_get_host(uri)) {
    fprintf(stderr, "minimal_webview: %s: %s\n", url, error ? error->message : "no host");
    g_clear_error(&error);
    if (uri) g_uri_unref(uri);
    return FALSE;
  }
  GTlsCertificate *cert = g_tls_certificate_new_from_file(cert_path, &error);
  if (!cert) {
    fprintf(stderr, "minimal_webview: %s: %s\n", cert_path, error->message);
    g_error_free(error);
    g_uri_unref(uri);
    return FALSE;
  }
  webkit_web_context_allow_tls_certificate_for_host(context, cert, g_uri_get_host(uri));
  g_object_unref(cert);
  g_uri_unref(uri);
  return TRUE;
}

/* The steps of a start that the program's test builds also write, in the same form, to the file
 * TAVRIN_TEST_START_TRACE names (bench/start_steps.py puts the two side by side). */
static void trace_step(const char *step) {
  static FILE *trace;
  static int opened;
  if (!opened) {
    const char *path = getenv("TAVRIN_TEST_START_TRACE");
    trace = path ? fopen(path, "ae") : NULL;
    opened = 1;
  }
  if (!trace) return;
  fprintf(trace, "%lld %s\n", (long long)g_get_monotonic_time(), step);
  fflush(trace);
}

static void trace_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_COMMITTED) trace_step("load-committed");
  else if (event == WEBKIT_LOAD_FINISHED) trace_step("load-finished");
}

/* The page bytes, answered at once on the main thread as the whole response. */
static GBytes *probe_page;

static void answer_page(WebKitURISchemeRequest *request, gpointer data) {
  (void)data;
  trace_step("page-request");
  GInputStream *stream = g_memory_input_stream_new_from_bytes(probe_page);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)g_bytes_get_size(probe_page));
  webkit_uri_scheme_response_set_status(response, 200, NULL);
  webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  trace_step("page-answered");
}

static const char *hide_origin;

static void hide_when_loaded(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  const char *uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_FINISHED && uri && g_str_has_prefix(uri, hide_origin))
    gtk_widget_hide(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

static int run_probe(const char *page_path, const char *origin, const char *cert_path, int never, int hide) {
  gchar *html = NULL;
  GError *error = NULL;
  if (!g_file_get_contents(page_path, &html, NULL, &error)) {
    fprintf(stderr, "minimal_webview: %s\n", error->message);
    g_error_free(error);
    return 1;
  }
  gchar **pieces = g_strsplit(html, "__TAVRIN_ORIGIN__", -1);
  gchar *page = g_strjoinv(origin, pieces);
  g_strfreev(pieces);
  g_free(html);
  probe_page = g_bytes_new_take(page, strlen(page));

  WebKitWebContext *context = webkit_web_context_new();
  if (!accept_certificate(context, origin, cert_path)) {
    g_object_unref(context);
    return 1;
  }
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "pages");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "pages");
  webkit_web_context_register_uri_scheme(context, "pages", answer_page, NULL, NULL);
  GtkWidget *view = show_view(context);
  g_signal_connect(view, "load-changed", G_CALLBACK(trace_load), NULL);
  if (never)
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (hide) {
    hide_origin = origin;
    g_signal_connect(view, "load-changed", G_CALLBACK(hide_when_loaded), NULL);
  }
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "pages://localhost/index.html");
  gtk_widget_show_all(gtk_widget_get_toplevel(view));
  gtk_main();
  g_object_unref(context);
  g_bytes_unref(probe_page);
  return 0;
}

/* ---- echo ------------------------------------------------------------------------------- */

/* The whole request body. */
static GBytes *read_body(WebKitURISchemeRequest *request) {
  GByteArray *body = g_byte_array_new();
  GInputStream *in = webkit_uri_scheme_request_get_http_body(request);
  if (in) {
    guint8 buffer[16384];
    gssize n;
    while ((n = g_input_stream_read(in, buffer, sizeof buffer, NULL, NULL)) > 0) g_byte_array_append(body, buffer, (guint)n);
    g_object_unref(in);
  }
  return g_byte_array_free_to_bytes(body);
}

/* Answers at once with a JSON body; takes the body and the response headers. */
static void finish_json(WebKitURISchemeRequest *request, GBytes *bytes, SoupMessageHeaders *headers) {
  GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, (gint64)g_bytes_get_size(bytes));
  webkit_uri_scheme_response_set_status(response, 200, NULL);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  soup_message_headers_append(headers, "Content-Type", "application/json");
  webkit_uri_scheme_response_set_http_headers(response, headers); /* takes the headers */
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

static void answer_echo(WebKitURISchemeRequest *request, gpointer data) {
  (void)data;
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  finish_json(request, read_body(request), headers);
}

/* The shaped answer: the key is checked from the headers before the body is read, like the
 * program's endpoint does. */
static const char shaped_key[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

static void answer_shaped(WebKitURISchemeRequest *request, gpointer data) {
  (void)data;
  SoupMessageHeaders *in_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char *key = in_headers ? soup_message_headers_get_one(in_headers, "Tavrin-Bridge-Key") : NULL;
  const char *origin = in_headers ? soup_message_headers_get_one(in_headers, "Origin") : NULL;
  int ok = key && strcmp(key, shaped_key) == 0;
  if (ok) {
    GBytes *body = read_body(request);
    gsize size = 0;
    const char *text = g_bytes_get_data(body, &size);
    ok = size == 2 && memcmp(text, "{}", 2) == 0;
    g_bytes_unref(body);
  }
  const char *answer = ok ? "\"0.1.0\"" : "\"bad call\"";
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Tavrin-Response", ok ? "ok" : "error");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin ? origin : "null");
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Tavrin-Response");
  finish_json(request, g_bytes_new_static(answer, strlen(answer)), headers);
}

static int echo_status = 1;

static void on_title(GObject *view, GParamSpec *spec, gpointer data) {
  (void)spec;
  (void)data;
  const char *title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
  if (!title || title[0] != '{') return;
  printf("%s\n", title);
  fflush(stdout);
  echo_status = strstr(title, "\"error\"") ? 1 : 0;
  gtk_main_quit();
}

/* Sequential round trips, each timed in the page the way the bridge benchmark times the
 * program's calls: the loop and its summary around the body of one call. */
#define ECHO_LOOP_HEAD                                  \
  "(async function () {\n"                              \
  "  const n = %d;\n"                                   \
  "  const times = [];\n"                               \
  "  try {\n"                                           \
  "    for (let i = 0; i < n; i++) {\n"                 \
  "      const start = performance.now();\n"
#define ECHO_LOOP_TAIL                                                                       \
  "    }\n"                                                                                  \
  "    const mean = times.reduce((a, b) => a + b, 0) / n * 1000;\n"                         \
  "    times.sort((a, b) => a - b);\n"                                                       \
  "    const at = q => times[Math.min(n - 1, Math.ceil(q * n) - 1)] * 1000;\n"               \
  "    document.title = JSON.stringify({median: at(0.5), p99: at(0.99), mean: mean, n: n,\n" \
  "                                     isolated: self.crossOriginIsolated === true});\n"    \
  "  } catch (e) {\n"                                                                        \
  "    document.title = JSON.stringify({error: String(e)});\n"                               \
  "  }\n"                                                                                    \
  "})();\n"

static const char echo_script[] =
    ECHO_LOOP_HEAD
    "      const response = await fetch('echo://localhost/x', {method: 'POST', body: '{}',\n"
    "                                   headers: {'Content-Type': 'application/json'}});\n"
    "      const text = await response.text();\n"
    "      times.push(performance.now() - start);\n"
    "      if (text !== '{}') throw new Error('unexpected answer ' + text);\n"
    ECHO_LOOP_TAIL;

static const char shaped_script[] =
    ECHO_LOOP_HEAD
    "      const headers = Object.create(null);\n"
    "      headers['Content-Type'] = 'application/json';\n"
    "      headers['Tavrin-Callback'] = String(2 * i + 1);\n"
    "      headers['Tavrin-Error'] = String(2 * i + 2);\n"
    "      headers['Tavrin-Bridge-Key'] = '%s';\n"
    "      const response = await fetch('echo://localhost/' + encodeURIComponent('plugin:app|version'),\n"
    "                                   {method: 'POST', body: JSON.stringify({}), headers: headers});\n"
    "      const status = response.headers.get('Tavrin-Response');\n"
    "      const value = JSON.parse(await response.text());\n"
    "      times.push(performance.now() - start);\n"
    "      if (status !== 'ok' || typeof value !== 'string') throw new Error('unexpected answer ' + value);\n"
    ECHO_LOOP_TAIL;

static int run_echo(int n, const char *page_url, const char *cert_path, int shaped) {
  WebKitWebContext *context = webkit_web_context_new();
  if (page_url && !accept_certificate(context, page_url, cert_path)) {
    g_object_unref(context);
    return 1;
  }
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "echo");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "echo");
  webkit_web_context_register_uri_scheme(context, "echo", shaped ? answer_shaped : answer_echo, NULL, NULL);

  GtkWidget *view = show_view(context);
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
  gchar *script = shaped ? g_strdup_printf(shaped_script, n, shaped_key) : g_strdup_printf(echo_script, n);
  if (page_url) {
    WebKitUserContentManager *content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    WebKitUserScript *user_script = webkit_user_script_new(script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, NULL, NULL);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page_url);
  } else {
    gchar *html = g_strconcat("<!doctype html><title>echo</title><script>\n", script, "</script>\n", NULL);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "echo://localhost/");
    g_free(html);
  }
  g_free(script);
  gtk_widget_show_all(gtk_widget_get_toplevel(view));
  gtk_main();
  g_object_unref(context);
  return echo_status;
}

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const int probe = strcmp(argv[1], "probe") == 0 && argc >= 5 && argc <= 7;
  int never = 0, hide = 0;
  for (int i = 5; probe && i < argc; i++) {
    if (strcmp(argv[i], "never") == 0) never = 1;
    else if (strcmp(argv[i], "hide") == 0) hide = 1;
    else if (strcmp(argv[i], "default") != 0) return usage();
  }
  const int shaped = argc > 3 && strcmp(argv[argc - 1], "shaped") == 0;
  const int echo = strcmp(argv[1], "echo") == 0 && (argc - shaped == 3 || argc - shaped == 5);
  const int with_page = argc - shaped == 5; /* before GTK takes its own arguments out */
  if (!probe && !echo) return usage();
  long calls = 0;
  if (echo) {
    char *end = NULL;
    calls = strtol(argv[2], &end, 10);
    if (end == argv[2] || *end || calls < 1 || calls > 10000000) return usage();
  }
  if (!gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "minimal_webview: GTK could not be initialised (no display)\n");
    return 1;
  }
  if (probe) return run_probe(argv[2], argv[3], argv[4], never, hide);
  return run_echo((int)calls, with_page ? argv[3] : NULL, with_page ? argv[4] : NULL, shaped);
}
