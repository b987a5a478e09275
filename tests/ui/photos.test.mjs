import test from "node:test";
import assert from "node:assert/strict";
import { loadPage, dictionary } from "./load.mjs";

const plain = (v) => JSON.parse(JSON.stringify(v));
const EXPOSE = ", state, filteredAssets, canDrag, presetName, nameOf, riderGroup, riderName, riderExtra, plateText," +
  " allEnhanced, parseNumbers, STATUS, ENHANCE, STATUS_TABS, SORTS, SCENES, BULK_ACTIONS";

function photos(languages = ["it"]) {
  const extra = { document: { querySelector: () => null }, pellixLog: () => {} };
  return loadPage({ languages, files: ["translate.js", "frame.js", "grid.js", "photos.js"], extra, expose: EXPOSE });
}

const row = (id, fields = {}) => Object.assign({ id, filename: id + ".jpg", display_name: null, status: "CONFIRMED",
  numbers: [], review_numbers: [], hidden: false, look: null, scene: null, people: [], quality: null }, fields);

const ASSETS = [
  row("a", { numbers: ["7"], scene: "race", quality: { sharpness: 3 }, people: ["p1"] }),
  row("b", { numbers: ["07"], filename: "IMG_10.jpg", quality: { sharpness: 9 } }),
  row("c", { numbers: ["007"], filename: "IMG_9.jpg", scene: "pack" }),
  row("d", { status: "REVIEW_REQUIRED", review_numbers: ["46", "70"], filename: "img_2.jpg", people: ["p1", "p2"] }),
  row("e", { status: "UNKNOWN", hidden: true, numbers: ["46"], scene: "people" }),
  row("f", { status: "ERROR", numbers: ["A7"], display_name: "Zeta" }),
  row("g", { status: "UNANALYZED", filename: "", quality: { sharpness: 5 } }),
];

test("filteredAssets: tabs, scene, person and number search", () => {
  const p = photos();
  p.state.assets = ASSETS;
  const cases = [
    // filter, search, scene, person -> ids
    [{ filter: "ALL" }, "abcdfg"],
    [{ filter: "HIDDEN" }, "e"],
    [{ filter: "UNKNOWN" }, ""], // the only unknown photo is hidden
    [{ filter: "REVIEW_REQUIRED" }, "d"],
    [{ filter: "ALL", search: "#007" }, "abc"],
    [{ filter: "ALL", search: "  7 " }, "abc"],
    [{ filter: "ALL", search: "46" }, "d"], // a candidate counts, the hidden confirmed 46 does not
    [{ filter: "HIDDEN", search: "#46" }, "e"],
    [{ filter: "ALL", search: "a7" }, "f"],
    [{ filter: "ALL", search: "##7" }, ""], // one "#" only
    [{ filter: "ALL", search: "#" }, "abcdfg"],
    [{ filter: "ALL", scene: "race" }, "abdfg"], // no scene counts as race
    [{ filter: "ALL", scene: "pack" }, "c"],
    [{ filter: "ALL", person: "p1" }, "ad"],
    [{ filter: "ALL", person: "p2", search: "70" }, "d"],
    [{ filter: "CONFIRMED", search: "7", scene: "race" }, "ab"],
  ];
  for (const [view, want] of cases) {
    Object.assign(p.state, { filter: "ALL", search: "", scene: "", person: "", sort: "manual" }, view);
    assert.equal(p.filteredAssets().map((a) => a.id).join(""), want, JSON.stringify(view));
  }
});

test("filteredAssets: the three orders", () => {
  const p = photos();
  p.state.assets = ASSETS;
  Object.assign(p.state, { filter: "ALL", search: "", scene: "", person: "" });
  const order = (sort) => { p.state.sort = sort; return p.filteredAssets().map((a) => a.id).join(""); };
  assert.equal(order("manual"), "abcdfg");
  // names with Italian collation and digit runs compared as numbers: a.jpg, Foto, img_2, IMG_9, IMG_10, Zeta
  assert.equal(order("name"), "agdcbf");
  // sharpest first, missing sharpness as 0, ties in list order
  assert.equal(order("sharp"), "bgacdf");
  // a fresh list is sorted again
  p.state.assets = ASSETS.slice().reverse();
  assert.equal(order("sharp"), "bgafdc");
});

