#include <kestrivon/app/first_placement.hpp>
#include <kestrivon/app/process_locale.hpp>
#include <kestrivon/app/startup.hpp>
#include <kestrivon/config/app_context.hpp>
#include <kestrivon/desktop/plugins.hpp>
#include <kestrivon/desktop/updater.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

namespace kestrivon::app {

namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);  // no destructors: worker threads and the framework may still run
}

struct ConfigJob {
  const config::AssetTable* assets;
  std::unique_ptr<config::AppConfig> result;
};

// Builds the configuration on a dedicated thread with an 8 MiB stack; the caller joins it at once.
config::AppConfig build_config_on_own_thread() {
  ConfigJob job{&config::embedded_assets(), nullptr};
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, kConfigThreadStack) != 0 ||
      pthread_create(&thread, &attributes,
                     [](void* data) -> void* {
                       pthread_setname_np(pthread_self(), "generated-conf");
                       auto* job = static_cast<ConfigJob*>(data);
                       try {
                         job->result = std::make_unique<config::AppConfig>(config::build_app_context(*job->assets));
                       } catch (const std::exception& e) {
                         fatal(std::string("creation of the generated configuration failed: ") + e.what());
                       }
                       return nullptr;
                     },
                     &job) != 0) {
    fatal("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

desktop::LaunchOptions launch_options(int argc, char** argv) {
  desktop::LaunchOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  }
  return options;
}

}  // namespace

void setup_app(desktop::AppHandle& app, const ProgramParts& parts) {
  if (parts.register_state) parts.register_state(app);
  desktop::Window* window = app.get_window("main");
  if (window == nullptr) return;
  PlacementFacts facts;
  facts.monitor = window->current_monitor();
  if (facts.monitor) {
    facts.outer = window->outer_size();
    if (facts.outer) {
      facts.width_scale = window->scale_factor();
      facts.height_scale = window->scale_factor();
    }
  }
  if (should_maximize(facts)) window->maximize();
  window->show();
}

void on_second_instance(desktop::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  desktop::Window* window = app.get_window("main");
  if (window == nullptr) return;
  window->unminimize();
  window->show();
  window->set_focus();
}

void run(int argc, char** argv, ProgramParts parts) {
  adopt_user_locale();  // before the first thread
  // An update that was cut short is finished or undone before the engine and the resources are opened.
  std::error_code no_executable;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", no_executable);
  if (!no_executable) desktop::repair_interrupted_install(executable);
  desktop::ApplicationBuilder builder;
  builder.plugin(std::make_unique<desktop::SingleInstancePlugin>(on_second_instance))
      .plugin(desktop::make_shell_plugin())
      .plugin(desktop::make_dialog_plugin())
      .plugin(desktop::make_updater_plugin())
      .plugin(desktop::make_process_plugin())
      .plugin(desktop::make_app_info_plugin())
      .plugin(desktop::make_window_queries_plugin());

  // Filled once the application exists; the scheme, hook and handler reach it through here.
  desktop::Application* application = nullptr;
  const std::size_t workers = std::max(2u, std::thread::hardware_concurrency());
  auto runtime = std::make_unique<TaskRuntime>(workers, 8);
  if (parts.at_start) (void)runtime->spawn_blocking(parts.at_start);

  builder.register_asynchronous_uri_scheme("pmt", [&application, &parts](const desktop::SchemeRequest& request) {
    if (!parts.tile_handler) return desktop::SchemeResponse{404, "Not Found", {{"Access-Control-Allow-Origin", "*"}}, {}};
    return parts.tile_handler(*application, request);
  });
  builder.setup([&parts](desktop::Application& app) { setup_app(app, parts); });
  builder.invoke_handler([&application, &parts, &runtime](desktop::CommandCall& call) {
    CommandContext context{*application, *runtime};
    return invoke_handler(parts.commands, context, call);
  });

  config::AppConfig configuration = build_config_on_own_thread();
  auto built = builder.build(std::move(configuration), launch_options(argc, argv));
  if (!built) fatal("error while running Kestrivon PPK: " + built.error());
  application = built->get();
  // Only the program's own name reaches the single-instance machinery: the command line has no
  // options for it, and a second start's arguments are not opened.
  char* program_only[] = {argv[0], nullptr};
  const auto code = application->run(1, program_only);
  if (!code) fatal("error while running Kestrivon PPK: " + code.error());
  std::fflush(stdout);
  // Tasks may still be running (a run goes on to its end only while the process lives); the
  // process ends with the window, as the user expects, and takes what it started with it.
  if (parts.at_exit) parts.at_exit();
  std::_Exit(*code);
}

}  // namespace kestrivon::app
