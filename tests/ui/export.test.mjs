import test from "node:test";
import assert from "node:assert/strict";
import { panelPage, plain } from "./stub.mjs";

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
