/*
 * Implements Application over GTK and WebKitGTK. The builder collects plugins, extra URI schemes,
 * a setup hook and a command handler into an Impl. build initialises GTK, records the executable
 * and holds its resource folder open under a shared lock, then moves the Impl into the
 * Application. run registers a GApplication; the first local command line calls Impl::start, which
 * creates the web context, schemes, injected scripts, message handler and main window, then starts
 * the plugins and the setup hook. Page messages pass through on_script_message to dispatch, and
 * their answers return to the page on the main thread.
 */
#include <kestrivon/desktop/application.hpp>

#include "gtk_window.hpp"
#include "main_thread.hpp"

#include <kestrivon/desktop/updater.hpp>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <exception>
#include <map>
#include <thread>

namespace kestrivon::desktop {

// Injected at document start by start(): the IPC script always, the automation script only when
// automation is enabled.
extern const char kInitIpcScript[];
extern const char kInitAutomationScript[];

namespace {

// Used both to register the message handler and to build the detailed signal name, so the page
// must post to this same name.
constexpr const char* kMessageHandler = "kestrivon";
// Every command requires a page URI with this prefix in dispatch, and permitted checks it again
// for local-only grants.
constexpr const char* kPageOrigin = "app://localhost/";
// Put in front of an answer's JSON text on its way to the page (see on_script_message).
constexpr const char* kAnswerMark = "\x01";

// Produces a JSON string literal. The replace handler substitutes invalid UTF-8 instead of
// throwing, and ensure_ascii is off, so other UTF-8 text is kept as it is.
std::string json_quoted(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The byte values of a bytes payload (see init-ipc.js).
std::vector<std::uint8_t> bytes_of(JSCValue* list) {
  std::vector<std::uint8_t> bytes;
  // The JavaScript array is read by way of its JSON text; a null result means it has none, and
  // gives no bytes.
  char* json = jsc_value_to_json(list, 0);
  if (json == nullptr) return bytes;
  // Parsing without exceptions yields a discarded value on bad text, which is not an array, so the
  // result stays empty.
  const nlohmann::json values = nlohmann::json::parse(json, nullptr, false);
  g_free(json);
  if (values.is_array()) {
    for (const auto& value : values) {
      // Values that are not unsigned integers up to 255 are dropped silently; for example [1, 300,
      // -2, 1.5, 7] gives {1, 7}.
      if (value.is_number_unsigned() && value.get<unsigned>() <= 255) bytes.push_back(value.get<std::uint8_t>());
    }
  }
  return bytes;
}

std::string string_property(JSCValue* object, const char* name) {
  // A missing property comes back as undefined, which is not a string, so it gives empty text.
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::string text;
  if (jsc_value_is_string(value)) {
    char* chars = jsc_value_to_string(value);
    text = chars;
    g_free(chars);
  }
  g_object_unref(value);
  return text;
}

// The arguments as init-ipc.js sends them: the JSON text the page wrote (`json`), why the page could
// not write them (`unreadable`), or byte values (`bytes`). A message posted past that script still
// carries `args`, written here.
CallArguments arguments_of(JSCValue* message) {
  // The order matters: a byte payload wins over `json`, `json` wins over `unreadable`, and only a
  // message with none of them falls back to `args`.
  if (jsc_value_object_has_property(message, "bytes")) {
    JSCValue* bytes = jsc_value_object_get_property(message, "bytes");
    CallArguments result = BytesArguments{bytes_of(bytes)};
    g_object_unref(bytes);
    return result;
  }
  if (jsc_value_object_has_property(message, "json")) return JsonArguments{string_property(message, "json")};
  if (jsc_value_object_has_property(message, "unreadable")) {
    return UnreadableArguments{"the arguments cannot be written as JSON: " + string_property(message, "unreadable")};
  }
  JSCValue* args = jsc_value_object_get_property(message, "args");
  CallArguments result = UnreadableArguments{"the arguments cannot be written as JSON"};
  // An undefined `args` means no arguments and becomes an empty object; if `args` has no JSON
  // form, the unreadable reason set above remains.
  if (jsc_value_is_undefined(args)) {
    result = JsonArguments{"{}"};  // a call without arguments
  } else if (char* json = jsc_value_to_json(args, 0)) {
    result = JsonArguments{json};
    g_free(json);
  }
  g_object_unref(args);
  return result;
}

}  // namespace

// The first block is filled by the builder before build; the GTK and WebKit objects and the run
// state are filled in by build, start and run.
struct Application::Impl {
  config::AppConfig config;
  LaunchOptions options;
  std::vector<std::unique_ptr<Plugin>> plugins;
  std::vector<std::pair<std::string, AsyncSchemeHandler>> schemes;
  std::function<void(Application&)> setup_hook;
  InvokeHandler invoke_handler;

