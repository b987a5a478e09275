import test from "node:test";
import assert from "node:assert/strict";
import { loadPage } from "./load.mjs";

const EXPOSE = ", state, coverOf, numberOfKey, eventShare, decodeRiderList, entryResultLines";

function page(languages = ["en"]) {
  const extra = {
    pellixLog: () => {},
    TextDecoder,
    document: { querySelector: () => null },
  };
  return loadPage({ languages, files: ["translate.js", "frame.js", "gallery.js"], extra, expose: EXPOSE });
}

// Node decodes "windows-1252" as Latin-1 (0x80 stays U+0080); the browser test checks "€".
test("rider lists: strict UTF-8 first (its mark dropped), else Windows-1252", () => {
  const p = page();
  const cp1252 = (s) => Uint8Array.from(Buffer.from(s, "latin1"));
  const rows = [
    ["UTF-8 accents", new TextEncoder().encode("numero;nome\n7;Niccolò Müller\n"), "numero;nome\n7;Niccolò Müller\n"],
    ["UTF-8 with BOM", Uint8Array.from([0xef, 0xbb, 0xbf, ...new TextEncoder().encode("numero;nome\n1;Zoë\n")]),
      "numero;nome\n1;Zoë\n"],
    ["Windows-1252 accents", cp1252("numero;nome;squadra\n12;José Peñalver;Caffè\n"),
      "numero;nome;squadra\n12;José Peñalver;Caffè\n"],
    // one stray byte after valid UTF-8 turns the whole file to Windows-1252
    ["mixed", Uint8Array.from([...new TextEncoder().encode("è;"), 0xe8]), "Ã¨;è"],
  ];
  for (const [name, bytes, want] of rows) assert.equal(p.decodeRiderList(bytes), want, name);
});

test("rider-list result: counts, the first five problems translated, then the rest's count", () => {
  const problems = Array.from({ length: 8 }, (_, i) => `riga ${i + 2}: numero non valido «x${i}»`);
  const en = page(["en"]);
  const lines = en.entryResultLines({ added: 3, updated: 1, skipped: 8, problems });
  assert.equal(String(lines.summary), "List imported: 3 added, 1 updated, 8 skipped.");
  assert.deepEqual(lines.problems.map(String), [2, 3, 4, 5, 6].map((r, i) => `row ${r}: invalid number “x${i}”`));
  assert.equal(String(lines.more), "…and 3 more problems.");
  assert.equal(String(en.entryResultLines({ problems: problems.slice(0, 6) }).more), "…and 1 more problem.");
  const five = en.entryResultLines({ added: 0, problems: problems.slice(0, 5) });
  assert.equal(five.more, null);
  assert.equal(five.problems.length, 5);
  const it = page(["it"]).entryResultLines({ added: 2, updated: 0, skipped: 0 });
  assert.equal(String(it.summary), "Elenco importato: 2 aggiunti, 0 aggiornati, 0 saltati.");
  assert.equal(it.problems.length, 0);
});

test("covers, number keys and shares of the open event", () => {
  const p = page();
  p.state.assets = [{ id: "a", thumb: "/thumbs/a" }, { id: "b", thumb: "/thumbs/b" }];
  p.state.groups = [{ display_number: "07", grouping_key: "7", cover: "b" }, { display_number: "12", grouping_key: "12", cover: "gone" },
    { display_number: "3", grouping_key: "3", cover: null }];
  assert.equal(p.coverOf(p.state.groups[0]).thumb, "/thumbs/b");
  assert.equal(p.coverOf(p.state.groups[1]), null);
  assert.equal(p.coverOf(p.state.groups[2]), null);
  // a new photo list is looked up afresh
  p.state.assets = [{ id: "gone", thumb: "/thumbs/gone" }];
  assert.equal(p.coverOf(p.state.groups[1]).thumb, "/thumbs/gone");
  assert.equal(p.coverOf(p.state.groups[0]), null);

  assert.equal(p.numberOfKey("7"), "07");
  assert.equal(p.numberOfKey("99"), "99");

  p.state.eventId = "ev1";
  p.state.shares = { phones: { url: "http://127.0.0.2:5/g/x/", event_id: "ev2" }, screen: { url: "http://127.0.0.1:6/g/y/", event_id: "ev1" } };
  assert.equal(p.eventShare("phones"), null);
  assert.equal(p.eventShare("screen").url, "http://127.0.0.1:6/g/y/");
  p.state.eventId = null;
  assert.equal(p.eventShare("screen"), null);
  p.state.shares = undefined;
  p.state.eventId = "ev1";
  assert.equal(p.eventShare("phones"), null);
});
