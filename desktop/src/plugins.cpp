/*
 * Implements the built-in front-end command plugins: opening web or mail links, native file and
 * message dialogs, exit and restart, app identity, and main-window queries. Each handle returns
 * false for a command it does not know and true once it has answered, or has arranged to answer,
 * through the Responder. Arguments arrive as JSON text, and anything that is not an object counts
 * as an empty object, so missing or wrongly typed fields fall back to defaults. Dialogs answer
 * later from their GTK response signal, through a heap Pending that the signal handler deletes.
 */
#include <kestrivon/desktop/application.hpp>
#include <kestrivon/desktop/file_filter.hpp>
#include <kestrivon/desktop/plugins.hpp>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

namespace kestrivon::desktop {

namespace {

using nlohmann::json;

json arguments(const std::string& text) {
  // The text is parsed without exceptions. Invalid text yields a discarded value, which is not an
  // object, so both "[1]" and "oops" give {}.
  json parsed = json::parse(text, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}

std::string text_field(const json& object, const char* key) {
  const auto found = object.find(key);
  // A missing key and a non-string value both give an empty string, so callers test for emptiness
  // rather than presence.
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Answers are serialized JSON text, so a string answer such as a path comes out quoted.
Answer json_answer(const json& value) { return value.dump(); }

class ShellPlugin : public Plugin {
 public:
  std::string_view name() const override { return "shell"; }
  bool handle(Application&, std::string_view command, const std::string& args, Responder& respond) override {
    if (command != "open") return false;
    const std::string target = text_field(arguments(args), "path");
    // Only web and mail addresses: the page must not be able to start programs or open local files.
    if (!(target.starts_with("https://") || target.starts_with("http://") || target.starts_with("mailto:"))) {
      respond(std::unexpected("scope not allowed: " + target));
      return true;
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &error)) {
      // GLib can fail without setting an error, and the fixed message covers that case. The error
      // is freed only after its text has been copied.
      std::string message = error ? error->message : "cannot open " + target;
      if (error) g_error_free(error);
      respond(std::unexpected(message));
      return true;
    }
    respond(Answer{"null"});
    return true;
  }
};

class DialogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }

  bool handle(Application& app, std::string_view command, const std::string& args, Responder& respond) override {
    const json parsed = arguments(args);
    // Options can be nested under "options" or given at the top level, and both forms are
    // accepted.
    const json options = parsed.contains("options") && parsed["options"].is_object() ? parsed["options"] : parsed;
    // Outside automation launches this command matches none of the checks below, so handle returns
    // false.
    if (command == "automation_answers" && app.launch_options().automation) {
      // End-to-end tests queue the answers of the next file dialogs instead of operating them.
      if (const auto answers = parsed.find("answers"); answers != parsed.end() && answers->is_array()) {
        for (const json& answer : *answers) queued_answers_.push_back(answer);
      }
      respond(Answer{"null"});
      return true;
    }
    if (command == "open" || command == "save") {
      if (!queued_answers_.empty()) {
        // Queued answers are sent as they are, first in first out, and no dialog is shown. The
        // queue serves open and save alike.
        respond(json_answer(queued_answers_.front()));
        queued_answers_.erase(queued_answers_.begin());
        return true;
      }
      show_file_chooser(command == "save", options, respond);
      return true;
    }
    if (command == "message" || command == "ask" || command == "confirm") {
      show_message(command, parsed, respond);
      return true;
    }
    return false;
  }

 private:
  // Carries the responder across the asynchronous dialog response. The multiple flag decides
  // whether the answer is an array or a single path.
  struct Pending {
    Responder respond;
    bool multiple;
  };
  std::vector<json> queued_answers_;  // automation mode only

