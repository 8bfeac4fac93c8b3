// The installed third-party notices have a section for every library the program and its engine link
// directly (the C library aside), read from the built binaries themselves.
//
// usage: node --test linked-libraries-notices.test.mjs   with KESTRIVON_NOTICES (the installed
//        THIRD-PARTY.md), KESTRIVON_PROGRAM and KESTRIVON_ENGINE (the built program and engine)
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";
import { linkedPackages } from "../linked-packages.mjs";

const notices = readFileSync(process.env.KESTRIVON_NOTICES, "utf8");
const binaries = [process.env.KESTRIVON_PROGRAM, process.env.KESTRIVON_ENGINE];

// The Debian packages each section names ("Пакеты: libssl3, …").
function packagesWithSections(text) {
  const named = new Set();
  for (const m of text.matchAll(/^Пакеты: (.+?)\s*$/gm)) for (const pkg of m[1].split(", ")) named.add(pkg);
  return named;
}

function withoutSections(text, linked) {
  const named = packagesWithSections(text);
  return linked.filter((l) => !named.has(l.package)).map((l) => `${l.package} (${l.libraries.join(", ")})`);
}

describe("third-party notices", () => {
  const linked = linkedPackages(binaries);

  it("name a section for every library the program and its engine link", () => {
    // What any build of this program links: the window, the web view, the downloads, the archives.
    for (const pkg of ["libgtk-3-0", "libwebkit2gtk-4.1-0", "libcurl4", "libarchive13", "libstdc++6"]) {
      assert.ok(linked.some((l) => l.package === pkg), `${pkg} is not among ${linked.map((l) => l.package)}`);
    }
    assert.ok(!linked.some((l) => l.package === "libc6"), "the C library is no component of ours");
    assert.deepEqual(withoutSections(notices, linked), []);
  });

  it("would miss a library whose section is gone", () => {
    // The section runs to the next heading or to the end of the file.
    const archive = notices.match(/^### libarchive [^\n]*\n[\s\S]*?(?=^#{2,3} |(?![\s\S]))/m);
    assert.ok(archive, "no libarchive section");
    assert.deepEqual(withoutSections(notices.replace(archive[0], ""), linked), ["libarchive13 (libarchive.so.13)"]);
  });
});