  // Set by Application's constructor; plugins, the setup hook and the single-instance callback all
  // receive *owner.
  Application* owner = nullptr;
  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::unique_ptr<GtkWebWindow> main_window;
  // Makes start run only once: after it, any further command line counts as a second start. run
  // also uses it to judge a non-zero loop status.
  bool started = false;
  // Set by exit(); run returns it in preference to the loop's status.
  std::optional<int> exit_code;
  // Where the program was started from: a restart starts what is there then (an update may have
  // replaced the program folder meanwhile).
  std::filesystem::path executable;
  // The resource folder found at the start, and held open (with a shared lock, which tells the
  // updater's leftover clean-up that it is in use): an update may put a new one in its place, and
  // this process keeps reading the texts it started with until it restarts.
  std::filesystem::path resource_location;
  // Stays -1 when the executable is unknown or the folder cannot be opened; closed by the
  // destructor, which drops the shared lock.
  int resource_fd = -1;
  // Read by run only after the event loop has returned.
  bool restart_requested = false;

  // The first plugin of this type, if any; its presence decides whether the GApplication is
  // unique.
  SingleInstancePlugin* single_instance() const {
    for (const auto& plugin : plugins) {
      if (auto* p = dynamic_cast<SingleInstancePlugin*>(plugin.get())) return p;
    }
    return nullptr;
  }

  void start();
  void register_schemes();
  void on_script_message(JSCValue* message, WebKitScriptMessageReply* reply);
  void dispatch(CommandCall& call, const std::string& page_uri);
  bool permitted(const std::string& command, const std::string& window, const std::string& page_uri) const;
};

namespace {

void finish_with(WebKitURISchemeRequest* request, const SchemeResponse& response) {
  // The body bytes feed a memory stream whose length is given to WebKit up front.
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), response.reason.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : response.headers) {
    // WebKit takes the content type separately from the header list, so a Content-Type header
    // (matched in any letter case) is set both ways.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(reply, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply, headers);
  // The local references are dropped only after the request is finished.
  webkit_uri_scheme_request_finish_with_response(request, reply);
  g_object_unref(reply);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

SchemeRequest scheme_request_of(WebKitURISchemeRequest* request) {
  // A null method is treated as GET.
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  return {webkit_uri_scheme_request_get_uri(request), webkit_uri_scheme_request_get_path(request),
          method ? method : "GET"};
}

// Registered for "app" as a plain handler, so it runs on the main thread and answers before
// returning.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* assets = static_cast<const config::AssetTable*>(data);
  SchemeResponse response;
  // The page asks for paths as URLs write them ("Noto%20Sans%20Regular"); the table holds file names.
  char* unescaped = g_uri_unescape_string(webkit_uri_scheme_request_get_path(request), nullptr);
  // If unescaping fails, the raw path is used as it stands.
  const std::string path = unescaped ? unescaped : webkit_uri_scheme_request_get_path(request);
  g_free(unescaped);
  const config::Asset* asset = config::find_asset(*assets, path);
  // 404 only when not even the fallback entry exists; a body that fails to decompress gives 500,
  // with the error text as its body.
  if (asset == nullptr) {
    response = {404, "Not Found", {}, {}};
  } else if (auto body = config::decompress(*asset)) {
    response.body = std::move(*body);
    response.headers.emplace_back("Content-Type", std::string(config::media_type_for(asset->path)));
  } else {
    response = {500, "Internal Server Error", {}, body.error()};
  }
  finish_with(request, response);
}

// Each request is served on a new thread of its own, so that no request waits for another; the
// answer is handed back to the main thread, where WebKit objects live.
void serve_asynchronously(WebKitURISchemeRequest* request, gpointer data) {
  // Points at an element of Impl::schemes. The vector is never changed after build moves the Impl
  // into the Application, so the pointer stays valid.
  const auto* handler = static_cast<const AsyncSchemeHandler*>(data);
  // Keeps the request alive until it is finished on the main thread, where this reference is
  // dropped on both the success and the thread-failure path.
  g_object_ref(request);
  try {
    // The request's fields are copied here on the main thread, so the worker never touches the
    // WebKit object.
    std::thread([handler, request, scheme_request = scheme_request_of(request)] {
      SchemeResponse response;
      // A handler's unforeseen failure (an exception) is the request's error, not the program's end.
      try {
        response = (*handler)(scheme_request);
      } catch (const std::exception& e) {
        response = {500, "Internal Server Error", {}, e.what()};
      } catch (...) {
        response = {500, "Internal Server Error", {}, "unknown exception"};
      }
      run_on_main_thread([request, response = std::move(response)] {
        finish_with(request, response);
        g_object_unref(request);
      });
    }).detach();
  } catch (const std::system_error& e) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "cannot start a thread for the request: %s", e.what());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_object_unref(request);
  }
}

}  // namespace

