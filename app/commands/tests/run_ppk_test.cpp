/*
 * Tests run_ppk end to end on the sample RINEX stations. A Flight writes an hour of rover and base
 * observations, a navigation file and a camera-event file into a test folder. Each run gets a
 * BlockingRunner that runs the RTKLIB work on its own thread and a Recorder that collects the
 * "ppk:progress" events. The checks cover a successful run against rnx2rtkp at every photo, each
 * refusal's exact text and the stage it stops at, RTKLIB failures that point to a log, and
 * compressed inputs judged by their content. They also check that two runs at once keep their
 * files apart.
 */
#include "run_ppk.hpp"

#include <kestrivon/parsers/test_support/temp_files.hpp>
#include <kestrivon/processing/interpolation.hpp>
#include <kestrivon/processing/test_support/failure_log.hpp>
#include <kestrivon/parsers/text.hpp>
#include <kestrivon/processing/test_support/gzip.hpp>
#include <kestrivon/processing/test_support/sample_stations.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <fstream>
#include <sstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kestrivon::commands {
namespace {

namespace fs = std::filesystem;
using namespace processing;
using namespace processing::test_support;
using parsers::test_support::TempFolder;
using test_support::gzip_member;

// One progress event; `run` says which emitter produced it, so interleaved events of concurrent
// runs can be told apart.
struct Event {
  std::string stage;
  float percent;
  std::string message;
  int run = 0;
};

// The run's answer as the page reads it: the result's JSON text parsed back.
std::expected<nlohmann::ordered_json, std::string> answer_of(const std::expected<PpkResult, std::string>& run) {
  // The error text passes through unchanged; a result is serialised with to_json_text and parsed
  // back, so the tests compare what the page would receive.
  if (!run) return std::unexpected(run.error());
  return nlohmann::ordered_json::parse(to_json_text(*run));
}

// Collects the progress events of one or more runs, in the order they were emitted.
class Recorder {
 public:
  // The returned closure captures this, so the Recorder must outlive every run that uses it. The
  // mutex is needed because two runs on different threads may emit at the same time.
  EventEmitter emitter(int run = 0) {
    return [this, run](std::string_view name, const nlohmann::ordered_json& payload) {
      // Any event with another name fails the test, since run_ppk is expected to emit only
      // progress events.
      EXPECT_EQ(name, "ppk:progress");
      std::lock_guard<std::mutex> held(mutex_);
      events_.push_back({payload.at("stage").get<std::string>(), payload.at("percent").get<float>(),
                         payload.at("message").get<std::string>(), run});
    };
  }
  // Returns a copy taken under the lock, so callers can iterate while emitters keep appending.
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> held(mutex_);
    return events_;
  }
  // The percents of one run in emission order; comparing them with kAllStages or a prefix of it
  // shows which stages ran.
  std::vector<float> percents(int run = 0) const {
    std::vector<float> result;
    for (const auto& e : events()) {
      if (e.run == run) result.push_back(e.percent);
    }
    return result;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// The pool for blocking work as a thread per task.
BlockingRunner thread_runner() {
  // std::launch::async forces a real thread; if the work throws, the future's get rethrows the
  // exception.
  return [](std::function<RtklibOutcome()> work) { return std::async(std::launch::async, std::move(work)); };
}

constexpr std::uint32_t kWeek = 1316;
constexpr double kMidnight = 518400.0;  // 2 April 2005 00:00:00 GPS time

// A DJI camera-event line at the given seconds of week, antenna offsets zero.
std::string mrk_line(int index, double tow, unsigned week = kWeek) {
  char line[256];
  std::snprintf(line, sizeof line,
                "%d\t%.6f\t[%u]\t     0,N\t     0,E\t     0,V\t35.16087253,Lat\t139.61383680,Lon\t69.871,Ellh\t"
                "0.010000, 0.010000, 0.020000\t50,Q\n",
                index, tow, week);
  return line;
}

// Photos between the 30-s epochs of the first hour, from 00:00:15.5 on.
std::string photos(int count, double first = kMidnight + 15.5, unsigned week = kWeek) {
  std::string text;
  for (int i = 0; i < count; ++i) text += mrk_line(i + 1, first + 30.0 * i, week);
  return text;
}

// The sample stations' hour and a camera-event file in one folder of the test.
struct Flight {
  // The rover always keeps observations 0 to 60 of the sample, while the base keeps base_first to
  // base_end. The two function pointers are handed to cut_observations to rewrite header lines.
  explicit Flight(const fs::path& folder, int base_first = 0, int base_end = 60,
                  std::string (*rover_header)(const std::string&) = nullptr,
                  std::string (*base_header)(const std::string&) = nullptr)
      : rover(folder / "0759.05o"), base(folder / "3040.05o"), nav(folder / "0759.05n"), mrk(folder / "Timestamp.MRK") {
    fs::create_directories(folder);
    write_file(rover, cut_observations(sample_rinex("07590920.05o"), 0, 60, rover_header));
    write_file(base, cut_observations(sample_rinex("30400920.05o"), base_first, base_end, base_header));
    // overwrite_existing lets a Flight be built again in a folder that already holds the file.
    fs::copy_file(sample_rinex("07590920.05n"), nav, fs::copy_options::overwrite_existing);
    write_file(mrk, photos(100));
  }
  PpkRequest request() const {
    PpkRequest r;
    r.rover_obs = rover.string();
    r.base_obs = base.string();
    r.nav_files = {nav.string()};
    r.mrk_file = mrk.string();
    // Only GPS ("G") is selected; gps_only gives the rnx2rtkp reference the same constellation.
    r.satellite_systems = std::vector<std::string>{"G"};
    return r;
  }
  fs::path rover, base, nav, mrk;
};

// The percents of a full successful run: 0 input checks, 5 time ranges, 8 flight span, 10 reading
// the MRK file, 15 marks found, 20 RTKLIB, 70 interpolation, 100 done. Each failure stops at a
// prefix of this list.
const std::vector<float> kAllStages = {0, 5, 8, 10, 15, 20, 70, 100};

ProcessingOptions gps_only() {
  ProcessingOptions options = default_processing_options();
  options.systems = {GnssSystem::Gps};
  return options;
}

TEST(RunPpk, SampleStationsEveryPhotoFixAndOnRnx2rtkp) {
  TempFolder folder;
  const Flight flight(folder.path());
  Recorder recorder;
  const auto answer = answer_of(run_ppk(recorder.emitter(), thread_runner(), flight.request()));
  ASSERT_TRUE(answer) << answer.error();

  const auto events = recorder.events();
  EXPECT_EQ(recorder.percents(), kAllStages);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"validate", "Проверка входных файлов..."},
      {"validate", "Проверка временных диапазонов..."},
      {"validate", "Полёт: 2005-04-02 00:00:00 — 2005-04-02 00:00:00"},
      {"parse", "Чтение MRK файла..."},
      {"parse", "Найдено 100 меток камеры"},
      {"rtklib", "Запуск RTKLIB обработки..."},
  };
  // Eight events, one per percent in kAllStages; the first six have fixed texts.
  ASSERT_EQ(events.size(), 8u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].stage, expected[i].first);
    EXPECT_EQ(events[i].message, expected[i].second);
  }
  const auto& statistics = (*answer)["statistics"];
  const auto epochs = statistics["total_epochs"].get<int>();
  EXPECT_EQ(events[6].stage, "interpolation");
  // Every trajectory epoch is fixed, so the epoch count appears twice in the interpolation
  // message.
  EXPECT_EQ(events[6].message, "Траектория: " + std::to_string(epochs) + " эпох, " + std::to_string(epochs) +
                                   " fix. Интерполяция позиций камеры...");
  EXPECT_EQ(events[7].stage, "done");
  EXPECT_EQ(events[7].message, "Готово! 100 позиций камеры (100 fix, 100 интерполировано)");

  EXPECT_EQ(statistics["fix_count"], epochs);
  EXPECT_EQ(statistics["camera_count"], 100);
  EXPECT_EQ(statistics["fix_rate"], 100.0);
  const auto& base = (*answer)["base"];
  EXPECT_EQ(base["position_source"], "rinex_header");
  EXPECT_EQ(base["antenna_source"], "none");
  // The base position is taken from the RINEX header, so the reported latitude equals the header
  // latitude.
  EXPECT_NEAR(base["latitude"].get<double>(), base["header_latitude"].get<double>(), 1e-12);

  // Every photo against rnx2rtkp's solution at the same instant.
  auto reference = run_rnx2rtkp(folder.path(), gps_only(), {}, {flight.rover, flight.base, flight.nav});
  ASSERT_TRUE(reference);
  const auto ordered = in_time_order(*reference);
  const auto& positions = (*answer)["camera_positions"];
  ASSERT_EQ(positions.size(), 100u);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const auto& p = positions[i];
    EXPECT_EQ(p["fix_quality"], "Fix") << i;
    // The i-th photo's time is kMidnight + 15.5 + 30i, the same formula photos() used to write the
    // MRK file.
    const auto at = interpolate_solution(ordered, kMidnight + 15.5 + 30.0 * static_cast<double>(i));
    ASSERT_TRUE(at) << i;
    const Ecef ours = geodetic_to_ecef(p["latitude"].get<double>(), p["longitude"].get<double>(),
                                       p["height"].get<double>());
    // The three-argument std::hypot gives the 3D distance in ECEF metres; every photo must lie
    // within 3 cm of the reference.
    EXPECT_LT(std::hypot(ours.x - at->x, ours.y - at->y, ours.z - at->z), 0.03) << i;
  }
}

