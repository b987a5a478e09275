import test from "node:test";
import assert from "node:assert/strict";
import { panelPage, plain } from "./stub.mjs";
import { dictionary } from "./load.mjs";

test("export numbers: commas and white space split, one leading # dropped, empties left out", () => {
  const { p } = panelPage({ expose: ", exportNumbers" });
  const rows = [
    ["#46 93,", ["46", "93"]],
    ["", []],
    [" , ,\t", []],
    ["46,,93\n#5", ["46", "93", "5"]],
    ["##7 # 8", ["#7", "8"]],
    ["A12, b7", ["A12", "b7"]],
  ];
  for (const [typed, want] of rows) assert.deepEqual(plain(p.exportNumbers(typed)), want, JSON.stringify(typed));
});

test("the export kinds and the settings form show dictionary texts", () => {
  const keys = new Set(Object.keys(dictionary("en")));
  const { p } = panelPage({ expose: ", EXPORT_KINDS, SETTINGS_SECTIONS" });
  const texts = [
    ...p.EXPORT_KINDS.map(([, label]) => label),
    ...p.SETTINGS_SECTIONS.flatMap(([title, fields]) => [title, ...fields.flatMap((f) => [f.label, f.placeholder])]),
  ].filter((s) => s && s !== "Rider_");
  assert.deepEqual(texts.filter((s) => !keys.has(s)), []);
  assert.deepEqual(plain(p.EXPORT_KINDS.map(([kind]) => kind)), ["both", "jpeg", "raw", "looks"]);
});
