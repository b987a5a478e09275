// Every Italian text that a page script shows must be a dictionary key. The
// check finds the texts by the form they are written in; write each shown
// Italian text as a string literal ("…" or '…', not a template) in one of:
//   t("…", …)  tr("…")  shown("…")  toast("…", …)
//   the property text: "…", title: "…", label: "…", placeholder: "…" or
//   "aria-label": "…" (h's properties, a toast action's label)
// A bare literal as a child of h, a literal in a ternary or a table of texts
// is not found: write it through one of the forms above (shown("…") in a
// ternary), or test the table's values against the dictionary yourself.
// Literals without letters (", ", "✓") and the name "Pellix" are not checked.
import test from "node:test";
import assert from "node:assert/strict";
import { read, dictionary, SCRIPTS } from "./load.mjs";

const STR = String.raw`"((?:[^"\\\n]|\\.)*)"|'((?:[^'\\\n]|\\.)*)'`;
const FORMS = [
  new RegExp(String.raw`(?<![\w.$])(?:t|tr|shown|toast)\(\s*(?:${STR})`, "g"),
  new RegExp(String.raw`(?<![\w.$-])(?:text|title|label|placeholder|"aria-label"|'aria-label')\s*:\s*(?:${STR})`, "g"),
];

function decode(double, single) {
  if (double !== undefined) return JSON.parse('"' + double.replace(/\\'/g, "'") + '"');
  return JSON.parse('"' + single.replace(/\\'/g, "'").replace(/(^|[^\\])"/g, '$1\\"') + '"');
}

// The shown literals of a script source, each with its line.
export function shownLiterals(source) {
  const found = [];
  for (const re of FORMS) {
    for (const m of source.matchAll(re)) {
      const text = decode(m[1], m[2]);
      if (!/\p{L}/u.test(text) || text === "Pellix") continue;
      found.push({ text, line: source.slice(0, m.index).split("\n").length });
    }
  }
  return found;
}

test("the scan finds every form and decodes escapes", () => {
  const source = [
    'toast("Uno.", "ok"); t( "Due {0}", n); x.t("no"); tr(\'Tre l\\\'altro\');',
    'h("p", { text: "Quattro", title: \'Cinque\', "aria-label": "Sei \\"sette\\"", label: "Otto" });',
    'h("input", { placeholder: "Nove" }); shown("Dieci"); subtitle: "no"; text: ", "; text: name;',
  ].join("\n");
  assert.deepEqual(shownLiterals(source).map((f) => f.text).sort(),
    ["Cinque", "Dieci", "Due {0}", "Nove", "Otto", "Quattro", "Sei \"sette\"", "Tre l'altro", "Uno."].sort());
});

test("every Italian text the page scripts show is a dictionary key", () => {
  const keys = new Set(Object.keys(dictionary("en")));
  const missing = [];
  let total = 0;
  for (const file of SCRIPTS) {
    for (const { text, line } of shownLiterals(read(file))) {
      total += 1;
      if (!keys.has(text)) missing.push(`${file}:${line} ${text}`);
    }
  }
  assert.deepEqual(missing, []);
  assert.ok(total > 50, "the scan found " + total + " texts");
});