// Failures before RTKLIB: the exact text, and the events up to the failing step.
TEST(RunPpk, FailuresBeforeRtklib) {
  TempFolder folder;
  const Flight flight(folder.path() / "flight");
  // Rewrites the base's TIME OF FIRST OBS to a time on the previous day, so the date comparison
  // with the rover fails.
  const Flight other_day(folder.path() / "other-day", 0, 60, nullptr, [](const std::string& line) {
    return line.find("TIME OF FIRST OBS") != std::string::npos
               ? std::string("  2005     4     1    23    59   30.0000000     GPS         TIME OF FIRST OBS")
               : line;
  });
  // A RINEX 3 rover that also observes GLONASS, whose ephemerides the navigation file lacks.
  std::string rinex3 =
      "     3.03           OBSERVATION DATA    M                   RINEX VERSION / TYPE\n"
      "  2005     4     2     0     0    0.0000000     GPS         TIME OF FIRST OBS\n"
      "                                                            END OF HEADER\n";
  // Two epochs 30 s apart, each with two GPS satellites and the GLONASS satellite R05.
  for (int epoch = 0; epoch < 2; ++epoch) {
    rinex3 += "> 2005 04 02 00 00 " + std::to_string(epoch * 30) + ".0000000  0  3\n";
    rinex3 += "G03  24767686.375\nG07  24361933.475\nR05  21000000.000\n";
  }
  const auto glonass_rover = folder.write("glonass.05o", rinex3);
  const std::string gone = (folder.path() / "gone.05o").string();
  // Only blank lines, so the MRK parser finds no data line.
  const auto empty_mrk = folder.write("Empty.MRK", "\n\n");
  // A camera-event file saved in Windows-1251: "# Камера" before the first mark.
  const auto cp1251_mrk = folder.write("Cp1251.MRK", "# \xCA\xE0\xEC\xE5\xF0\xE0\n1\t518415.5\t[1316]\n");
  // Seconds of week far from the flight's hour: no photo falls inside the trajectory, and the
  // failure comes only after interpolation starts.
  const auto other_flight_mrk = folder.write("Other.MRK", photos(5, 100000.0));
  // The same seconds of week as the flight's photos, a week earlier: the same site on the same weekday.
  const auto week_before_mrk = folder.write("WeekBefore.MRK", photos(5, kMidnight + 15.5, kWeek - 1));
  const auto old_nav = sample_rinex("brdc1820.10n");
  // Inputs that would hold the run's worker forever, or name another file.
  const auto rover_fifo = folder.fifo("rover-fifo.05o");
  const auto nav_fifo = folder.fifo("nav-fifo.05n");
  const auto mrk_fifo = folder.fifo("fifo.MRK");
  // The text after the embedded NUL shows that the whole string, NUL included, is echoed in the
  // not-found message.
  const std::string cut_rover = flight.rover.string() + std::string(1, '\0') + "x";
  const auto huge_mrk = folder.write("Huge.MRK", photos(5, 100000.0));
  // Sparse growth to 100 << 20 = 104857600 bytes, reported as "100.0 МБ" against the 64 МБ limit.
  std::filesystem::resize_file(huge_mrk, std::uintmax_t{100} << 20);

  // `events` holds the expected percents. `suffix` is used where the middle of the text describes
  // each navigation file's coverage and is not compared.
  struct Case {
    std::string name;
    std::function<void(PpkRequest&)> change;
    std::string text;  // exact, or the start of the text when `suffix` is set
    std::vector<float> events;
    std::string suffix = {};
  };
  const std::string rover = flight.rover.string();
  // Cases stopping at 0 fail the input checks, and those stopping at 5 fail the time or navigation
  // coverage checks. Those at 10 fail while reading the MRK file, those at 15 fail the options
  // check, and those at 70 fail at interpolation.
  const std::vector<Case> cases = {
      {"all empty", [](PpkRequest& r) { r = PpkRequest{}; },
       "Не выбран файл наблюдений ровера (OBS). Выберите RINEX-файл с дрона.", {0}},
      {"no base", [](PpkRequest& r) { r.base_obs.clear(); },
       "Не выбран файл наблюдений базовой станции. Выберите RINEX OBS файл базы.", {0}},
      {"no nav", [](PpkRequest& r) { r.nav_files.clear(); },
       "Не выбран навигационный файл (NAV). Загрузите файл эфемерид (.nav, .23p, .23n и т.д.) — обычно он идёт "
       "вместе с файлами базовой станции.",
       {0}},
      {"no mrk", [](PpkRequest& r) { r.mrk_file.clear(); },
       "Не выбран файл меток камеры (MRK). Выберите Timestamp.MRK из папки полёта DJI.", {0}},
      {"rover gone", [&](PpkRequest& r) { r.rover_obs = gone; },
       "Файл Ровер OBS не найден: " + gone + "\nВозможно, файл был перемещён или удалён.", {0}},
      {"base gone", [&](PpkRequest& r) { r.base_obs = gone; },
       "Файл База OBS не найден: " + gone + "\nВозможно, файл был перемещён или удалён.", {0}},
      {"mrk gone", [&](PpkRequest& r) { r.mrk_file = gone; },
       "Файл MRK не найден: " + gone + "\nВозможно, файл был перемещён или удалён.", {0}},
      {"nav gone", [&](PpkRequest& r) { r.nav_files.push_back(gone); }, "Навигационный файл не найден: " + gone, {0}},
      {"nav empty text", [&](PpkRequest& r) { r.nav_files.push_back(""); }, "Навигационный файл не найден: ", {0}},
      // RTKLIB takes the rover, the base and 998 navigation files; more are refused before any is looked at.
      {"navs beyond the engine's inputs", [&](PpkRequest& r) { r.nav_files.resize(999, gone); },
       "Слишком много навигационных файлов: 999. За одну обработку RTKLIB принимает не более 998 — оставьте только "
       "файлы за день полёта.",
       {0}},
      {"navs at the engine's inputs", [&](PpkRequest& r) { r.nav_files.resize(998, gone); },
       "Навигационный файл не найден: " + gone, {0}},
      {"navs in the thousands", [&](PpkRequest& r) { r.nav_files.resize(5000, gone); },
       "Слишком много навигационных файлов: 5000. За одну обработку RTKLIB принимает не более 998 — оставьте только "
       "файлы за день полёта.",
       {0}},
      {"rover a FIFO", [&](PpkRequest& r) { r.rover_obs = rover_fifo.string(); },
       "Файл Ровер OBS не является обычным файлом (это именованный канал): " + rover_fifo.string(), {0}},
      {"base a device", [&](PpkRequest& r) { r.base_obs = "/dev/zero"; },
       "Файл База OBS не является обычным файлом (это устройство): /dev/zero", {0}},
      {"mrk a FIFO", [&](PpkRequest& r) { r.mrk_file = mrk_fifo.string(); },
       "Файл MRK не является обычным файлом (это именованный канал): " + mrk_fifo.string(), {0}},
      {"nav a FIFO", [&](PpkRequest& r) { r.nav_files.push_back(nav_fifo.string()); },
       "Навигационный файл не является обычным файлом (это именованный канал): " + nav_fifo.string(), {0}},
      {"nav a link to /dev/urandom", [&](PpkRequest& r) { r.nav_files.push_back(folder.link("u.05n", "/dev/urandom").string()); },
       "Навигационный файл не является обычным файлом (это устройство): " + (folder.path() / "u.05n").string(), {0}},
      {"NUL inside the rover path", [&](PpkRequest& r) { r.rover_obs = cut_rover; },
       "Файл Ровер OBS не найден: " + cut_rover + "\nВозможно, файл был перемещён или удалён.", {0}},
      {"base of another day", [&](PpkRequest& r) { r.base_obs = other_day.base.string(); },
       "Даты записи базы и ровера не совпадают\n\nРовер (дрон):     2005-04-02 00:00:00 — 2005-04-02 00:00:00\n"
       "Базовая станция:  2005-04-01 23:59:30 — 2005-04-01 23:59:30\n\nДля PPK обработки база и ровер должны писать "
       "одновременно. Загрузите файлы базовой станции за 2005-04-02.",
       {0, 5}},
      {"nav of another day", [&](PpkRequest& r) { r.nav_files = {old_nav.string()}; },
       "В навигационных файлах нет эфемерид за день полёта\n\nДень полёта: 2005-04-02\n\nЗагруженные NAV-файлы:\n"
       "  brdc1820.10n — ",
       {0, 5},
       "\n\nОбработка невозможна: без эфемерид на дату полёта RTKLIB не сможет вычислить орбиты спутников. "
       "Загрузите навигационный файл за 2005-04-02."},
      {"missing constellation", [&](PpkRequest& r) { r.rover_obs = glonass_rover.string(); },
       "В навигационных файлах не хватает созвездий\n\n  ГЛОНАСС — ровер видит 2 спутников, эфемерид нет\n\n"
       "Загруженные NAV-файлы:\n  0759.05n — ",
       {0, 5},
       "\n\nRTKLIB не сможет вычислить орбиты этих спутников, и решение не будет получено. Добавьте навигационный "
       "файл базовой станции — обычно он содержит все созвездия. Файлы можно добавлять из разных папок кнопкой "
       "«Добавить ещё»."},
      {"mrk without data lines", [&](PpkRequest& r) { r.mrk_file = empty_mrk.string(); },
       "Ошибка парсинга MRK файла: Empty MRK file.\n\nУбедитесь, что это файл Timestamp.MRK из папки полёта DJI.",
       {0, 5, 8, 10}},
      {"mrk a folder", [&](PpkRequest& r) { r.mrk_file = folder.path().string(); },
       "Не удалось прочитать MRK файл: Is a directory (os error 21). Проверьте права доступа.", {0, 5, 8, 10}},
      {"mrk larger than any camera-event file", [&](PpkRequest& r) { r.mrk_file = huge_mrk.string(); },
       "MRK файл слишком велик (100.0 МБ), файл меток камеры не бывает больше 64 МБ. Возможно, это неправильный файл.",
       {0, 5, 8, 10}},
      {"mrk in another encoding", [&](PpkRequest& r) { r.mrk_file = cp1251_mrk.string(); },
       "Не удалось прочитать MRK файл: это не текст в кодировке UTF-8 (stream did not contain valid UTF-8). Возможно, "
       "файл сохранён в другой кодировке (например, Windows-1251). Возьмите исходный Timestamp.MRK из папки полёта DJI "
       "или сохраните файл в UTF-8.",
       {0, 5, 8, 10}},
      {"no constellation", [](PpkRequest& r) { r.satellite_systems = std::vector<std::string>{"g", "GPS"}; },
       "Не выбрано ни одного созвездия. Включите хотя бы GPS, Galileo или BeiDou.", {0, 5, 8, 10, 15}},
      {"manual base out of range",
       [](PpkRequest& r) { r.base_station = BaseStation{BaseCoordinates{BaseCoordinates::Geodetic{95.0, 200.0, 0.0}}, 0.0}; },
       "Координаты базовой станции: широта 95 вне диапазона: должна быть от -90 до 90 градусов", {0, 5, 8, 10, 15}},
      {"mrk of another flight", [&](PpkRequest& r) { r.mrk_file = other_flight_mrk.string(); },
       "Ни одна позиция камеры не попала в диапазон траектории.\n\nВремя меток MRK не совпадает с данными траектории "
       "RTKLIB.\nПроверьте, что MRK файл и RINEX-файлы от одного полёта.",
       {0, 5, 8, 10, 15, 20, 70}},
      {"mrk of the week before", [&](PpkRequest& r) { r.mrk_file = week_before_mrk.string(); },
       "Ни одна позиция камеры не попала в диапазон траектории.\n\nВремя меток MRK не совпадает с данными траектории "
       "RTKLIB.\nПроверьте, что MRK файл и RINEX-файлы от одного полёта.",
       {0, 5, 8, 10, 15, 20, 70}},
  };
  // Every case starts from a fresh request of the same flight, so each change is tested alone.
  for (const Case& c : cases) {
    PpkRequest request = flight.request();
    c.change(request);
    Recorder recorder;
    const auto answer = parsers::test_support::returns_without_waiting(
        [&] { return run_ppk(recorder.emitter(), thread_runner(), request); }, {rover_fifo, nav_fifo, mrk_fifo});
    ASSERT_FALSE(answer) << c.name;
    // With no suffix the whole text must match; otherwise only its start and its end are compared.
    if (c.suffix.empty()) {
      EXPECT_EQ(answer.error(), c.text) << c.name;
    } else {
      EXPECT_TRUE(answer.error().starts_with(c.text)) << c.name << ": " << answer.error();
      EXPECT_TRUE(answer.error().ends_with(c.suffix)) << c.name << ": " << answer.error();
    }
    EXPECT_EQ(recorder.percents(), c.events) << c.name;
  }
}

