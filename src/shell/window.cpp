#include "shell/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/dialogs.h"
#include "platform/fatal.h"
#include "platform/open_with_system.h"
#include "shell/app_info.h"
#include "shell/bridge.h"

namespace vade::shell {

// The window icon, compiled in from icons/128x128.png.
extern const unsigned char kWindowIconPng[];
extern const std::size_t kWindowIconPngSize;

namespace {

struct MainWindow {
  GtkWindow* window = nullptr;
  // "http://127.0.0.1:<port>", without the closing slash.
  std::string origin;
  bool page_committed = false;
};

// Made once and kept for the life of the process.
MainWindow* g_main = nullptr;

bool inside_origin(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view u(uri);
  const std::string& o = g_main->origin;
  return u.size() >= o.size() && u.compare(0, o.size(), o) == 0 &&
         (u.size() == o.size() || u[o.size()] == '/' || u[o.size()] == '?' ||
          u[o.size()] == '#');
}

bool is_about(const char* uri) { return uri != nullptr && g_str_has_prefix(uri, "about:"); }

void hand_to_system(const char* uri) {
  if (uri != nullptr && platform::is_openable_url(uri)) {
    // Nothing waits for an answer here, so a handler that fails to start
    // is dropped without a word.
    (void)platform::open_url(uri);
  }
}

std::string display_name() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// Links, new windows and scripted navigations that leave the bridge's
// origin go to the system's handler; the view itself never leaves the page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));

  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    hand_to_system(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const bool link = webkit_navigation_action_get_navigation_type(action) ==
                    WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  if (link && (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0 &&
      uri != nullptr && platform::is_openable_url(uri)) {
    hand_to_system(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (inside_origin(uri) || is_about(uri)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  hand_to_system(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page needs the camera and the microphone (getUserMedia, the device
// list); nothing else is granted, and nothing to another origin.
gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  bool allow = false;
  if (inside_origin(webkit_web_view_get_uri(view))) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
      allow = !webkit_user_media_permission_is_for_display_device(
          WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request));
    } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
      allow = true;
    }
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

void on_script_dialog_response(GtkDialog* box, gint response, gpointer data) {
  auto* dialog = static_cast<WebKitScriptDialog*>(data);
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
  webkit_script_dialog_close(dialog);
  webkit_script_dialog_unref(dialog);
  gtk_widget_destroy(GTK_WIDGET(box));
}

// alert() and confirm() become native message boxes. The page's script
// stays suspended until the box is answered, but the event loop goes on:
// the answer arrives from the box's response, not from a nested loop.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const bool alert = type == WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWidget* box = gtk_message_dialog_new(
      g_main->window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      alert ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  gtk_window_set_title(GTK_WINDOW(box), std::string(kProductName).c_str());
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(on_script_dialog_response), dialog);
  gtk_widget_show(box);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_COMMITTED) g_main->page_committed = true;
}

// A web process that dies before the page ever arrived means the view
// cannot be made at all.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
  if (!g_main->page_committed)
    platform::fatal_stop("VORELL Vade failed to start: the web view's process ended");
}

// Closing the window ends the process at once: every state file is written
// when it changes, and threads may be running.
gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) { std::_Exit(0); }
void on_destroy(GtkWidget*, gpointer) { std::_Exit(0); }

void set_window_icon(GtkWindow* window) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  const bool ok = gdk_pixbuf_loader_write(loader, kWindowIconPng, kWindowIconPngSize, nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
  if (ok) {
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) {
      gtk_window_set_icon(window, icon);
      gtk_window_set_default_icon(icon);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// The page's colour behind the view too, so the window never flashes the
// theme's grey while the view has nothing painted (starting, or a page
// script waiting on an alert).
void paint_background(GtkWidget* window) {
  char css[64];
  std::snprintf(css, sizeof css, "window { background-color: #%02X%02X%02X; }", kBackgroundRed,
                kBackgroundGreen, kBackgroundBlue);
  GtkCssProvider* provider = gtk_css_provider_new();
  if (gtk_css_provider_load_from_data(provider, css, -1, nullptr)) {
    gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  g_object_unref(provider);
}

WebKitSettings* view_settings() {
  WebKitSettings* s = webkit_settings_new();
  webkit_settings_set_enable_javascript(s, TRUE);
  webkit_settings_set_enable_media_stream(s, TRUE);
  webkit_settings_set_enable_mediasource(s, TRUE);
  webkit_settings_set_enable_webaudio(s, TRUE);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  return s;
}

// The key reaches the page only through this script: the top frame, at
// document start, and only on the bridge's own origin. WebKit's allow-list
// patterns name no port, so the list narrows it to the bridge's scheme and
// host and the script itself checks the exact origin.
WebKitUserContentManager* key_script(const Bridge& bridge) {
  const std::string source = "if (location.origin === '" + g_main->origin + "') {\n" +
                             bridge.window_key_script() + "\n}\n";
  std::string pattern = g_main->origin;
  const std::size_t host = pattern.find("://");
  const std::size_t port = pattern.rfind(':');
  if (host != std::string::npos && port != std::string::npos && port > host + 2)
    pattern.erase(port);
  pattern += "/*";
  const gchar* const allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  return manager;
}

}  // namespace

std::optional<std::string> open_main_window(const Bridge& bridge) {
  // Also names WebKit's data folders under the XDG data and cache homes,
  // whatever the program file is called.
  g_set_prgname(std::string(kProgramName).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    const std::string name = display_name();
    return name.empty() ? std::string("no display to open the window on")
                        : "cannot open the display \"" + name + "\"";
  }

  g_main = new MainWindow;
  g_main->origin = bridge.origin_url();
  if (!g_main->origin.empty() && g_main->origin.back() == '/') g_main->origin.pop_back();

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) return std::string("the window cannot be made");
  g_main->window = GTK_WINDOW(window);
  gtk_window_set_title(g_main->window, std::string(kWindowTitle).c_str());
  gtk_window_set_default_size(g_main->window, kWindowWidth, kWindowHeight);
  GdkGeometry hints{};
  hints.min_width = kWindowMinWidth;
  hints.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(g_main->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(g_main->window, TRUE);
  set_window_icon(g_main->window);
  paint_background(window);

  // Its own context, not an ephemeral one: local storage persists per
  // origin, in WebKit's folders under the XDG data and cache homes.
  WebKitWebContext* context = webkit_web_context_new();
  WebKitUserContentManager* content = key_script(bridge);
  WebKitSettings* settings = view_settings();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings",
                                            settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  g_object_unref(context);
  if (view == nullptr) return std::string("the web view cannot be made");

  const GdkRGBA background{kBackgroundRed / 255.0, kBackgroundGreen / 255.0,
                           kBackgroundBlue / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);

  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);

  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), bridge.origin_url().c_str());
  gtk_widget_show_all(window);
  platform::enable_dialogs(g_main->window);
  return std::nullopt;
}

}  // namespace vade::shell
