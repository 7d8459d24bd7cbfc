#include "shell/app.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "shell/crash.hpp"
#include "shell/engine_launch.hpp"
#include "shell/updater.hpp"

namespace kestrio::shell {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr const char* kScheme = "kestrio";
constexpr const char* kOrigin = "kestrio://localhost";
constexpr const char* kResourcePrefix = "/com/kestrio/app/ui";
constexpr int kWidth = 1280;
constexpr int kHeight = 820;
constexpr int kMinWidth = 960;
constexpr int kMinHeight = 640;

// The page's content security policy. The page reaches the program through WebKit's script
// message handlers, which are no network connection, so no command channel origin is needed.
constexpr const char* kPolicy =
    "default-src 'self'; connect-src 'self' http://127.0.0.1:*; img-src 'self' data: https: http://127.0.0.1:*; "
    "media-src 'self' https: http://127.0.0.1:*; style-src 'self' 'unsafe-inline'";

// What the page sees of the program: a flag that it runs inside it, `invoke` for commands and
// `listen` for the program's events (delivered as window events named "kestrio:<event>").
constexpr const char* kPageBridge = R"JS(
(() => {
  const post = (message) => window.webkit.messageHandlers.kestrio.postMessage(message);
  window.__KESTRIO__ = Object.freeze({
    invoke: (cmd, args) => post({ cmd, args: args || {} }),
    listen: (event, handler) => {
      const wrapped = (e) => handler({ event, payload: e.detail });
      window.addEventListener("kestrio:" + event, wrapped);
      return () => window.removeEventListener("kestrio:" + event, wrapped);
    },
  });
})();
)JS";

// The application state: the engine child and its handshake.
struct Engine {
  std::mutex mutex;
  std::unique_ptr<base::Child> child;  // empty once the watchdog or stop_engine took it
  EngineInfo info;
};

struct App {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<Engine> engine;
  std::string update_url;
};

App* g_app = nullptr;

[[noreturn]] void fatal(const std::string& message, std::source_location where = std::source_location::current()) {
  crash::shell_note(message, fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column()));
  std::fprintf(stderr, "error while running Kestrio: %s\n", message.c_str());
  std::exit(1);
}

fs::path crash_folder() {
  const char* data = g_get_user_data_dir();
  if (data != nullptr && *data != '\0') return fs::path(data) / kIdentifier / "crash-notes";
  return fs::path(g_get_tmp_dir()) / "kestrio-crash-notes";
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Runs `fn` on the event-loop thread.
void on_main(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Sends a program event to the page.
void emit(const std::string& event, const Json& payload) {
  if (g_app == nullptr || g_app->view == nullptr) return;
  const std::string script = fmt::format("window.dispatchEvent(new CustomEvent({}, {{ detail: {} }}));",
                                         Json("kestrio:" + event).dump(), payload.dump());
  webkit_web_view_evaluate_javascript(g_app->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void stop_engine() {
  if (g_app == nullptr || !g_app->engine) return;
  std::unique_ptr<base::Child> child;
  {
    std::lock_guard lock(g_app->engine->mutex);
    child = std::move(g_app->engine->child);
  }
  if (child) child->kill();
}

void watchdog(Engine* engine, std::shared_ptr<crash::StderrTail> tail) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::optional<int> status;
    {
      std::lock_guard lock(engine->mutex);
      if (!engine->child) return;
      status = engine->child->try_wait();
      if (!status) continue;
      engine->child.reset();
    }
    const std::string text = exit_status_text(*status);
    crash::engine_exited(text, *tail);
    on_main([text] { emit("engine-exited", Json(text)); });
    return;
  }
}

bool allowed_external(const std::string& uri) {
  g_autofree char* scheme = g_uri_parse_scheme(uri.c_str());
  if (scheme == nullptr) return false;
  g_autofree char* lower = g_ascii_strdown(scheme, -1);
  const std::string s = lower;
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

void open_external(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::fprintf(stderr, "could not open link %s: %s\n", uri.c_str(), error ? error->message : "");
    g_clear_error(&error);
  }
}

void restart_self() {
  stop_engine();
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::string path = self.string();
    char* args[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), args);
  }
  std::exit(0);
}

// One page command; returns its answer or throws std::runtime_error with the refusal.
Json handle_command(const std::string& cmd, const Json& args) {
  if (cmd == "engine_info") return Json::parse(engine_info_json(g_app->engine->info));
  if (cmd == "open_url") {
    const std::string url = args.value("url", "");
    if (!allowed_external(url)) throw std::runtime_error("Only web, mail and phone addresses can be opened.");
    open_external(url);
    return nullptr;
  }
  if (cmd == "exit") {
    const int code = args.value("code", 0);
    stop_engine();
    std::exit(code);
  }
  if (cmd == "restart") restart_self();
  if (cmd == "update_install") {
    throw std::runtime_error("This build can check for updates but not install them yet.");
  }
  throw std::runtime_error(fmt::format("Command {} not allowed.", cmd));
}

// Answers one page command: its value, or its refusal as the call's error.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const Json& answer, const std::string& error) {
  if (error.empty()) {
    const std::string dumped = answer.dump();
    JSCValue* result = jsc_value_new_from_json(context, dumped.c_str());
    webkit_script_message_reply_return_value(reply, result);
    g_object_unref(result);
  } else {
    webkit_script_message_reply_return_error_message(reply, error.c_str());
  }
}