// RTKLIB writes no epoch, or no solution file at all although it reports success: the failure is
// logged and explained.
TEST(RunPpk, RtklibFailureIsLoggedAndExplained) {
  TempFolder folder;
  const fs::path local = folder.path() / "local";
  struct Case {
    const char* name;
    int base_first;  // the base's observations from this minute of the day, for an hour
    bool manual_base;
    bool empty_base;
    bool rover_emptied_while_waiting;
  };
  const Case cases[] = {
      // A manual base, so RTKLIB goes on without base observations of the flight's time.
      {"base of another time of day", 300, true, false, false},
      {"base of 0 bytes", 0, false, true, false},
      {"rover emptied while the run waited", 0, false, false, true},
  };
  for (const Case& c : cases) {
    const Flight flight(folder.path() / c.name, c.base_first, c.base_first + 60);
    if (c.empty_base) fs::resize_file(flight.base, 0);
    PpkRequest request = flight.request();
    if (c.manual_base) {
      request.base_station =
          BaseStation{BaseCoordinates{BaseCoordinates::Ecef{-3978242.4348, 3382841.1715, 3649902.7667}}, 0.0};
    }
    // Empties the rover after every check has passed, just before the RTKLIB work is handed over,
    // so the failure comes from RTKLIB and not from validation.
    const BlockingRunner runner = [&](std::function<RtklibOutcome()> work) {
      if (c.rover_emptied_while_waiting) fs::resize_file(flight.rover, 0);
      return std::async(std::launch::async, std::move(work));
    };
    ::setenv("LOCALAPPDATA", local.c_str(), 1);
    Recorder recorder;
    const auto answer = run_ppk(recorder.emitter(), runner, request);
    ::unsetenv("LOCALAPPDATA");
    ASSERT_FALSE(answer) << c.name;
    // Events stop at 20, the RTKLIB stage; no interpolation event follows a failed solve.
    EXPECT_EQ(recorder.percents(), (std::vector<float>{0, 5, 8, 10, 15, 20})) << c.name;

    const std::string marker = "\n\nПодробный технический лог: ";
    // rfind takes the last marker, so the path is whatever follows the final occurrence.
    const auto at = answer.error().rfind(marker);
    ASSERT_NE(at, std::string::npos) << c.name << ": " << answer.error();
    const fs::path log = answer.error().substr(at + marker.size());
    EXPECT_EQ(log.parent_path(), local / "Kestrivon PPK" / "logs") << c.name;
    // The log must name the three inputs. The answer must equal the explanation built from this
    // log's classified trace, so text and log agree.
    const std::string trace =
        expect_empty_run_log(log, flight.rover.string(), flight.base.string(), flight.nav.string());
    const auto kinds = classify_rtklib_trace(trace);
    EXPECT_EQ(answer.error(), explain_rtklib_failure(kinds, log.string())) << c.name;
  }
}