void Application::Impl::register_schemes() {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // The asset table is only read by serve_asset; the cast is needed because the C API takes a
  // non-const pointer.
  webkit_web_context_register_uri_scheme(web_context, "app", serve_asset, const_cast<config::AssetTable*>(config.assets),
                                         nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, "app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "app");
  for (auto& [scheme, handler] : schemes) {
    webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), serve_asynchronously, &handler, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
}

bool Application::Impl::permitted(const std::string& command, const std::string& window,
                                  const std::string& page_uri) const {
  // With automation on, this one command is allowed for any window, but only from the local page,
  // whatever the configuration grants.
  if (options.automation && command == "plugin:dialog|automation_answers") return page_uri.starts_with(kPageOrigin);
  for (const auto& permission : config.permissions) {
    if (permission.command != command || permission.window != window) continue;
    if (permission.local_pages_only && !page_uri.starts_with(kPageOrigin)) continue;
    return true;
  }
  return false;
}

void Application::Impl::dispatch(CommandCall& call, const std::string& page_uri) {
  // This origin check comes before everything else, so no command of either kind runs for a page
  // from any other address.
  if (!page_uri.starts_with(kPageOrigin)) {
    call.respond(std::unexpected("command " + call.command + " is not available to " + page_uri));
    return;
  }
  if (call.command.starts_with("plugin:")) {
    if (!permitted(call.command, call.window_label, page_uri)) {
      call.respond(std::unexpected(call.command + " not allowed on window \"" + call.window_label + "\""));
      return;
    }
    // For "plugin:dialog|open" the bar is at 13, which gives plugin "dialog" (six characters from
    // offset 7) and command "open". Without a bar, both names are empty, and the call normally
    // ends as not found.
    const auto bar = call.command.find('|');
    const std::string plugin_name = call.command.substr(7, bar == std::string::npos ? 0 : bar - 7);
    const std::string command = bar == std::string::npos ? "" : call.command.substr(bar + 1);
    // Plugins receive only JSON arguments; byte or unreadable arguments reach them as "{}".
    const std::string* json = std::get_if<JsonArguments>(&call.arguments) ? &std::get<JsonArguments>(call.arguments).text
                                                                           : nullptr;
    // Plugins that share a name are tried in order until one of them handles the command.
    for (auto& plugin : plugins) {
      if (plugin->name() != plugin_name) continue;
      if (plugin->handle(*owner, command, json ? *json : std::string("{}"), call.respond)) return;
    }
    call.respond(std::unexpected(command_not_found_text(call.command)));
    return;
  }
  // Commands without the "plugin:" prefix go to the invoke handler; no handler, or a false answer,
  // means not found.
  if (!invoke_handler || !invoke_handler(call)) call.respond(std::unexpected(command_not_found_text(call.command)));
}

void Application::Impl::on_script_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  // Answers go back as text only, never as a JavaScript value. A value must be made in the message's
  // JavaScript context, which belongs to WebKit: it drops that context after ten idle seconds and
  // makes a new one for the next message, so a long command answered later would build its value in
  // a context that is no longer WebKit's, and our last reference would then tear its engine down in
  // the middle of the reply (the crash in JSC::VM::~VM). The error-message channel carries plain
  // text and needs no context; the page's bridge script tells an answer from a failure by the
  // answer mark in front (a failure text never starts with it).
  webkit_script_message_reply_ref(reply);
  // The Responder answers only once. Whatever thread answers, the reply is written and released on
  // the main thread.
  Responder respond([reply](Answer answer) {
    run_on_main_thread([reply, answer = std::move(answer)]() mutable {
      if (answer) {
        // A successful answer carries the mark in front; the page's bridge script relies on
        // failure texts never starting with it.
        answer->insert(0, kAnswerMark);
        webkit_script_message_reply_return_error_message(reply, answer->c_str());
      } else {
        webkit_script_message_reply_return_error_message(reply, answer.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
    });
  });

  JSCValue* command = jsc_value_is_object(message) ? jsc_value_object_get_property(message, "cmd") : nullptr;
  // A non-object message or a non-string `cmd` is answered with an error, never dropped, so the
  // page's promise always settles.
  if (command == nullptr || !jsc_value_is_string(command)) {
    if (command) g_object_unref(command);
    respond(std::unexpected(std::string("invalid IPC message: expected an object with a `cmd` text")));
    return;
  }
  char* name = jsc_value_to_string(command);
  g_object_unref(command);
  // The name is copied into the std::string before its buffer is freed. Calls are always
  // attributed to "main", the only window.
  CommandCall call{name, arguments_of(message), "main", respond};
  g_free(name);
  // With no window or view, the URI is empty, so dispatch refuses the command on origin.
  const char* uri = main_window && main_window->view() ? webkit_web_view_get_uri(main_window->view()) : nullptr;
  dispatch(call, uri ? uri : "");
}

// The order matters: schemes and scripts have to be in place before the main window is created and
// loads its page, and plugins and the setup hook come last, so they find the window.
void Application::Impl::start() {
  started = true;
  web_context = webkit_web_context_new();
  register_schemes();
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    // On each automation session, the driver gets the product name and version, and any view it
    // asks for is the main view (null once that window is gone).
    g_signal_connect(web_context, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, self->config.settings.product_name.c_str());
                       webkit_application_info_set_version(info, static_cast<guint64>(self->config.settings.version.major),
                                                           static_cast<guint64>(self->config.settings.version.minor),
                                                           static_cast<guint64>(self->config.settings.version.patch));
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                                          auto* impl = static_cast<Impl*>(d);
                                          return impl->main_window ? impl->main_window->view() : nullptr;
                                        }),
                                        self);
                     }),
                     this);
  }

  content = webkit_user_content_manager_new();
  WebKitUserScript* ipc = webkit_user_script_new(kInitIpcScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, ipc);
  webkit_user_script_unref(ipc);
  if (options.automation) {
    WebKitUserScript* automation = webkit_user_script_new(kInitAutomationScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, automation);
    webkit_user_script_unref(automation);
  }
  // The message handler is registered in the default script world; the page must post through the
  // same name.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->on_script_message(value, reply);
                     // Returning TRUE tells WebKit the reply will be sent; here that happens
                     // later, through the Responder.
                     return TRUE;
                   }),
                   this);

  // The pixbuf wraps config's pixels with no destroy notify; the data stays valid because config
  // lives in Impl. Each row is width times 4 bytes (alpha included), e.g. 64 for a 16-pixel-wide
  // icon.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(config.icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, config.icon.width,
                                             config.icon.height, config.icon.width * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);

  // Created after the context and the content manager, which it uses.
  main_window = std::make_unique<GtkWebWindow>(gtk_app, config.window, web_context, content, options.automation);
  for (auto& plugin : plugins) plugin->start(*owner);
  if (setup_hook) setup_hook(*owner);
}