// The update check asks the maker's server, so it runs on a thread of its own and answers the
// page from the event loop once it is done.
void check_for_update(WebKitScriptMessageReply* reply, JSCContext* context) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  std::thread([reply, context, url = g_app->update_url] {
    Json answer;
    std::string error;
    try {
      if (auto update = updater::check(url, crash::kAppVersion, updater::platform_key())) {
        answer = Json{{"version", update->version}, {"currentVersion", update->current_version},
                      {"date", update->date}, {"body", update->body}, {"rawJson", update->raw}};
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    on_main([reply, context, answer, error] {
      send_reply(reply, context, answer, error);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }).detach();
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  g_autofree char* text = jsc_value_to_json(value, 0);
  JSCContext* context = jsc_value_get_context(value);
  Json answer;
  std::string error;
  try {
    const Json request = Json::parse(text != nullptr ? text : "null");
    const std::string cmd = request.value("cmd", "");
    if (cmd == "update_check") {
      check_for_update(reply, context);
      return TRUE;
    }
    answer = handle_command(cmd, request.value("args", Json::object()));
  } catch (const std::exception& e) {
    error = e.what();
  }
  send_reply(reply, context, answer, error);
  return TRUE;
}

// Answers kestrio://localhost/<path> from the UI built into the program.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const std::string resource = std::string(kResourcePrefix) + path;
  GError* error = nullptr;
  GBytes* bytes = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  if (bytes == nullptr) {
    g_clear_error(&error);
    GError* missing = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(request, missing);
    g_error_free(missing);
    return;
  }
  std::string type = "application/octet-stream";
  const std::string ext = fs::path(path).extension().string();
  if (ext == ".html") type = "text/html";
  else if (ext == ".js") type = "text/javascript";
  else if (ext == ".css") type = "text/css";
  else if (ext == ".svg") type = "image/svg+xml";
  else if (ext == ".png") type = "image/png";
  else if (ext == ".woff2") type = "font/woff2";
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (ext == ".html") soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Keeps the web view on the app's own pages: outside web, mail and phone addresses go to the
// system's programs; anything else is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(std::string(kOrigin) + "/")) {
    return FALSE;
  }
  if (allowed_external(uri) && webkit_navigation_action_is_user_gesture(action)) open_external(uri);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void build_window(App& app) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kPageBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::kestrio", G_CALLBACK(on_script_message), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "kestrio", nullptr);

  app.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_signal_connect(app.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  WebKitSettings* settings = webkit_web_view_get_settings(app.view);
  webkit_settings_set_enable_developer_extras(settings, TRUE);

  app.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(app.window, "main");
  gtk_window_set_title(GTK_WINDOW(app.window), kProductName);
  gtk_window_set_default_size(GTK_WINDOW(app.window), kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(app.window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_icon_name(GTK_WINDOW(app.window), "kestrio");
  gtk_container_add(GTK_CONTAINER(app.window), GTK_WIDGET(app.view));
  g_signal_connect(app.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gtk_main_quit(); }), nullptr);
  gtk_widget_show_all(app.window);
}

// Starts the engine and reads its handshake; returns an error text on failure.
std::optional<std::string> setup(App& app) {
  try {
    const fs::path notes = crash::init(crash_folder());
    const std::string edition = edition_of(kIdentifier);

    std::optional<std::string> override_cmd;
#ifdef KESTRIO_DEVELOPMENT
    override_cmd = env_text("PRAMBLE_ENGINE_CMD");
#endif
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const EngineCommand command =
        engine_command(override_cmd, ec ? fs::path() : self.parent_path(), KESTRIO_DEV_ENGINE, KESTRIO_DEV_ENGINE_CWD);

    base::SpawnOptions options;
    options.cwd = command.cwd;
    options.env = {{"KESTRIO_SHELL_CRASHES", notes.string()},
                   {"KESTRIO_APP_VERSION", crash::kAppVersion},
                   {"KESTRIO_EDITION", edition}};
    std::unique_ptr<base::Child> child;
    try {
      child = base::spawn(command.argv, options);
    } catch (const std::exception& e) {
      return fmt::format("Could not start the Kestrio engine: {}", e.what());
    }
    auto tail = crash::follow(child->take_stderr());
    const int out = child->take_stdout();
    if (out < 0) return std::string("engine has no stdout");
    EngineInfo info;
    try {
      info = read_handshake(out);
    } catch (const std::exception& e) {
      ::close(out);
      return std::string(e.what());
    }
    ::close(out);
    // No log sink is installed, so this reaches the console only with G_MESSAGES_DEBUG set.
    g_debug("engine running on port %u", static_cast<unsigned>(info.port));
    app.engine = std::make_unique<Engine>();
    app.engine->info = info;
    app.engine->child = std::move(child);
    std::thread(watchdog, app.engine.get(), tail).detach();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

int run(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_set_prgname("kestrio");
  g_set_application_name(kProductName);
  static App app;
  g_app = &app;
  app.update_url = KESTRIO_UPDATE_URL;

  build_window(app);
  if (auto error = setup(app)) fatal(*error);

  // Closing the window, SIGTERM and SIGINT all end the program the same way: the engine is killed
  // at once, before the event loop's own clean-up.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(sig, +[](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }, nullptr);
  }
  webkit_web_view_load_uri(app.view, (std::string(kOrigin) + "/index.html").c_str());
  gtk_main();
  stop_engine();
  return 0;
}

}  // namespace kestrio::shell