TEST(RunPpk, DriverFailuresBecomeTexts) {
  TempFolder folder;
  const Flight flight(folder.path());
  // The navigation file disappears after the checks, before RTKLIB starts.
  const BlockingRunner delete_first = [&](std::function<RtklibOutcome()> work) {
    // The file is removed after validation, so the failure surfaces as the driver's "Файл не
    // найден: NAV: <path>" text.
    fs::remove(flight.nav);
    return std::async(std::launch::async, std::move(work));
  };
  const auto vanished = run_ppk({}, delete_first, flight.request());
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error(), "Файл не найден: NAV: " + flight.nav.string());

  // The blocking task ends abnormally.
  const BlockingRunner failing = [](std::function<RtklibOutcome()>) {
    std::promise<RtklibOutcome> promise;
    promise.set_exception(std::make_exception_ptr(std::runtime_error("задача прервана")));
    return promise.get_future();
  };
  // Restores the navigation file removed by delete_first, so the next runs pass validation.
  fs::copy_file(sample_rinex("07590920.05n"), flight.nav);
  const auto aborted = run_ppk({}, failing, flight.request());
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error(), "Внутренняя ошибка потока обработки: задача прервана");
  // The promise is destroyed without a value, so get throws a broken-promise error. Only the
  // prefix is checked because the standard library's message text is not fixed.
  const BlockingRunner abandoned = [](std::function<RtklibOutcome()>) {
    return std::promise<RtklibOutcome>().get_future();
  };
  const auto broken = run_ppk({}, abandoned, flight.request());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Внутренняя ошибка потока обработки: ")) << broken.error();
}