// Gives the Impl its back pointer before anything can call start.
Application::Application(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }

Application::~Application() {
  // The window goes first, then the content manager and context it used; closing the fd releases
  // the shared lock on the resource folder.
  impl_->main_window.reset();
  if (impl_->content) g_object_unref(impl_->content);
  if (impl_->web_context) g_object_unref(impl_->web_context);
  if (impl_->gtk_app) g_object_unref(impl_->gtk_app);
  if (impl_->resource_fd >= 0) ::close(impl_->resource_fd);
}

const config::AppConfig& Application::config() const { return impl_->config; }
const LaunchOptions& Application::launch_options() const { return impl_->options; }

std::expected<void, std::string> Application::emit(std::string_view event, std::string payload_json) {
  // The name is checked before it goes into a script; the payload is inserted as it stands, so it
  // has to be valid JSON text.
  if (!is_valid_event_name(event)) return std::unexpected("invalid event name " + json_quoted(event));
  if (payload_json.empty()) payload_json = "null";
  // For example, event "progress" with payload {"n":1} becomes
  // window.__kestrivonEvent("progress",{"n":1}).
  std::string script = "window.__kestrivonEvent(" + json_quoted(event) + "," + payload_json + ")";
  // Queued for the main thread. If the window is gone by then the event is dropped, yet success
  // was already returned.
  run_on_main_thread([impl = impl_.get(), script = std::move(script)] {
    if (impl->main_window) impl->main_window->evaluate_script(script);
  });
  return {};
}

