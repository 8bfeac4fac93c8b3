#!/usr/bin/env node
// Writes THIRD-PARTY.md: the notices of every component by other authors that the program ships.
//  - the npm packages that end up in the front-end bundle (the production dependencies recorded in
//    package-lock.json), each with the licence files from its own folder in node_modules;
//  - RTKLIB, which the build compiles from Debian's source package with our patches: the source
//    package's version, the patches and its debian/copyright;
//  - the Debian libraries the program and its engine link, each with its /usr/share/doc/<package>/copyright:
//    the packages of every library the built binaries name (the C library aside), and the packages
//    compiled into them that linking does not show (header-only libraries);
//  - the sources of the map assets (fonts, icons, overview map data), as recorded by
//    tools/map-assets when it made them.
// A component whose licence text cannot be found stops the build: the notices must be complete.
//
// usage: third-party-notices.mjs --frontend <dir> --rtklib <source dir> --rtklib-patches <dir>
//          --binaries <program;engine> --debian <pkg;pkg;...> --map-sources <SOURCES.json> --version <v>
//          --out <file>
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { linkedPackages } from "./linked-packages.mjs";

function options(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith("--") || i + 1 >= argv.length) throw new Error(`bad argument ${argv[i]}`);
    out[argv[i].slice(2)] = argv[i + 1];
  }
  for (const key of ["frontend", "rtklib", "rtklib-patches", "binaries", "debian", "map-sources", "version", "out"]) {
    if (out[key] === undefined) throw new Error(`missing --${key}`);
  }
  return out;
}

const LICENCE_FILE = /^(licen[cs]e|copying|notice)([-._].*)?$/i;

const STANDARD_LICENCES = {
  MIT: (holder) =>
    `Copyright (c) ${holder}

Permission is hereby granted, free of charge, to any person obtaining a copy of this software and
associated documentation files (the "Software"), to deal in the Software without restriction,
including without limitation the rights to use, copy, modify, merge, publish, distribute,
sublicense, and/or sell copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice shall be included in all copies or
substantial portions of the Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT
NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND
NONINFRINGEMENT. IN NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES
OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT OF OR IN
CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
`,
  "BSD-3-Clause": (holder) =>
    `Copyright (c) ${holder}

Redistribution and use in source and binary forms, with or without modification, are permitted
provided that the following conditions are met:

1. Redistributions of source code must retain the above copyright notice, this list of conditions
   and the following disclaimer.
2. Redistributions in binary form must reproduce the above copyright notice, this list of
   conditions and the following disclaimer in the documentation and/or other materials provided
   with the distribution.
3. Neither the name of the copyright holder nor the names of its contributors may be used to
   endorse or promote products derived from this software without specific prior written
   permission.

THIS SOFTWARE IS PROVIDED BY THE COPYRIGHT HOLDERS AND CONTRIBUTORS "AS IS" AND ANY EXPRESS OR
IMPLIED WARRANTIES, INCLUDING, BUT NOT LIMITED TO, THE IMPLIED WARRANTIES OF MERCHANTABILITY AND
FITNESS FOR A PARTICULAR PURPOSE ARE DISCLAIMED. IN NO EVENT SHALL THE COPYRIGHT HOLDER OR
CONTRIBUTORS BE LIABLE FOR ANY DIRECT, INDIRECT, INCIDENTAL, SPECIAL, EXEMPLARY, OR CONSEQUENTIAL
DAMAGES (INCLUDING, BUT NOT LIMITED TO, PROCUREMENT OF SUBSTITUTE GOODS OR SERVICES; LOSS OF USE,
DATA, OR PROFITS; OR BUSINESS INTERRUPTION) HOWEVER CAUSED AND ON ANY THEORY OF LIABILITY, WHETHER
IN CONTRACT, STRICT LIABILITY, OR TORT (INCLUDING NEGLIGENCE OR OTHERWISE) ARISING IN ANY WAY OUT OF
THE USE OF THIS SOFTWARE, EVEN IF ADVISED OF THE POSSIBILITY OF SUCH DAMAGE.
`,
};