TEST(RunPpk, ProcessingErrorTexts) {
  auto error = [](ProcessingError::Kind kind, std::string text) {
    ProcessingError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  };
  // The Rtklib kind builds its text from failure_kinds and log_path through
  // explain_rtklib_failure, not from `text`.
  ProcessingError rtklib = error(ProcessingError::Kind::Rtklib, {});
  rtklib.failure_kinds = {RtklibFailureKind::NoEphemeris, RtklibFailureKind::RtkPositioningError};
  rtklib.log_path = "/logs/rtklib_1.log";
  const std::pair<ProcessingError, std::string> cases[] = {
      {error(ProcessingError::Kind::Internal, {}), "Внутренняя ошибка обработки. Перезапустите приложение."},
      {error(ProcessingError::Kind::Message, "No navigation files provided"),
       "Обработка не выполнена.\n\nТехнические детали: No navigation files provided"},
      {rtklib, explain_rtklib_failure(rtklib.failure_kinds, rtklib.log_path)},
      {error(ProcessingError::Kind::Solution, "Invalid solution format at line 7: invalid latitude"),
       "Не удалось прочитать решение RTKLIB.\n\nТехнические детали: Invalid solution format at line 7: invalid latitude"},
      {error(ProcessingError::Kind::Io, "Permission denied (os error 13)"),
       "Ошибка доступа к файлам: Permission denied (os error 13)"},
      {error(ProcessingError::Kind::InvalidPath, "/data/a\xff"),
       "Недопустимый путь к файлу: /data/a\xff\n\nПереместите данные в папку без специальных символов в названии."},
      {error(ProcessingError::Kind::NotFound, "Rover OBS: /data/r.24o"), "Файл не найден: Rover OBS: /data/r.24o"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(processing_error_text(e), text);
}

// Without TIME OF FIRST OBS in the rover header nothing is compared: no date test, no navigation
// check, no flight event; a base of another day then goes through.
TEST(RunPpk, RoverWithoutTimeRangeSkipsTheChecks) {
  TempFolder folder;
  // The rewrite hook replaces the TIME OF FIRST OBS line with an empty string, so the rover header
  // has no start time.
  const Flight flight(folder.path(), 0, 60, [](const std::string& line) {
    return line.find("TIME OF FIRST OBS") != std::string::npos ? std::string() : line;
  });
  Recorder recorder;
  const auto answer = answer_of(run_ppk(recorder.emitter(), thread_runner(), flight.request()));
  ASSERT_TRUE(answer) << answer.error();
  // Percent 8, the flight-span event, is missing; every other stage of kAllStages still runs.
  EXPECT_EQ(recorder.percents(), (std::vector<float>{0, 5, 10, 15, 20, 70, 100}));
}

// A folder name in Cyrillic: the work folder is used and removed, and nothing is written beside the files.
// Two such runs at once take turns in the one work folder of the process, or their copies would mix.
// Every file of a folder with its bytes.
std::map<std::string, std::string> folder_contents(const fs::path& folder) {
  // Non-recursive listing from file name to full contents; std::map keeps the comparison
  // independent of directory order.
  std::map<std::string, std::string> contents;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::ifstream in(entry.path(), std::ios::binary);
    contents[entry.path().filename().native()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return contents;
}

// Inputs whose names announce a compression, in folders whose names a shell would run as commands
// (RTKLIB once unpacked such inputs with a shell command built from the path): no command runs, no
// file of the folder changes but the solution and its trace, a real gzip flight gives exactly the
// answer of its plain files, and every other compressed input is refused with a text naming it.
TEST(RunPpk, CompressedInputsInFoldersAShellWouldReadAsCommands) {
  TempFolder folder;
  // A command would leave its marker in the home folder or the working folder: both are this one.
  const fs::path marker_folder = folder.path() / "markers";
  fs::create_directories(marker_folder);
  const fs::path saved_cwd = fs::current_path();
  // HOME is saved before being overwritten and is restored at the end of the test.
  const std::string saved_home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::setenv("HOME", marker_folder.c_str(), 1);
  fs::current_path(marker_folder);

  const Flight plain(folder.path() / "plain");
  Recorder plain_events;
  // The plain flight's answer is what the real gzip case must reproduce exactly.
  const auto expected = answer_of(run_ppk(plain_events.emitter(), thread_runner(), plain.request()));
  ASSERT_TRUE(expected) << expected.error();

  // Each name contains shell syntax: $( ), backticks, ;, quotes, & or a newline.
  const std::string folder_names[] = {
      "inj$(cd;touch PWNED)x", "tick`touch PWNED`x", "semi;touch PWNED;x", "quote\"$(touch PWNED)\"x",
      "apos'$(touch PWNED)'x", "amp&touch PWNED&x", "new\nline$(touch PWNED)x",
  };
  for (const std::string& name : folder_names) {
    SCOPED_TRACE(name);
    const fs::path dir = folder.path() / name;
    const Flight flight(dir);
    const auto rover_gz = dir / "rover.05o.gz";
    const auto nav_gz = dir / "brdc0920.05n.gz";
    write_file(rover_gz, gzip_member(parsers::read_file_bytes(flight.rover).value()));
    write_file(nav_gz, gzip_member(parsers::read_file_bytes(flight.nav).value()));
    const auto fake_gz = dir / "fake.05n.gz";
    // The gzip signature is followed by uncompressed data, so the file looks like gzip but cannot
    // be inflated.
    write_file(fake_gz, std::string("\x1f\x8b", 2) + parsers::read_file_bytes(flight.nav).value());
    const auto unix_compress = dir / "nav.05n.Z";
    // Only the start of a compress (.Z) file, enough for its format to be recognised.
    write_file(unix_compress, "\x1f\x9d\x90");
    const auto hatanaka_short = dir / "3040.12d";
    const auto hatanaka_long = dir / "BASE00RUS_R_20050920000_01H_30S_MO.crx";
    // Compact RINEX headers under a short-name extension (.12d) and a long-name extension (.crx);
    // both must be refused as Hatanaka.
    write_file(hatanaka_short, "1.0                 COMPACT RINEX FORMAT                    CRINEX VERS   / TYPE\n");
    write_file(hatanaka_long, "3.0                 COMPACT RINEX FORMAT                    CRINEX VERS   / TYPE\n");
    // Snapshot of every file before the runs; after them only solution.pos and solution.trace may
    // differ.
    const auto before = folder_contents(dir);

    struct Case {
      std::string label;
      PpkRequest request;
      std::string refused;  // the start of the text; empty: the run succeeds
      fs::path named;
    };
    std::vector<Case> cases;
    PpkRequest r = flight.request();
    r.rover_obs = rover_gz.native();
    r.nav_files = {nav_gz.native()};
    cases.push_back({"real gzip", r, "", {}});
    r = flight.request();
    r.nav_files = {flight.nav.native(), fake_gz.native()};
    // The fake file comes after a valid navigation file, so the refusal must name the second
    // entry.
    cases.push_back({"not really gzip", r, "Файл сжат (gzip), но не распаковывается: ", fake_gz});
    r = flight.request();
    r.nav_files = {unix_compress.native()};
    cases.push_back({".Z", r, "Файл сжат (compress, .Z), его нужно сначала распаковать: ", unix_compress});
    for (const fs::path& base : {hatanaka_short, hatanaka_long}) {
      r = flight.request();
      r.base_obs = base.native();
      cases.push_back({base.extension().native(), r, "Файл сжат (Hatanaka, Compact RINEX), его нужно сначала распаковать: ", base});
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      Recorder events;
      const auto answer = answer_of(run_ppk(events.emitter(), thread_runner(), c.request));
      if (c.refused.empty()) {
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, *expected);
        EXPECT_EQ(events.percents(), kAllStages);
      } else {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().substr(0, c.refused.size()), c.refused);
        EXPECT_NE(answer.error().find(c.named.native()), std::string::npos) << answer.error();
        // Compression refusals come at percent 0, together with the other input checks.
        EXPECT_EQ(events.percents(), std::vector<float>{0});
      }
    }
    auto after = folder_contents(dir);
    // solution.pos comes from the real gzip run; erasing solution.trace has no effect if it is
    // absent.
    EXPECT_TRUE(after.contains("solution.pos"));
    after.erase("solution.pos");
    after.erase("solution.trace");
    EXPECT_EQ(after, before);
  }
  EXPECT_TRUE(fs::is_empty(marker_folder));

  fs::current_path(saved_cwd);
  if (saved_home.empty()) ::unsetenv("HOME");
  else ::setenv("HOME", saved_home.c_str(), 1);
}

// Gzip inputs are read through unpacked copies in the run's own work folder; every text, the failure
// log and the solution's header name the files the user chose, and no copy outlives the run.
TEST(RunPpk, CompressedInputsAreNamedAsTheUserChoseThem) {
  TempFolder folder;
  const fs::path temp = folder.path() / "tmp";
  fs::create_directory(temp);
  const std::string saved_temp = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", temp.c_str(), 1);
  ::setenv("LOCALAPPDATA", (folder.path() / "local").c_str(), 1);

  const Flight flight(folder.path() / "flight");
  // Base observations from minute 300 to 360 of the sample do not cover the rover's hour.
  const Flight late_base(folder.path() / "late-base", 300, 360);
  const fs::path dir = flight.rover.parent_path();
  const auto gzip_copy = [](const fs::path& plain, const fs::path& gz) {
    write_file(gz, gzip_member(parsers::read_file_bytes(plain).value()));
    return gz.native();
  };
  const std::string rover_gz = gzip_copy(flight.rover, dir / "rover.05o.gz");
  const std::string base_gz = gzip_copy(flight.base, dir / "base.05o.gz");
  const std::string nav_gz = gzip_copy(flight.nav, dir / "brdc0920.05n.gz");
  const std::string old_nav_gz = gzip_copy(sample_rinex("brdc1820.10n"), dir / "brdc1820.10n.gz");

  // Solved: the header's input lines are the user's files, in the order RTKLIB read them.
  PpkRequest request = flight.request();
  request.rover_obs = rover_gz;
  request.base_obs = base_gz;
  request.nav_files = {nav_gz};
  Recorder solved;
  const auto answer = run_ppk(solved.emitter(), thread_runner(), request);
  ASSERT_TRUE(answer) << answer.error();
  std::vector<std::string> input_lines;
  for (const std::string& line : lines_of(dir / "solution.pos")) {
    if (line.starts_with("% inp file")) input_lines.push_back(line);
  }
  // The solution file uses CRLF line ends, so each split line keeps its "\r".
  EXPECT_EQ(input_lines, (std::vector<std::string>{"% inp file  : " + rover_gz + "\r", "% inp file  : " + base_gz + "\r",
                                                   "% inp file  : " + nav_gz + "\r"}));
  EXPECT_TRUE(fs::exists(dir / "solution.trace"));
  EXPECT_TRUE(fs::is_empty(temp));

  // Refused before RTKLIB: the coverage text lists the navigation files by their own names.
  request.nav_files = {old_nav_gz};
  Recorder old_day;
  const auto refused = run_ppk(old_day.emitter(), thread_runner(), request);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Загруженные NAV-файлы:\n  brdc1820.10n.gz — "), std::string::npos) << refused.error();
  // No name containing "input" may appear in the refusal; the listing uses only the user's file
  // names.
  EXPECT_EQ(refused.error().find("input"), std::string::npos) << refused.error();
  EXPECT_TRUE(fs::is_empty(temp));

  // Failed in RTKLIB (a manual base, so it runs without base observations of the flight's time): the
  // log names the user's files.
  request = late_base.request();
  // Rover and navigation file are gzip copies while the base stays plain; the log must name
  // exactly these paths.
  request.rover_obs = gzip_copy(late_base.rover, late_base.rover.parent_path() / "rover.05o.gz");
  request.nav_files = {gzip_copy(late_base.nav, late_base.nav.parent_path() / "brdc0920.05n.gz")};
  request.base_station = BaseStation{BaseCoordinates{BaseCoordinates::Ecef{-3978242.4348, 3382841.1715, 3649902.7667}}, 0.0};
  Recorder failed_events;
  const auto failed = run_ppk(failed_events.emitter(), thread_runner(), request);
  ASSERT_FALSE(failed);
  const std::string marker = "\n\nПодробный технический лог: ";
  const auto at = failed.error().rfind(marker);
  ASSERT_NE(at, std::string::npos) << failed.error();
  expect_empty_run_log(failed.error().substr(at + marker.size()), request.rover_obs, request.base_obs,
                       request.nav_files[0]);
  EXPECT_TRUE(fs::is_empty(temp));

  if (saved_temp.empty()) ::unsetenv("TMPDIR");
  else ::setenv("TMPDIR", saved_temp.c_str(), 1);
  ::unsetenv("LOCALAPPDATA");
}

// What an input holds decides how it is read, whatever its name: gzip content is unpacked under any
// name (the camera-event file too), a file a browser has already unpacked is read under its .gz name,
// and another compression is refused with a text naming it and the file, the camera-event file at the
// step that reads it.
TEST(RunPpk, CompressionIsJudgedByTheContent) {
  TempFolder folder;
  const Flight flight(folder.path() / "flight");
  Recorder plain_events;
  const auto expected = answer_of(run_ppk(plain_events.emitter(), thread_runner(), flight.request()));
  ASSERT_TRUE(expected) << expected.error();

  const fs::path dir = flight.rover.parent_path();
  // With pack null the bytes are copied unchanged, so a name can claim a compression the content
  // does not have.
  const auto copy_as = [&](const fs::path& source, const std::string& name, std::string (*pack)(std::string_view)) {
    const std::string bytes = parsers::read_file_bytes(source).value();
    write_file(dir / name, pack != nullptr ? pack(bytes) : bytes);
    return (dir / name).native();
  };
  // bzip2_start and xz_start yield only the start of each format, enough for the content to be
  // identified.
  const auto bzip2 = [](std::string_view) { return bzip2_start(); };
  const auto gzip = [](std::string_view bytes) { return gzip_member(bytes); };
  struct Case {
    std::string label;
    PpkRequest request;
    std::string refused;  // the whole text; empty: the run gives the plain files' answer
    std::vector<float> stages;
  };
  std::vector<Case> cases;
  PpkRequest r = flight.request();
  r.rover_obs = copy_as(flight.rover, "rover-gzip.05o", gzip);
  r.nav_files = {copy_as(flight.nav, "nav-gzip.05n", gzip)};
  r.mrk_file = copy_as(flight.mrk, "Timestamp-gzip.MRK", gzip);
  // Gzip content under plain names, the MRK file included, must give the same answer as the plain
  // files.
  cases.push_back({"gzip under plain names", r, "", kAllStages});
  r = flight.request();
  r.base_obs = copy_as(flight.base, "3040.05o.gz", nullptr);
  cases.push_back({"already unpacked, .gz name kept", r, "", kAllStages});
  r = flight.request();
  r.nav_files = {copy_as(flight.nav, "brdc0920.05n.bz2", bzip2)};
  cases.push_back({"bzip2 navigation file", r,
                   "Файл сжат (bzip2), его нужно сначала распаковать: " + r.nav_files[0] +
                       "\n\nРаспакуйте файл и выберите распакованный RINEX-файл.",
                   {0}});
  r = flight.request();
  // A tar inside gzip: once the gzip layer is opened the tar is found and refused, naming the .tgz
  // file.
  r.rover_obs = copy_as(flight.rover, "flight.tgz", [](std::string_view bytes) { return gzip_member(tar_of("0759.05o", bytes)); });
  cases.push_back({"tar in gzip", r,
                   "Файл сжат (TAR), его нужно сначала распаковать: " + r.rover_obs +
                       "\n\nРаспакуйте файл и выберите распакованный RINEX-файл.",
                   {0}});
  r = flight.request();
  r.mrk_file = copy_as(flight.mrk, "Timestamp.MRK.xz", [](std::string_view) { return xz_start(); });
  // The MRK file is judged when it is read, so its refusal comes after percents 5 and 8, unlike
  // the observation and navigation refusals at 0.
  cases.push_back({"xz camera-event file", r,
                   "Файл сжат (xz), его нужно сначала распаковать: " + r.mrk_file +
                       "\n\nРаспакуйте файл и выберите распакованный файл меток камеры.",
                   {0, 5, 8, 10}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder events;
    const auto answer = answer_of(run_ppk(events.emitter(), thread_runner(), c.request));
    if (c.refused.empty()) {
      EXPECT_TRUE(answer) << answer.error();
      if (answer) {
        EXPECT_EQ(*answer, *expected);
      }
    } else {
      EXPECT_FALSE(answer);
      if (!answer) {
        EXPECT_EQ(answer.error(), c.refused);
      }
    }
    EXPECT_EQ(events.percents(), c.stages);
  }
}

TEST(RunPpk, TwoCyrillicRunsAtOnce) {
  TempFolder folder;
  // The first half hour in one folder, the second in the other: mixed copies would show.
  const Flight first(folder.path() / "Полёт первый");
  // The first rover keeps observations 0 to 30, the second 30 to 60; the second photos start at
  // kMidnight + 1815.5, which is 1800 s after the first set.
  write_file(first.rover, cut_observations(sample_rinex("07590920.05o"), 0, 30));
  write_file(first.mrk, photos(50));
  const Flight second(folder.path() / "Полёт второй");
  write_file(second.rover, cut_observations(sample_rinex("07590920.05o"), 30, 60));
  write_file(second.mrk, photos(50, kMidnight + 1815.5));

  // Both runs hand over their RTKLIB work before either starts, so their events interleave.
  std::mutex mutex;
  std::condition_variable both;
  int handed = 0;
  // Acts as a barrier: each run counts itself in and waits until both have arrived. The runner is
  // only usable with exactly two runs, since one alone would wait forever.
  const BlockingRunner together = [&](std::function<RtklibOutcome()> work) {
    {
      std::unique_lock<std::mutex> held(mutex);
      ++handed;
      both.notify_all();
      both.wait(held, [&] { return handed == 2; });
    }
    return std::async(std::launch::async, std::move(work));
  };
  Recorder recorder;
  std::expected<nlohmann::ordered_json, std::string> a, b;
  std::thread ta([&] { a = answer_of(run_ppk(recorder.emitter(1), together, first.request())); });
  std::thread tb([&] { b = answer_of(run_ppk(recorder.emitter(2), together, second.request())); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(recorder.percents(1), kAllStages);
  EXPECT_EQ(recorder.percents(2), kAllStages);
  const auto events = recorder.events();
  std::size_t switches = 0;
  // Counts changes of run between consecutive events; at least two changes show that the runs'
  // events interleave.
  for (std::size_t i = 1; i < events.size(); ++i) switches += events[i].run != events[i - 1].run;
  EXPECT_GE(switches, 2u);

  for (const auto* answer : {&*a, &*b}) {
    for (const auto& p : (*answer)["camera_positions"]) EXPECT_EQ(p["fix_quality"], "Fix");
  }
  EXPECT_EQ((*a)["camera_positions"].size(), 50u);
  EXPECT_EQ((*b)["camera_positions"].size(), 50u);
  EXPECT_EQ((*a)["statistics"]["total_epochs"], 60);
  EXPECT_GE((*b)["statistics"]["total_epochs"], 50);
  // The second half's epoch count is checked only against a range, from 50 to 60.
  EXPECT_LE((*b)["statistics"]["total_epochs"], 60);
  // Neither the driver's folder "ppk_work_<pid>" nor a run's "ppk_work_<pid>-<n>" is left.
  const std::string own_prefix = work_dir_path().filename().string();
  for (const auto& entry : fs::directory_iterator(work_dir_path().parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(own_prefix)) << entry.path();
  }
  // These runs in Cyrillic-named folders leave no solution.pos beside their inputs.
  EXPECT_FALSE(fs::exists(first.rover.parent_path() / "solution.pos"));
  EXPECT_FALSE(fs::exists(second.rover.parent_path() / "solution.pos"));
}

}  // namespace
}  // namespace kestrivon::commands
