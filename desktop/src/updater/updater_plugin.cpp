#include <kestrivon/desktop/application.hpp>
#include <kestrivon/desktop/plugins.hpp>
#include <kestrivon/desktop/updater.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <list>
#include <map>
#include <mutex>
#include <future>
#include <thread>

namespace kestrivon::desktop {

namespace {

using nlohmann::json;

// The page's updater: "check" answers null or the offered release with a handle ("rid");
// "download_and_install" takes that handle, reports the download on the event "updater:download"
// and answers once the new program, its engine and its resources are in place. Both run on threads of
// their own.
class UpdaterPlugin : public Plugin {
 public:
  ~UpdaterPlugin() override {
    stop_ = true;
    for (auto& job : jobs_) job.thread.join();
  }

  std::string_view name() const override { return "updater"; }

  void start(Application& app) override {
    const auto& settings = app.config().updater;
    UpdaterOptions options;
    options.endpoint = settings.endpoints.empty() ? std::string() : settings.endpoints.front();
    options.public_key = settings.public_key;
    options.ca_file = settings.ca_file;
    options.current_version = app.config().settings.version_text;
    options.platform_key = current_platform_key();
    options.package_name = app.config().package.package_name;
    const auto& executable = app.executable_path();
    if (!executable.empty()) {
      options.layout = {.program_dir = executable.parent_path(),
                        .executable_name = executable.filename().string(),
                        .engine_name = std::string(kEngineProgramName),
                        .resource_dir = app.resource_location()};
      // What a killed install left goes first, off the main thread; an install waits for it.
      // A clean-up that fails lets the install go on too: the install reads what is left itself.
      auto done = std::make_shared<std::promise<void>>(std::move(leftovers_removed_));
      run([layout = options.layout, done] {
        remove_install_leftovers(layout);
        done->set_value();
      }, [done](const std::string&) { done->set_value(); });
    } else {
      leftovers_removed_.set_value();
    }
    updater_.emplace(std::move(options));
  }

  bool handle(Application& app, std::string_view command, const std::string& args, Responder& respond) override {
    if (command == "check") {
      run([this, respond] {
        auto checked = updater_->check(stop_);
        if (!checked) return respond(std::unexpected(checked.error()));
        if (!*checked) return respond(Answer{"null"});
        const ReleaseOffer& offer = **checked;
        json answer = json::object();
        {
          std::lock_guard lock(mutex_);
          answer["rid"] = next_rid_;
          offers_.emplace(next_rid_++, offer);
        }
        answer["currentVersion"] = updater_->options().current_version;
        answer["version"] = offer.version;
        answer["date"] = offer.pub_date.empty() ? json(nullptr) : json(offer.pub_date);
        answer["body"] = offer.notes.empty() ? json(nullptr) : json(offer.notes);
        respond(Answer{answer.dump(-1, ' ', false, json::error_handler_t::replace)});
      }, failure_answer(respond, "обновления не проверены: внутренняя ошибка: "));
      return true;
    }
    if (command == "download_and_install") {
      const json parsed = json::parse(args, nullptr, false);
      const auto rid = parsed.is_object() && parsed.contains("rid") && parsed["rid"].is_number_unsigned()
                           ? parsed["rid"].get<std::uint64_t>()
                           : 0;
      std::optional<ReleaseOffer> offer;
      {
        std::lock_guard lock(mutex_);
        if (const auto found = offers_.find(rid); found != offers_.end()) offer = found->second;
      }
      if (!offer) {
        respond(std::unexpected(std::string("update handle not found")));
        return true;
      }
      run([this, &app, respond, rid, offer = std::move(*offer)] {
        const auto emit = [&app, rid](const char* event, json data) {
          json payload = {{"rid", rid}, {"event", event}};
          if (!data.is_null()) payload["data"] = std::move(data);
          (void)app.emit("updater:download", payload.dump());
        };
        DownloadEvents events;
        events.started = [&](std::optional<std::uint64_t> length) {
          emit("Started", {{"contentLength", length ? json(*length) : json(nullptr)}});
        };
        events.progress = [&](std::uint64_t chunk) { emit("Progress", {{"chunkLength", chunk}}); };
        events.finished = [&] { emit("Finished", nullptr); };
        leftovers_cleared_.wait();
        auto installed = updater_->download_and_install(offer, events, stop_);
        respond(installed ? Answer{"null"} : Answer{std::unexpected(installed.error())});
      }, failure_answer(respond, "Обновление не установлено: внутренняя ошибка: "));
      return true;
    }
    return false;
  }

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // What a job does with a failure it did not foresee (an exception), given its words.
  using Failure = std::function<void(const std::string&)>;

  // Answers the call with `text` and the failure's words; the call is still answered once.
  static Failure failure_answer(const Responder& respond, std::string text) {
    return [respond, text = std::move(text)](const std::string& what) { respond(std::unexpected(text + what)); };
  }

  // Runs a job; an exception it lets out goes to `failed` (and the standard error stream) instead of
  // ending the program.
  static void run_job(const std::function<void()>& work, const Failure& failed) {
    std::string what;
    try {
      work();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    std::fprintf(stderr, "updater: %s\n", what.c_str());
    try {
      failed(what);
    } catch (...) {
      std::fprintf(stderr, "updater: the failure could not be answered\n");
    }
  }

  // Starts `work` on a thread of its own; threads that have finished are joined first. Main thread.
  void run(std::function<void()> work, Failure failed) {
    for (auto job = jobs_.begin(); job != jobs_.end();) {
      if (job->done->load()) {
        job->thread.join();
        job = jobs_.erase(job);
      } else {
        ++job;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    jobs_.push_back(Job{std::thread([work = std::move(work), failed = std::move(failed), done] {
                          run_job(work, failed);
                          done->store(true);
                        }),
                        done});
  }

  std::promise<void> leftovers_removed_;
  std::shared_future<void> leftovers_cleared_ = leftovers_removed_.get_future().share();
  std::optional<Updater> updater_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;  // guards offers_ and next_rid_
  std::map<std::uint64_t, ReleaseOffer> offers_;
  std::uint64_t next_rid_ = 1;
  std::list<Job> jobs_;  // main thread only
};

}  // namespace

std::unique_ptr<Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace kestrivon::desktop