// The packages of the bundle: every lock entry that is not needed only for development.
function bundledPackages(frontend) {
  const lock = JSON.parse(readFileSync(join(frontend, "package-lock.json"), "utf8"));
  const packages = [];
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    if (path === "" || entry.dev || entry.devOptional || entry.link) continue;
    const folder = join(frontend, path);
    const manifestPath = join(folder, "package.json");
    if (!existsSync(manifestPath)) {
      if (entry.optional) continue; // an optional package not installed on this platform is not bundled
      throw new Error(`${path} is in package-lock.json but not installed: run npm ci`);
    }
    const manifest = JSON.parse(readFileSync(manifestPath, "utf8"));
    const files = readdirSync(folder)
      .filter((name) => LICENCE_FILE.test(name))
      .sort();
    const texts = files.map((name) => ({ name, text: readFileSync(join(folder, name), "utf8") }));
    if (texts.length === 0) {
      // A package without a licence file: the standard text of the licence its manifest declares,
      // with its author as the holder; any other case stops the build.
      const standard = STANDARD_LICENCES[manifest.license];
      if (!standard || !manifest.author) throw new Error(`${manifest.name}: no licence file in ${folder}`);
      texts.push({ name: `${manifest.license} (по описанию пакета)`, text: standard(typeof manifest.author === "string" ? manifest.author : manifest.author.name) });
    }
    packages.push({
      name: manifest.name,
      version: manifest.version,
      licence: typeof manifest.license === "string" ? manifest.license : entry.license ?? "",
      homepage: repositoryAddress(manifest),
      texts,
    });
  }
  packages.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  return packages;
}

function repositoryAddress(manifest) {
  const repository = typeof manifest.repository === "string" ? manifest.repository : manifest.repository?.url;
  const address = manifest.homepage ?? repository ?? "";
  return address.replace(/^git\+/, "").replace(/\.git$/, "");
}

function dpkg(format, pkg) {
  return execFileSync("dpkg-query", ["-W", `-f=${format}`, pkg], { encoding: "utf8" }).trim();
}

// Debian packages, one entry per source package (a source's binary packages share one copyright file).
function debianPackages(list) {
  const bySource = new Map();
  for (const pkg of new Set(list)) {
    const copyright = `/usr/share/doc/${pkg}/copyright`;
    if (!existsSync(copyright)) throw new Error(`${pkg}: ${copyright} not found (is the package installed?)`);
    const source = dpkg("${source:Package}", pkg) || pkg;
    const known = bySource.get(source);
    if (known) {
      known.packages.push(pkg);
      continue;
    }
    bySource.set(source, {
      source,
      packages: [pkg],
      version: dpkg("${Version}", pkg),
      homepage: dpkg("${Homepage}", pkg),
      summary: dpkg("${binary:Summary}", pkg),
      text: readFileSync(copyright, "utf8"),
    });
  }
  return [...bySource.values()].sort((a, b) => (a.source < b.source ? -1 : 1));
}

// The RTKLIB the build compiles: the Debian source package the set-up fetched (its version recorded
// beside it) and the patches applied on top, in the order of their series.
function rtklibBuild(source, patches) {
  const control = readFileSync(join(source, "debian", "control"), "utf8");
  const field = (name) => control.match(new RegExp(`^${name}:\\s*(.+)$`, "m"))?.[1].trim() ?? "";
  return {
    source: field("Source"),
    version: readFileSync(join(source, ".version"), "utf8").trim(),
    homepage: field("Homepage"),
    patches: readFileSync(join(patches, "series"), "utf8")
      .split("\n")
      .map((line) => line.trim())
      .filter((line) => line !== "" && !line.startsWith("#")),
    text: readFileSync(join(source, "debian", "copyright"), "utf8"),
  };
}

