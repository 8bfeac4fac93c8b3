// A stand-in for the program's core, loaded before the page's bundle in a plain browser: answers the
// commands and sends the progress events of a simulated flight, so that the screens can be looked at
// and timed without the program. Settings come from the page's query string:
//   photos=N        camera events of the flight (default 240)
//   run=ok|fail|hold  the run succeeds, fails at validation, or stays at the RTKLIB stage
//   base=manual|header|averaged   where the result's base position comes from
//   step=N          milliseconds between progress events (default 250)
(() => {
  const query = new URLSearchParams(location.search);
  const photos = Number(query.get("photos") ?? 240);
  const runMode = query.get("run") ?? "ok";
  const baseMode = query.get("base") ?? "manual";
  const step = Number(query.get("step") ?? 250);
  const folder = "/home/surveyor/Полёты/2024-06-12 Коломна";
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // A repeatable pseudo-random sequence (mulberry32).
  let seed = 20240612;
  const random = () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const noise = (scale) => (random() - 0.5) * 2 * scale;

  // A lawn-mower pattern of photos 25 m apart in rows 40 m apart, near 55.10 N 38.75 E.
  const perRow = 60;
  const metresPerDegLat = 111340;
  const metresPerDegLon = 63870;
  const marks = [];
  const positions = [];
  for (let k = 0; k < photos; k += 1) {
    const row = Math.floor(k / perRow);
    const along = row % 2 === 0 ? k % perRow : perRow - 1 - (k % perRow);
    const lat = 55.1 + (row * 40) / metresPerDegLat;
    const lon = 38.75 + (along * 25) / metresPerDegLon;
    const height = 265.2 + noise(1.5) + 8 * Math.sin(k / 150);
    const roll = random();
    const quality = k >= photos - 3 ? "None" : roll < 0.9 ? "Fix" : roll < 0.97 ? "Float" : roll < 0.99 ? "Single" : "DGPS";
    const sigma = { Fix: 0.012, Float: 0.18, Single: 1.6, DGPS: 0.7, None: 2.5 }[quality];
    marks.push({
      index: k + 1,
      filename: "",
      latitude: lat + noise(1.2) / metresPerDegLat,
      longitude: lon + noise(1.2) / metresPerDegLon,
      height: height + 1.1 + noise(1.5),
      std_n: 1.2,
      std_e: 1.1,
      std_d: 2.4,
      satellites: 18 + Math.floor(random() * 12),
    });
    positions.push({
      index: k + 1,
      filename: `DJI_20240612103${String(k + 1).padStart(4, "0")}_V.JPG`,
      latitude: lat,
      longitude: lon,
      height,
      std_n: sigma * (0.8 + random() * 0.4),
      std_e: sigma * (0.8 + random() * 0.4),
      std_d: sigma * (1.6 + random() * 0.8),
      fix_quality: quality,
      yaw: null,
      pitch: null,
      roll: null,
    });
  }
  const epochs = photos * 10 + 17;
  const fix = Math.round(epochs * 0.9135);
  const float = Math.round(epochs * 0.061);
  const single = Math.round(epochs * 0.02);
  const header = { header_latitude: 55.0987654321, header_longitude: 38.7412345678, header_height: 148.217 };
  const base = {
    manual: { latitude: 55.0987912345, longitude: 38.7412012345, height: 149.8765, position_source: "manual", antenna_height: 1.8, antenna_source: "manual", ...header },
    header: { latitude: header.header_latitude, longitude: header.header_longitude, height: header.header_height, position_source: "rinex_header", antenna_height: 1.5432, antenna_source: "rinex_header", ...header },
    averaged: { latitude: null, longitude: null, height: null, position_source: "averaged", antenna_height: 0, antenna_source: "none", header_latitude: null, header_longitude: null, header_height: null },
  }[baseMode];
  const result = {
    camera_positions: positions,
    statistics: {
      total_epochs: epochs,
      fix_count: fix,
      float_count: float,
      single_count: single,
      fix_rate: (100 * fix) / epochs,
      rms_horizontal: 0,
      rms_vertical: 0,
      camera_count: photos,
    },
    base,
  };

  const emit = (stage, percent, message) => window.__kestrivonEvent?.("ppk:progress", { stage, percent, message });
  const paths = {
    "Observation ровера": `${folder}/DJI_202406121030_PPKRAW.24o`,
    "Observation базы": `${folder}/base/MSK1_164_1000.24o`,
    "Навигационные файлы": [`${folder}/base/MSK1_164_1000.24p`, `${folder}/BRDC00IGS_R_20241640000_01D_MN.rnx`],
    "DJI MRK файл": `${folder}/DJI_202406121030_Timestamp.MRK`,
  };

  const commands = {
    eula_state: async () => ({ accepted: true, text: "" }),
    legal_notices: async () => ({ version: "0.3.0", third_party: "", rtklib_license: "", eula: "" }),
    "plugin:dialog|open": async ({ options }) => paths[options.title] ?? null,
    "plugin:dialog|save": async ({ options }) => options.defaultPath,
    parse_mrk: async () => ({ count: photos, marks, model: "Matrice 350 RTK", camera: "Zenmuse P1", firmware: "10.01.0305" }),
    export_csv: async ({ request }) => `Экспортировано ${request.positions.length} позиций в ${request.path}`,
    run_ppk: async () => {
      emit("validate", 0, "Проверка входных файлов...");
      await sleep(step);
      emit("validate", 5, "Проверка дат наблюдений...");
      await sleep(step);
      if (runMode === "fail") {
        throw (
          "Навигационный файл не подходит к полёту: эфемериды в нём за 11.06.2024, а полёт выполнен 12.06.2024.\n\n" +
          "Скачайте навигационный файл за день полёта (например, BRDC за 164-й день 2024 года) и добавьте его на шаге импорта."
        );
      }
      emit("validate", 8, "Проверка навигационных файлов...");
      await sleep(step);
      emit("parse", 10, "Чтение MRK файла...");
      await sleep(step);
      emit("parse", 15, `Найдено ${photos} меток камеры`);
      await sleep(step);
      emit("rtklib", 20, "Обработка RTKLIB (может занять несколько минут)...");
      if (runMode === "hold") await new Promise(() => {});
      await sleep(step * 2);
      emit("interpolation", 70, "Интерполяция позиций камеры...");
      await sleep(step);
      emit("done", 100, `Готово: ${photos} позиций`);
      window.__mockRunAnswered = performance.now();
      return result;
    },
  };

  window.webkit = {
    messageHandlers: {
      kestrivon: {
        postMessage: async ({ cmd, args }) => {
          const command = commands[cmd];
          if (!command) throw `Command ${cmd} not found`;
          // As the program does: the answer travels as its JSON text.
          return JSON.stringify(await command(args ?? {}));
        },
      },
    },
  };
})();
