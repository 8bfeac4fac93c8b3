// The Debian packages of the shared libraries that built programs link directly (their ELF NEEDED
// entries), the C library aside. The notices take their list of system libraries from here, so it
// follows whatever the build links; a library that belongs to no package stops the caller, since its
// licence text cannot be found.
import { execFileSync } from "node:child_process";
import { realpathSync } from "node:fs";

// glibc's packages (libc6: libc, libm, the loader) are the system itself, not a component we ship.
const C_LIBRARY_SOURCE = "glibc";

function run(program, args) {
  return execFileSync(program, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}

// The libraries the binary names itself, in the order it names them.
export function neededLibraries(binary) {
  const dynamic = run("readelf", ["--dynamic", "--wide", binary]);
  return [...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
}

// Where the binary's own loader finds each library (ldd only traces: the program does not run).
function loaderPaths(binary) {
  const paths = new Map();
  for (const m of run("ldd", [binary]).matchAll(/^\s*(\S+) => (\/\S+) \(0x[0-9a-f]+\)$/gm)) paths.set(m[1], m[2]);
  return paths;
}

// The packages that installed the files, by path, in one look-up. Debian's merged /usr makes /lib and
// /usr/lib one folder, and the package database records whichever of the two the package ships, so
// each file is asked for under every spelling; a spelling it does not record is no failure.
function owningPackages(paths) {
  const spellings = new Map(); // spelling -> the path asked for
  for (const path of paths) {
    for (const p of [path, realpathSync(path)]) {
      spellings.set(p, path);
      spellings.set(p.startsWith("/usr/") ? p.slice(4) : `/usr${p}`, path);
    }
  }
  let answer;
  try {
    answer = run("dpkg-query", ["--search", ...spellings.keys()]);
  } catch (failure) {
    answer = failure.stdout ?? ""; // some spellings not recorded: the others are answered all the same
  }
  const owners = new Map();
  // "libssl3:amd64: /usr/lib/x86_64-linux-gnu/libcrypto.so.3"; diversion lines name no package.
  for (const line of answer.split("\n")) {
    const at = line.indexOf(": ");
    if (at < 0 || line.startsWith("diversion ")) continue;
    const path = spellings.get(line.slice(at + 2).trim());
    if (path) owners.set(path, line.slice(0, at).split(":")[0]);
  }
  return owners;
}

function sourcePackages(packages) {
  const sources = new Map();
  if (packages.length === 0) return sources;
  const answer = run("dpkg-query", ["--show", "--showformat=${Package}\t${source:Package}\n", ...packages]);
  for (const line of answer.split("\n").filter(Boolean)) {
    const [pkg, source] = line.split("\t");
    sources.set(pkg, source || pkg);
  }
  return sources;
}

// [{ package, libraries }] for every library the binaries link directly, sorted by package; throws
// for a library the loader cannot find or no package installed.
export function linkedPackages(binaries) {
  const links = []; // { binary, library, path }
  for (const binary of binaries) {
    const paths = loaderPaths(binary);
    for (const library of neededLibraries(binary)) {
      const path = paths.get(library);
      if (!path) throw new Error(`${binary} links ${library}, which the loader does not find`);
      links.push({ binary, library, path });
    }
  }
  const owners = owningPackages(links.map((l) => l.path));
  const sources = sourcePackages([...new Set(owners.values())]);
  const byPackage = new Map();
  for (const { binary, library, path } of links) {
    const pkg = owners.get(path);
    if (!pkg) throw new Error(`${binary} links ${library} (${path}), which no Debian package installed: its licence is unknown`);
    if (sources.get(pkg) === C_LIBRARY_SOURCE) continue;
    const libraries = byPackage.get(pkg) ?? new Set();
    libraries.add(library);
    byPackage.set(pkg, libraries);
  }
  return [...byPackage.entries()]
    .map(([pkg, libraries]) => ({ package: pkg, libraries: [...libraries].sort() }))
    .sort((a, b) => (a.package < b.package ? -1 : 1));
}
