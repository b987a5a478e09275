import test from "node:test";
import assert from "node:assert/strict";
import { loadPage, json, read, dictionary, SCRIPTS } from "./load.mjs";

test("language choice: stored code, then the browser's list, else English", () => {
  const cases = [
    [{ stored: "fr", languages: ["de"] }, "fr", "fr"],
    [{ stored: "pt", languages: ["pt", "de-AT"] }, "de", "de"],
    [{ stored: "throws", languages: ["NL-be"] }, "nl", "nl"],
    [{ languages: ["pt", "ja"] }, "en", "en-GB"],
    [{ languages: ["it-IT"] }, "it", "it"],
  ];
  for (const [opts, lang, locale] of cases) {
    const p = loadPage(opts);
    assert.equal(p.lang, lang, JSON.stringify(opts));
    assert.equal(p.LOCALE, locale);
  }
});

test("patterns: first match wins, numbers with thousands dots follow the locale, captures nest", () => {
  const en = loadPage({ languages: ["en"] });
  const de = loadPage({ languages: ["de"] });
  const rows = [
    [en, "«1.000» non è un numero di gara: da 1 a 4 cifre, con al massimo una lettera.",
      "“1,000” is not a race number: 1 to 4 digits, with at most one letter."],
    [de, "«1.000» non è un numero di gara: da 1 a 4 cifre, con al massimo una lettera.",
      "„1.000“ ist keine Startnummer: 1 bis 4 Ziffern, höchstens ein Buchstabe."],
    [en, "riga 3: numero non valido «007»", "row 3: invalid number “007”"],
    [en, "riga 3: numero non valido «1.2»", "row 3: invalid number “1.2”"],
    // the program's message carries one of the web service
    [en, "Il modello online non è stato chiamato con successo. Nessun numero è stato assegnato. Richiesta non riuscita.",
      "The online model could not be called. No number was assigned. Request failed."],
    // an absent optional capture is empty, and the earlier row beats the catch-all
    [en, "Tesseract non ha letto l'immagine. Nessun numero è stato assegnato.",
      "Tesseract did not read the image. No number was assigned. "],
    [en, "Qualcosa è andato storto. Nessun numero è stato assegnato.", "Qualcosa è andato storto. No number was assigned."],
    [en, "Errore di lettura: Evento non trovato.", "Read error: Event not found."],
    [en, "Un testo qualunque", "Un testo qualunque"],
  ];
  for (const [p, it, want] of rows) assert.equal(p.translate(it), want, it);
  assert.equal(en.part(undefined), "");
  assert.equal(en.part("12.345.678"), "12,345,678");
  assert.equal(en.translate(42), 42);
});

test("Italian answers every text as it is", () => {
  const it = loadPage({ languages: ["it"] });
  assert.equal(it.TRANSLATION, null);
  for (const s of ["{0} piloti", "Errore di lettura: x", "«{0}»"]) assert.equal(it.translate(s), s);
  assert.equal(String(it.t("{0} di {1}", 2, 5)), "2 di 5");
});

test("placeholders and choice forms; arguments are never swapped", () => {
  const en = loadPage({ languages: ["en"] });
  assert.equal(String(en.t("{0} foto", 1)), "1 photo");
  assert.equal(String(en.t("{0} foto", 3)), "3 photos");
  assert.equal(String(en.t("Lettura {0} finita: {1} confermate, {2} da verificare, {3} senza numero", "A", 1, 2, 3)),
    "Reading A finished: 1 confirmed, 2 to verify, 3 with no number");
  en.athletesOn(true);
  assert.equal(String(en.t("È il pilota #{0}?", "rider")), "Is this athlete #rider?");
  // a finished text is not translated or swapped again
  const done = en.t("{0} piloti", 1);
  assert.equal(en.tr(done), done);
});

test("athlete swaps", () => {
  const rows = [
    ["en", "{0} piloti", 1, "1 athlete"], ["en", "{0} piloti", 3, "3 athletes"],
    ["de", "{0} piloti", 1, "1 Athlet"], ["de", "{0} piloti", 3, "3 Athleten"],
    ["de", "È il pilota #{0}?", 7, "Ist das Athlet #7?"],
    ["fr", "{0} piloti", 2, "2 athlètes"],
    ["it", "{0} piloti", 2, "2 atleti"],
    ["en", "Rider_ a rider", 0, "Rider_ an athlete"],
  ];
  for (const [lang, text, n, want] of rows) {
    const p = loadPage({ languages: [lang] });
    p.athletesOn(true);
    assert.equal(String(p.t(text, n)), want, lang + " " + text);
  }
  const off = loadPage({ languages: ["de"] });
  assert.equal(String(off.t("{0} piloti", 3)), "3 Fahrer");
});

test("dictionaries: same keys in the same order, Spanish lacks only the quotes, placeholders and tags kept", () => {
  const names = ["en", "de", "fr", "es", "nl"];
  const dicts = Object.fromEntries(names.map((n) => [n, dictionary(n)]));
  const keys = Object.keys(dicts.en);
  assert.ok(keys.includes("«{0}»"));
  for (const n of names) {
    const want = n === "es" ? keys.filter((k) => k !== "«{0}»") : keys;
    assert.deepEqual(Object.keys(dicts[n]), want, n);
    for (const [k, v] of Object.entries(dicts[n])) {
      const marks = (s) => [...new Set(s.match(/\{\d+|<\/?b>/g) || [])].sort();
      assert.deepEqual(marks(v), marks(k), `${n}: ${k}`);
    }
  }
  const patterns = json("patterns.json");
  for (const p of patterns) {
    new RegExp(p.it);
    const groups = new RegExp(p.it + "|").exec("").length - 1;
    for (const n of names) {
      const used = (p[n].match(/\$(\d)/g) || []).map((s) => Number(s.slice(1)));
      assert.ok(used.every((g) => g >= 1 && g <= groups), `${n}: ${p.it}`);
      assert.deepEqual([...new Set(used)].sort(), [...new Set((p.en.match(/\$(\d)/g) || []).map((s) => Number(s.slice(1))))].sort(), `${n}: ${p.it}`);
    }
  }
});

test("every Italian text of the page markup is a dictionary key", () => {
  const keys = new Set(Object.keys(dictionary("en")));
  const body = read("page.html").split("<body>")[1].split("<script>")[0];
  const texts = [...body.matchAll(/>([^<>]+)</g)].map((m) => m[1].trim()).filter((s) => s && s !== "Pellix" && !/^\d+$/.test(s));
  const attrs = [...body.matchAll(/(?:title|aria-label|placeholder|alt)="([^"]+)"/g)].map((m) => m[1]);
  for (const s of [...texts, ...attrs]) assert.ok(keys.has(s), s);
  assert.ok(texts.length > 10);
});

test("no markup parsing anywhere in the page scripts", () => {
  // The hotspot guide alone writes markup, from its own constants.
  for (const f of [...SCRIPTS.filter((f) => f !== "hotspot.js"), "page.html"]) {
    assert.doesNotMatch(read(f), /innerHTML|outerHTML|insertAdjacentHTML|document\.write|DOMParser/, f);
  }
});
