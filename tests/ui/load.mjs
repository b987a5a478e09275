// Loads the page's scripts into a fresh context with a minimal window.
import fs from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { fileURLToPath } from "node:url";

const ui = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "..", "src", "ui");
export const read = (name) => fs.readFileSync(path.join(ui, name), "utf8");
export const json = (name) => JSON.parse(read(name));
// The dictionary areas in the order the page joins them (page.html's DICT_AREAS).
export const DICT_AREAS = [...read("page.html").matchAll(/\{\{dict\/([a-z]+)\.json\}\}/g)].map((m) => m[1]);
// One language's dictionary, joined from the areas.
export const dictionary = (code) => Object.assign({}, ...DICT_AREAS.map((a) => json("dict/" + a + ".json")[code]));
// The script files the page joins, in order.
export const SCRIPTS = [...read("page.html").matchAll(/\{\{([a-z]+\.js)\}\}/g)].map((m) => m[1]);

// stored: the pellix.lang value (a throwing getter when "throws"); languages: the browser's list.
export function loadPage({ stored = null, languages = ["it"], files = ["translate.js"], extra = {}, expose = "" } = {}) {
  const localStorage = {
    getItem(key) {
      if (stored === "throws") throw new Error("storage off");
      return key === "pellix.lang" ? stored : null;
    },
    setItem() {},
  };
  const context = vm.createContext({ console, URLSearchParams, ...extra });
  context.window = Object.assign(context, { localStorage, ...(extra.window || {}) });
  context.navigator = { languages, language: languages[0] };
  const head = `const DICT_AREAS = [${DICT_AREAS.map((a) => read("dict/" + a + ".json")).join(",\n")}];\n` +
    ["EN", "DE", "FR", "ES", "NL"].map((n) => `const ${n} = Object.assign({}, ...DICT_AREAS.map((a) => a.${n.toLowerCase()}));`).join("\n") +
    `\nconst PATTERNS = ${read("patterns.json")};\n`;
  const source = '"use strict";\n' + head + files.map(read).join("\n") +
    `\n;({ translate, part, tr, t, lang, LOCALE, TRANSLATION, Finished, athletesOn: (v) => { athletes = v; }${expose} })`;
  return vm.runInContext(source, context);
}
