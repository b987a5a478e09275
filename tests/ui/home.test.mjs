import test from "node:test";
import assert from "node:assert/strict";
import { loadPage, dictionary } from "./load.mjs";

// Objects of the page's realm, compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

const home = (languages = ["it"]) => loadPage({
  languages,
  files: ["translate.js", "frame.js", "home.js"],
  extra: { pellixLog: () => {}, document: { querySelector: () => null, querySelectorAll: () => [] } },
  expose: ", tileState, TILE_KIND, NEW_EVENT, homeLayout, suggestedName, window",
});

test("tile state and chip kind follow photos, unread and review counts in that order", () => {
  const p = home();
  const rows = [
    [{ photos: 0, unread_photos: 0, review_photos: 0 }, "Vuoto", ""],
    [{ photos: 0, unread_photos: 3, review_photos: 2 }, "Vuoto", ""],
    [{ photos: 5, unread_photos: 1, review_photos: 4 }, "Da leggere", "warn"],
    [{ photos: 5, unread_photos: 0, review_photos: 4 }, "Da controllare", "warn"],
    [{ photos: 5, unread_photos: 0, review_photos: 0 }, "Pronto", "ok"],
    [{ photos: 2 }, "Pronto", "ok"],
  ];
  for (const [event, label, kind] of rows) {
    assert.equal(p.tileState(event), label, JSON.stringify(event));
    assert.equal(p.TILE_KIND[label], kind);
  }
  assert.equal(p.NEW_EVENT, "__new__");
});

test("home layout: the tiles fill every cell of the grid for 0 to 9 events", () => {
  const p = home();
  const want = {
    0: [1, 1, 1], 1: [2, 1, 1], 2: [2, 2, 1], 3: [4, 2, 2], 4: [4, 2, 1],
    5: [4, 3, 4], 6: [4, 3, 3], 7: [4, 3, 2], 8: [4, 3, 1], 9: [4, 4, 4],
  };
  for (let n = 0; n <= 9; n++) {
    const l = plain(p.homeLayout(n));
    assert.deepEqual([l.columns, l.rows, l.lastColumns], want[n], `${n} events`);
    assert.equal(l.large, n <= 2, `${n} events`);
    const cells = l.newColumns * l.newRows + (n ? n - 1 + l.lastColumns : 0);
    assert.equal(cells, l.columns * l.rows, `${n} events fill the grid`);
  }
  assert.deepEqual([p.homeLayout(2).newRows, p.homeLayout(3).newColumns, p.homeLayout(3).newRows], [2, 2, 2]);
});

test("suggested names for drive, Linux and odd paths", () => {
  const p = home();
  const rows = [
    ["D:\\Gara\\IMG_0001.CR3", "Gara"],
    ["D:\\Foto\\Sabato", "Sabato"],
    ["D:\\Foto\\Sabato\\", "Sabato"],
    ["D:\\", "D:"],
    ["/home/anna/Gara Monza/IMG_0001.JPG", "Gara Monza"],
    ["/media/anna/SD/DCIM/", "DCIM"],
    ["/home/anna/Foto/Domenica", "Domenica"],
    ["/home/anna/scatto.jpeg", "anna"],
    // a folder name that looks like a file name counts as one
    ["/home/anna/Gara.2024.05", "anna"],
    ["IMG_0001.CR3", "IMG_0001.CR3"],
    ["/", ""],
    ["", ""],
  ];
  for (const [path, name] of rows) assert.equal(p.suggestedName([path, "/other/ignored"]), name, path);
  assert.equal(p.suggestedName([]), "");
});

test("the drop callbacks are the page's window functions", () => {
  const p = home();
  for (const name of ["pellixSetFolder", "pellixDragging", "pellixDragOver", "pellixDropped"]) {
    assert.equal(typeof p.window[name], "function", name);
  }
});

test("the tile states are dictionary keys", () => {
  const keys = new Set(Object.keys(dictionary("en")));
  for (const label of Object.keys(home().TILE_KIND)) assert.ok(keys.has(label), label);
});