  static void show_file_chooser(bool save, const json& options, Responder& respond) {
    const std::string title = text_field(options, "title");
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), nullptr, save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Multiple selection applies only to open dialogs, so a save dialog always answers with one
    // path.
    const bool multiple = !save && options.value("multiple", false);
    gtk_file_chooser_set_select_multiple(chooser, multiple);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (const auto filters = options.find("filters"); filters != options.end() && filters->is_array()) {
      for (const json& f : *filters) {
        if (!f.is_object()) continue;
        std::vector<std::string> extensions;
        if (const auto listed = f.find("extensions"); listed != f.end() && listed->is_array()) {
          for (const json& e : *listed) {
            if (e.is_string()) extensions.push_back(e.get<std::string>());
          }
        }
        gtk_file_chooser_add_filter(chooser, make_file_filter(text_field(f, "name"), extensions));
      }
    }
    if (const std::string path = text_field(options, "defaultPath"); !path.empty()) {
      // For save, a directory opens in place. Any other path is split, so "/tmp/a.txt" gives
      // folder "/tmp" and name "a.txt", and the folder is applied only if it exists. For open,
      // only an existing directory is used.
      if (save && g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
      } else if (save) {
        gchar* folder = g_path_get_dirname(path.c_str());
        gchar* base = g_path_get_basename(path.c_str());
        if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder);
        gtk_file_chooser_set_current_name(chooser, base);
        g_free(folder);
        g_free(base);
      } else if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
      }
    }
    // Copies the responder, whose shared state lets the copy answer after this call has returned.
    // The unique_ptr in the signal handler frees it.
    auto* pending = new Pending{respond, multiple};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                       std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                       // Cancel or close leaves the answer null. An accepted single selection
                       // answers the first path as a string, and a multiple selection answers an
                       // array such as ["/a","/b"].
                       json answer = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         json paths = json::array();
                         for (GSList* f = files; f; f = f->next) {
                           paths.push_back(static_cast<char*>(f->data));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                         if (p->multiple) {
                           answer = paths;
                         } else if (!paths.empty()) {
                           answer = paths[0];
                         }
                       }
                       p->respond(json_answer(answer));
                       g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  static void show_message(std::string_view command, const json& args, Responder& respond) {
    const std::string kind = text_field(args, "kind");
    // A missing or unknown kind falls back to info.
    const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING
                                                                                         : GTK_MESSAGE_INFO;
    // "%s" keeps the message text from being read as a format string. The "message" command shows
    // only OK, while "ask" and "confirm" add Cancel.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type,
                                               command == "message" ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
                                               text_field(args, "message").c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), text_field(args, "title").c_str());
    auto* pending = new Pending{respond, false};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                       std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                       // The answer is true only when OK was pressed. Cancel, Escape or closing
                       // the window give false.
                       p->respond(json_answer(response == GTK_RESPONSE_OK));
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    gtk_widget_show(dialog);
  }
};

class ProcessPlugin : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool handle(Application& app, std::string_view command, const std::string& args, Responder& respond) override {
    if (command == "exit") {
      const json parsed = arguments(args);
      // A missing or non-integer code exits with 0. The answer is sent before exit is requested.
      const int code = parsed.contains("code") && parsed["code"].is_number_integer() ? parsed["code"].get<int>() : 0;
      respond(Answer{"null"});
      app.exit(code);
      return true;
    }
    if (command == "restart") {
      respond(Answer{"null"});
      app.restart();
      return true;
    }
    return false;
  }
};

class AppInfoPlugin : public Plugin {
 public:
  std::string_view name() const override { return "app"; }
  bool handle(Application& app, std::string_view command, const std::string&, Responder& respond) override {
    const auto& settings = app.config().settings;
    // The comma operator answers and then returns true, so each listed query counts as handled.
    if (command == "name") return respond(json_answer(settings.product_name)), true;
    if (command == "version") return respond(json_answer(settings.version_text)), true;
    if (command == "identifier") return respond(json_answer(settings.identifier)), true;
    return false;
  }
};

class WindowQueriesPlugin : public Plugin {
 public:
  std::string_view name() const override { return "window"; }
  bool handle(Application& app, std::string_view command, const std::string&, Responder& respond) override {
    // The window is looked up on every call. A null window makes scale_factor and outer_size
    // answer an error, while title comes from the configuration and needs no window.
    Window* window = app.get_window("main");
    if (command == "title") return respond(json_answer(app.config().window.title)), true;
    if (command == "scale_factor") {
      const auto scale = window ? window->scale_factor() : std::nullopt;
      respond(scale ? json_answer(*scale) : Answer{std::unexpected(std::string("window not available"))});
      return true;
    }
    if (command == "outer_size") {
      const auto size = window ? window->outer_size() : std::nullopt;
      // The size is answered as an object with width and height keys, for example
      // {"width":1600,"height":1200}.
      respond(size ? json_answer(json{{"width", size->width}, {"height", size->height}})
                   : Answer{std::unexpected(std::string("window not available"))});
      return true;
    }
    return false;
  }
};

}  // namespace

// Each factory returns a new plugin. The dialog plugin's answer queue belongs to its instance.
std::unique_ptr<Plugin> make_shell_plugin() { return std::make_unique<ShellPlugin>(); }
std::unique_ptr<Plugin> make_dialog_plugin() { return std::make_unique<DialogPlugin>(); }
std::unique_ptr<Plugin> make_process_plugin() { return std::make_unique<ProcessPlugin>(); }
std::unique_ptr<Plugin> make_app_info_plugin() { return std::make_unique<AppInfoPlugin>(); }
std::unique_ptr<Plugin> make_window_queries_plugin() { return std::make_unique<WindowQueriesPlugin>(); }

}  // namespace kestrivon::desktop