test("canDrag only in the plain full list", () => {
  const p = photos();
  const base = { sort: "manual", filter: "ALL", search: "", scene: "", person: "", selecting: false };
  const cases = [
    [{}, true], [{ sort: "name" }, false], [{ sort: "sharp" }, false], [{ filter: "HIDDEN" }, false],
    [{ filter: "CONFIRMED" }, false], [{ search: "7" }, false], [{ scene: "race" }, false],
    [{ person: "p1" }, false], [{ selecting: true }, false],
  ];
  for (const [change, want] of cases) {
    Object.assign(p.state, base, change);
    assert.equal(p.canDrag(), want, JSON.stringify(change));
  }
});

test("numbers as typed, names, rider details and look names", () => {
  const p = photos();
  assert.deepEqual(plain(p.parseNumbers("46, #93 12")), ["46", "93", "12"]);
  assert.deepEqual(plain(p.parseNumbers(" ,  # ,\n")), []);
  assert.deepEqual(plain(p.parseNumbers("##5")), ["#5"]);
  assert.equal(p.nameOf({ display_name: "Curva", filename: "a.jpg" }), "Curva");
  assert.equal(p.nameOf({ display_name: "", filename: "a.jpg" }), "a.jpg");
  assert.equal(p.nameOf({ display_name: null, filename: "" }), "Foto");
  p.state.groups = [
    { display_number: "7", name: "Rossi", team: "Yamaha", class: "MotoGP" },
    { display_number: "07", name: null, team: null, class: "Rookie" },
    { display_number: "9", name: "", team: "", class: "" },
  ];
  assert.equal(p.plateText("7"), "#7 Rossi");
  assert.equal(p.plateText("07"), "#07");
  assert.equal(p.plateText("99"), "#99");
  assert.equal(p.riderName("9"), "");
  assert.equal(p.riderExtra(p.riderGroup("7")), "Yamaha · MotoGP");
  assert.equal(p.riderExtra(p.riderGroup("07")), "Rookie");
  assert.equal(p.riderExtra(p.riderGroup("9")), "");
  assert.equal(p.riderExtra(undefined), "");
  p.state.presets = [{ id: "warm", name: "Caldo" }];
  assert.equal(p.presetName(p.ENHANCE), "Migliorata");
  assert.equal(p.presetName("warm"), "Caldo");
  assert.equal(p.presetName("sport"), "sport");
});

test("allEnhanced: some visible photo has a look", () => {
  const p = photos();
  const cases = [
    [[], false],
    [[row("a"), row("b")], false],
    [[row("a", { look: "auto" }), row("b"), row("c")], true],
    [[row("a", { look: "auto", hidden: true }), row("b")], false],
    [[row("a", { look: "auto", hidden: true })], false],
  ];
  for (const [assets, want] of cases) {
    p.state.assets = assets;
    assert.equal(p.allEnhanced(), want, JSON.stringify(assets));
  }
});

test("the view's tables of texts are dictionary keys", () => {
  const p = photos();
  const keys = new Set(Object.keys(dictionary("de")));
  const texts = [...Object.values(p.STATUS), ...p.STATUS_TABS.map((r) => r[1]), ...p.SORTS.map((r) => r[1]),
    ...p.SCENES.map((r) => r[1]), ...p.BULK_ACTIONS.flatMap((r) => [r[0], r[3]])];
  assert.equal(texts.length, 5 + 7 + 3 + 3 + 8);
  for (const text of texts) assert.ok(keys.has(text), text);
});

test("loadAssets keeps the newest answer for the open event, whatever order they arrive in", async () => {
  const pending = [];
  const extra = {
    document: { querySelector: () => null }, pellixLog: () => {}, loadReviewCount: () => {},
    // each call waits until the test answers it with a list of ids
    fetch: (path) => new Promise((resolve) => pending.push({ path, answer: (ids) => resolve({
      status: 200, text: async () => JSON.stringify({ assets: ids.map((id) => ({ id })) }) }) })),
  };
  const p = loadPage({ files: ["translate.js", "frame.js"], extra, expose: ", state, loadAssets" });
  const ids = () => p.state.assets.map((a) => a.id).join(",");
  p.state.eventId = "A";
  const older = p.loadAssets();
  const newer = p.loadAssets();
  pending[1].answer(["new"]);
  await newer;
  pending[0].answer(["old"]);
  await older;
  assert.equal(ids(), "new");
  // an answer for the event that was open when it was asked is dropped once another is open
  const late = p.loadAssets();
  p.state.eventId = "B";
  const current = p.loadAssets();
  pending[2].answer(["a1"]);
  await late;
  assert.equal(ids(), "new");
  pending[3].answer(["b1"]);
  await current;
  assert.equal(ids(), "b1");
  assert.deepEqual(pending.map((c) => c.path), ["/api/assets?event=A", "/api/assets?event=A", "/api/assets?event=A",
    "/api/assets?event=B"]);
});