std::optional<std::filesystem::path> Application::resource_dir() const {
  if (impl_->resource_location.empty()) return std::nullopt;
  // Reading through the held descriptor (e.g. fd 7 gives "/proc/self/fd/7") keeps this process on
  // the folder it started with, even after an update puts a new folder at that path. If the open
  // failed, the plain path is used instead.
  if (impl_->resource_fd >= 0) return std::filesystem::path("/proc/self/fd") / std::to_string(impl_->resource_fd);
  return impl_->resource_location;
}

const std::filesystem::path& Application::executable_path() const { return impl_->executable; }
const std::filesystem::path& Application::resource_location() const { return impl_->resource_location; }

std::optional<std::filesystem::path> Application::app_data_dir() const {
  const char* data_home = g_get_user_data_dir();
  // An unset or empty user data folder means no folder; otherwise the identifier is appended to
  // it.
  if (data_home == nullptr || *data_home == '\0') return std::nullopt;
  return std::filesystem::path(data_home) / impl_->config.settings.identifier;
}

Window* Application::get_window(std::string_view label) {
  // Only the main window exists, and it is returned only while alive and only under its own label.
  if (impl_->main_window && impl_->main_window->alive() && impl_->main_window->label() == label) {
    return impl_->main_window.get();
  }
  return nullptr;
}

void Application::exit(int code) {
  // The window is destroyed before quitting, so later emits and get_window find nothing.
  impl_->exit_code = code;
  if (impl_->main_window) impl_->main_window.reset();
  g_application_quit(G_APPLICATION(impl_->gtk_app));
}

void Application::restart() {
  // The new program is started by run once the loop has returned, not here.
  impl_->restart_requested = true;
  exit(0);
}

