// The desktop shell on Linux: GTK 3 with a WebKitGTK web view. The page is
// loaded from the custom scheme "veloway://app/", whose handler answers
// every request in-process: there is no network listener, so nothing but the
// page in this web view reaches the local control API.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "request_workers.hpp"
#include "shell.hpp"

namespace veloway::app {

namespace {

constexpr const char* kScheme = "veloway";
constexpr const char* kOrigin = "veloway://app";
constexpr const char* kStartURI = "veloway://app/";
// After the shutdown hook, how long requests still running are waited for.
constexpr std::chrono::milliseconds kRequestGrace{1000};

struct Shell {
  ShellSettings settings;
  page::APIFunction serve;
  RequestWorkers workers;
  GtkWidget* window = nullptr;
  // The latest press of the primary button, while it is held: it becomes a
  // window drag once the page says it landed on its drag area and the
  // pointer has moved beyond the drag threshold.
  bool pressed = false;
  bool dragAllowed = false;
  guint dragButton = 0;
  double pressX = 0, pressY = 0;
  // Where the pointer was last seen while the button was held.
  double pointerX = 0, pointerY = 0;
};

// An answer made on a worker thread, finished on the UI thread.
struct Finished {
  WebKitURISchemeRequest* request;
  api::Response response;
};

void finishRequest(WebKitURISchemeRequest* request, const api::Response& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(resp, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
}

gboolean finishOnUI(gpointer data) {
  auto* f = static_cast<Finished*>(data);
  finishRequest(f->request, f->response);
  return G_SOURCE_REMOVE;
}

void freeFinished(gpointer data) {
  auto* f = static_cast<Finished*>(data);
  g_object_unref(f->request);
  delete f;
}

// The first kBodyLimit bytes of the request body; the rest is never needed.
std::string readBody(WebKitURISchemeRequest* request) {
  std::string body;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (in == nullptr) return body;
  body.resize(api::kBodyLimit);
  gsize got = 0;
  if (!g_input_stream_read_all(in, body.data(), body.size(), &got, nullptr, nullptr)) got = 0;
  body.resize(got);
  g_object_unref(in);
  return body;
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Requests come only from the page itself; one sent on behalf of another
  // origin is refused.
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  if (origin != nullptr && std::strcmp(origin, kOrigin) != 0) {
    finishRequest(request, api::textResponse(403, "403 forbidden"));
    return;
  }
  api::Request req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  const char* path = webkit_uri_scheme_request_get_path(request);
  req.path = (path && *path) ? path : "/";
  req.body = readBody(request);

  g_object_ref(request);
  const bool slow = api::mayWaitLong(req);
  bool started = shell->workers.run(slow, [shell, request, req = std::move(req)] {
    auto* f = new Finished{request, shell->serve(req)};
    g_idle_add_full(G_PRIORITY_DEFAULT, finishOnUI, f, freeFinished);
  });
  if (!started) {
    finishRequest(request, api::textResponse(503, "503 too many requests"));
    g_object_unref(request);
  }
}

// Pages of this program stay in the window; web addresses open in the
// user's browser; nothing else is loaded.
gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                        gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && target.starts_with(kStartURI)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  if ((target.starts_with("https://") || target.starts_with("http://")) &&
      webkit_navigation_action_is_user_gesture(action)) {
    auto* shell = static_cast<Shell*>(data);
    gtk_show_uri_on_window(GTK_WINDOW(shell->window), target.c_str(), GDK_CURRENT_TIME, nullptr);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page decides what drags the window: its whole top bar except the
// controls in it (the CSS property --veloway-draggable). A press there makes
// the page post "drag" to this handler; moving beyond the drag threshold
// while the button is still held then starts moving the window. A plain
// click still reaches the page.
gboolean onButtonPress(GtkWidget*, GdkEventButton* ev, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->pressed = ev->type == GDK_BUTTON_PRESS && ev->button == GDK_BUTTON_PRIMARY;
  shell->dragAllowed = false;
  shell->dragButton = ev->button;
  shell->pressX = shell->pointerX = ev->x_root;
  shell->pressY = shell->pointerY = ev->y_root;
  return FALSE;
}

gboolean onButtonRelease(GtkWidget*, GdkEventButton*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  shell->pressed = false;
  shell->dragAllowed = false;
  return FALSE;
}

// Starts moving the window once the page allowed it and the pointer went
// past the drag threshold; true when it did.
bool beginDragIfMoved(Shell* shell, guint32 time) {
  if (!shell->dragAllowed) return false;
  if (!gtk_drag_check_threshold(shell->window, static_cast<gint>(shell->pressX), static_cast<gint>(shell->pressY),
                                static_cast<gint>(shell->pointerX), static_cast<gint>(shell->pointerY))) {
    return false;
  }
  shell->pressed = false;
  shell->dragAllowed = false;
  gtk_window_begin_move_drag(GTK_WINDOW(shell->window), static_cast<gint>(shell->dragButton),
                             static_cast<gint>(shell->pressX), static_cast<gint>(shell->pressY), time);
  return true;
}

void onDragMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Only for the press still held; a late message after the release is void.
  if (!shell->pressed) return;
  shell->dragAllowed = true;
  // On a busy machine the page may answer after the pointer already moved:
  // the drag starts now rather than on a next motion that may never come.
  beginDragIfMoved(shell, GDK_CURRENT_TIME);
}

gboolean onMotion(GtkWidget*, GdkEventMotion* ev, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (!shell->pressed || (ev->state & GDK_BUTTON1_MASK) == 0) {
    shell->pressed = false;
    shell->dragAllowed = false;
    return FALSE;
  }
  shell->pointerX = ev->x_root;
  shell->pointerY = ev->y_root;
  return beginDragIfMoved(shell, ev->time) ? TRUE : FALSE;
}

// Ctrl+W and Ctrl+Q close the window as its close button does: the same
// delete request, the same shutdown and cleanup after it.
gboolean onKeyPress(GtkWidget* window, GdkEventKey* ev, gpointer) {
  if ((ev->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  const guint key = gdk_keyval_to_lower(ev->keyval);
  if (key != GDK_KEY_w && key != GDK_KEY_q) return FALSE;
  gtk_window_close(GTK_WINDOW(window));
  return TRUE;
}

// The page's alerts in a dialog of this program: titled with its name, the
// whole message wrapped (long addresses break anywhere), one button that
// Enter, Space and Escape operate. The page waits until it is closed.
void onAlertResponse(GtkDialog* dialog, gint, gpointer data) {
  auto* request = static_cast<WebKitScriptDialog*>(data);
  webkit_script_dialog_close(request);
  webkit_script_dialog_unref(request);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* request, gpointer data) {
  if (webkit_script_dialog_get_dialog_type(request) != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
  auto* shell = static_cast<Shell*>(data);
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(shell->window),
                                             static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s",
                                             webkit_script_dialog_get_message(request));
  gtk_window_set_title(GTK_WINDOW(dialog), shell->settings.name);
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* labels = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* l = labels; l != nullptr; l = l->next) {
    if (!GTK_IS_LABEL(l->data)) continue;
    GtkLabel* label = GTK_LABEL(l->data);
    gtk_label_set_line_wrap(label, TRUE);
    gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
    gtk_label_set_max_width_chars(label, 56);
    gtk_label_set_selectable(label, TRUE);
  }
  g_list_free(labels);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  if (ok != nullptr) gtk_widget_grab_focus(ok);
  g_signal_connect(dialog, "response", G_CALLBACK(onAlertResponse), webkit_script_dialog_ref(request));
  gtk_widget_show_all(dialog);
  if (ok != nullptr) gtk_widget_grab_focus(ok);
  return TRUE;
}

gboolean onQuitSignal(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (shell->window != nullptr) gtk_widget_destroy(shell->window);
  return G_SOURCE_CONTINUE;
}

void onWindowDestroyed(GtkWidget*, gpointer data) {
  static_cast<Shell*>(data)->window = nullptr;
  gtk_main_quit();
}

}  // namespace

Status InitShell(int& argc, char**& argv) {
  if (!gtk_init_check(&argc, &argv)) {
    return fail(
        "veloway: no graphical display to open its window on (DISPLAY/WAYLAND_DISPLAY unset or unreachable); "
        "on a server, run veloway-relay instead");
  }
  return {};
}

Result<ShellExit> RunShell(const ShellSettings& settings, page::APIFunction serve, std::function<void()> shutdown) {
  // Never freed when a request outlives the grace period: its thread still
  // uses the workers and the serve function.
  auto shell = std::make_unique<Shell>();
  shell->settings = settings;
  shell->serve = std::move(serve);

  g_set_prgname("veloway");
  g_set_application_name(settings.name);

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, onSchemeRequest, shell.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A secure context (clipboard access) whose fetch() may reach this scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  const WindowSettings& ws = settings.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shell->window = window;
  gtk_window_set_title(GTK_WINDOW(window), ws.title);
  gtk_window_set_default_size(GTK_WINDOW(window), ws.width, ws.height);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  GdkGeometry limits{};
  limits.min_width = ws.minWidth;
  limits.min_height = ws.minHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, GDK_HINT_MIN_SIZE);

  // The page reports presses on its drag area through this handler.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::velowayDrag", G_CALLBACK(onDragMessage), shell.get());
  webkit_user_content_manager_register_script_message_handler(content, "velowayDrag");
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);  // the view holds it
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), shell.get());
  g_signal_connect(view, "script-dialog", G_CALLBACK(onScriptDialog), shell.get());
  g_signal_connect(window, "key-press-event", G_CALLBACK(onKeyPress), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(onButtonPress), shell.get());
  g_signal_connect(view, "button-release-event", G_CALLBACK(onButtonRelease), shell.get());
  g_signal_connect(view, "motion-notify-event", G_CALLBACK(onMotion), shell.get());
  g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroyed), shell.get());
  guint sigint = g_unix_signal_add(SIGINT, onQuitSignal, shell.get());
  guint sigterm = g_unix_signal_add(SIGTERM, onQuitSignal, shell.get());

  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), kStartURI);
  gtk_widget_show_all(window);
  gtk_main();

  g_source_remove(sigint);
  g_source_remove(sigterm);
  if (shutdown) shutdown();
  ShellExit result;
  result.requestsFinished = shell->workers.waitIdle(kRequestGrace);
  if (!result.requestsFinished) shell.release();
  return result;
}

}  // namespace veloway::app