// A fenced block that no run of back-ticks inside the text can close early.
function fenced(text) {
  const longest = Math.max(2, ...[...text.matchAll(/`+/g)].map((m) => m[0].length));
  const fence = "`".repeat(longest + 1);
  return `${fence}text\n${text.replace(/\s+$/, "")}\n${fence}\n`;
}

// The map assets' sources: every entry must carry its licence text.
function mapSources(path) {
  const sources = JSON.parse(readFileSync(path, "utf8"));
  for (const s of sources) {
    if (typeof s.name !== "string" || typeof s.text !== "string" || s.text.trim() === "") throw new Error(`${path}: a source without its licence text`);
  }
  return sources;
}

function render(version, npm, rtklib, debian, maps) {
  const parts = [];
  parts.push(`# Сторонние компоненты Kestrivon PPK ${version}\n`);
  parts.push(
    "Kestrivon PPK содержит и использует компоненты других авторов. Для каждого из них ниже указаны версия, " +
      "источник и полный текст лицензии или уведомления об авторских правах. Эти компоненты распространяются " +
      "на условиях своих лицензий.\n",
  );
  parts.push(
    "Спутниковые вычисления выполняет библиотека RTKLIB (© 2007–2020 T. Takasu); её лицензия (BSD с двумя " +
      "пунктами) приведена также в файле RTKLIB-LICENSE.txt.\n",
  );
  parts.push("## Интерфейс программы (пакеты npm)\n");
  for (const p of npm) {
    parts.push(`### ${p.name} ${p.version}\n`);
    if (p.licence) parts.push(`Лицензия: ${p.licence}  `);
    if (p.homepage) parts.push(`Источник: ${p.homepage}`);
    parts.push("");
    for (const file of p.texts) parts.push(`${file.name}:\n\n${fenced(file.text)}`);
  }
  parts.push("## Карта: шрифты, значки и данные обзорной карты\n");
  for (const m of maps) {
    parts.push(`### ${m.name} ${m.version}\n`);
    parts.push(`Использование: ${m.use}  `);
    if (m.licence) parts.push(`Лицензия: ${m.licence}  `);
    parts.push(`Источник: ${m.source}`);
    parts.push("");
    parts.push(fenced(m.text));
  }
  parts.push("## Движок PPK: RTKLIB\n");
  parts.push(`### ${rtklib.source} ${rtklib.version}\n`);
  parts.push(
    `Собран из исходного пакета Debian «${rtklib.source}» версии ${rtklib.version} ` +
      `с изменениями Kestrivon PPK: ${rtklib.patches.join(", ")}.  `,
  );
  if (rtklib.homepage) parts.push(`Источник: ${rtklib.homepage}`);
  parts.push("");
  parts.push(fenced(rtklib.text));
  parts.push("## Системные библиотеки (пакеты Debian)\n");
  for (const d of debian) {
    parts.push(`### ${d.source} ${d.version}\n`);
    parts.push(`${d.summary}  `);
    parts.push(`Пакеты: ${d.packages.join(", ")}  `);
    if (d.homepage) parts.push(`Источник: ${d.homepage}`);
    parts.push("");
    parts.push(fenced(d.text));
  }
  return parts.join("\n");
}

try {
  const o = options(process.argv.slice(2));
  const text = render(
    o.version,
    bundledPackages(o.frontend),
    rtklibBuild(o.rtklib, o["rtklib-patches"]),
    debianPackages([
      ...linkedPackages(o.binaries.split(";").filter(Boolean)).map((l) => l.package),
      ...o.debian.split(";").map((p) => p.trim()).filter(Boolean),
    ]),
    mapSources(o["map-sources"]),
  );
  mkdirSync(dirname(o.out), { recursive: true });
  writeFileSync(o.out, text);
} catch (error) {
  console.error(`third-party-notices: ${error.message}`);
  process.exit(1);
}