std::expected<int, std::string> Application::run(int argc, char** argv) {
  Impl* impl = impl_.get();
  // Without a single-instance plugin, every start runs on its own; with one, GApplication is
  // unique, so a second start hands its command line to the running instance.
  const auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                    (impl->single_instance() ? 0 : G_APPLICATION_NON_UNIQUE));
  impl->gtk_app = gtk_application_new(impl->config.settings.identifier.c_str(), flags);
  g_signal_connect(impl->gtk_app, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* line, gpointer data) -> int {
                     auto* self = static_cast<Impl*>(data);
                     // Only the first local command line starts the application; remote ones, or a
                     // repeat, go to the single-instance callback, and without that plugin they
                     // are ignored.
                     if (!g_application_command_line_get_is_remote(line) && !self->started) {
                       self->start();
                       return 0;
                     }
                     // A second start of the program: the running instance takes over.
                     std::vector<std::string> args;
                     int count = 0;
                     gchar** values = g_application_command_line_get_arguments(line, &count);
                     for (int i = 0; i < count; ++i) args.emplace_back(values[i]);
                     g_strfreev(values);
                     const gchar* cwd = g_application_command_line_get_cwd(line);
                     if (auto* single = self->single_instance()) single->callback()(*self->owner, args, cwd ? cwd : "");
                     return 0;
                   }),
                   impl);
  // Registered here rather than inside g_application_run, which would only log the failure and
  // return 1.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl->gtk_app), nullptr, &error)) {
    std::string text = error ? error->message : "the application cannot be registered";
    if (error) g_error_free(error);
    return std::unexpected(std::move(text));
  }
  const int status = g_application_run(G_APPLICATION(impl->gtk_app), argc, argv);
  // A non-zero status is an error only when nothing had started, no exit was requested, and this
  // process is not a second instance that handed over its command line.
  if (status != 0 && !impl->started && !impl->exit_code &&
      !g_application_get_is_remote(G_APPLICATION(impl->gtk_app))) {
    return std::unexpected("the event loop ended with status " + std::to_string(status) + " before the application started");
  }
  // A restart needs the executable path found at build; without it, the process just returns its
  // exit code.
  if (impl->restart_requested && !impl->executable.empty()) {
    // Give up the single-instance name first, then become the program found at the start path,
    // with the same arguments. Should that fail, this process simply ends.
    g_object_unref(impl->gtk_app);
    impl->gtk_app = nullptr;
    // The process's own command line (the arguments given to run() may be trimmed).
    std::string command_line;
    gchar* contents = nullptr;
    gsize length = 0;
    if (g_file_get_contents("/proc/self/cmdline", &contents, &length, nullptr)) {
      command_line.assign(contents, length);
      g_free(contents);
    }
    std::string program = impl->executable.string();
    std::vector<char*> arguments{program.data()};
    // A trailing NUL guarantees that every find succeeds and the loop ends. For "prog\0-a\0b\0",
    // at takes 5 ("-a"), then 8 ("b"), then 10, and stops; argv[0] is replaced by the recorded
    // program path.
    if (command_line.empty() || command_line.back() != '\0') command_line.push_back('\0');
    // Each argument after the first ends with a NUL character.
    for (std::size_t at = command_line.find('\0') + 1; at < command_line.size(); at = command_line.find('\0', at) + 1) {
      arguments.push_back(command_line.data() + at);
    }
    // execv needs a null-terminated list. It returns only on failure, and then run returns the
    // exit code as usual.
    arguments.push_back(nullptr);
    ::execv(program.c_str(), arguments.data());
  }
  // An exit() code wins over the loop's status.
  return impl->exit_code.value_or(status);
}

// build moves this Impl out, so the other builder methods have to be called before build, and
// build only once.
ApplicationBuilder::ApplicationBuilder() : impl_(std::make_unique<Application::Impl>()) {}
ApplicationBuilder::~ApplicationBuilder() = default;

ApplicationBuilder& ApplicationBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  impl_->plugins.push_back(std::move(plugin));
  return *this;
}

ApplicationBuilder& ApplicationBuilder::register_asynchronous_uri_scheme(std::string scheme, AsyncSchemeHandler handler) {
  impl_->schemes.emplace_back(std::move(scheme), std::move(handler));
  return *this;
}

ApplicationBuilder& ApplicationBuilder::setup(std::function<void(Application&)> hook) {
  impl_->setup_hook = std::move(hook);
  return *this;
}

ApplicationBuilder& ApplicationBuilder::invoke_handler(InvokeHandler handler) {
  impl_->invoke_handler = std::move(handler);
  return *this;
}

std::expected<std::unique_ptr<Application>, std::string> ApplicationBuilder::build(config::AppConfig config,
                                                                                  LaunchOptions options) {
  // The process has set its locale already (numbers in the C form); GTK would set all of it again
  // to the user's, decimal comma included, while other threads run.
  gtk_disable_setlocale();
  // Without a display nothing is built, and the Impl stays with the builder.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open a display"));
  impl_->config = std::move(config);
  impl_->options = options;
  std::error_code error;
  // If /proc/self/exe cannot be read, the path is left empty, which later disables both restart
  // and resource_dir.
  impl_->executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) impl_->executable.clear();
  if (!impl_->executable.empty()) {
    impl_->resource_location = install_layout_of(impl_->executable).resource_dir;
    // O_CLOEXEC keeps this descriptor from passing into the program started by a restart.
    impl_->resource_fd = ::open(impl_->resource_location.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The shared lock tells the updater's leftover clean-up that this folder is still in use.
    if (impl_->resource_fd >= 0) ::flock(impl_->resource_fd, LOCK_SH);
  }
  // The constructor is private, so only this friend can create an Application.
  return std::unique_ptr<Application>(new Application(std::move(impl_)));
}

}  // namespace kestrivon::desktop
