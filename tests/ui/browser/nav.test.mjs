// Navigation, the step pills, back targets and job following in Chromium
// against the real server; the job record is a double where a test needs a
// given report.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {startHost, launchBrowser, openPage, fake, shots, toasts, shownViews, goTo, eventually} from "../kit.mjs";

let host;
let browser;
const ev = {};

before(async () => {
  host = await startHost({events: [
    {name: "Vuoto"},
    {name: "Tutto letto", photos: {CONFIRMED: 3, UNKNOWN: 1}, numbers: 2},
    {name: "Misto", photos: {CONFIRMED: 3, REVIEW_REQUIRED: 1, UNANALYZED: 2, HIDDEN: 1}, numbers: 2},
    {name: "Nascoste", photos: {HIDDEN: 2}},
    {name: "Corsa", discipline: "running", photos: {CONFIRMED: 2}, numbers: 2},
  ]});
  for (const e of host.events) ev[e.name] = e.id;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
});

const open = (event, options = {}) => openPage(browser, host, {...options, storage: {event: ev[event], ...(options.storage || {})}});

function pills(page) {
  return page.evaluate(() => [...document.querySelectorAll(".step-pill")].map((b) => [
    b.dataset.step,
    ["now", "done", "todo"].find((s) => b.classList.contains(s)),
    b.disabled ? "off" : "on",
    b.querySelector(".step-mark").textContent,
    (b.querySelector(".step-note") || {textContent: ""}).textContent,
  ]));
}

test("step pills: states, reachability and notes", async () => {
  const cases = [
    ["Vuoto", "import", [["import", "now", "on", "1", ""], ["numbers", "todo", "off", "2", ""],
      ["photos", "todo", "off", "3", ""], ["gallery", "todo", "off", "4", ""]]],
    ["Vuoto", "cleanup", [["import", "todo", "on", "1", ""], ["numbers", "todo", "off", "2", ""],
      ["photos", "todo", "off", "3", ""], ["gallery", "todo", "off", "4", ""]]],
    ["Tutto letto", "cleanup", [["import", "done", "on", "✓", "4 foto"], ["numbers", "done", "on", "✓", ""],
      ["photos", "done", "on", "✓", ""], ["gallery", "todo", "on", "4", "2 piloti"]]],
    ["Misto", "numbers", [["import", "done", "on", "✓", "6 foto"], ["numbers", "now", "on", "2", "2 da leggere"],
      ["photos", "todo", "off", "3", "1 da controllare"], ["gallery", "todo", "on", "4", "2 piloti"]]],
    // hidden photos count as imported, yet there is nothing to show in a gallery
    ["Nascoste", "cleanup", [["import", "done", "on", "✓", ""], ["numbers", "todo", "on", "2", ""],
      ["photos", "todo", "off", "3", ""], ["gallery", "todo", "off", "4", ""]]],
    ["Corsa", "gallery", [["import", "done", "on", "✓", "2 foto"], ["numbers", "done", "on", "✓", ""],
      ["photos", "done", "on", "✓", ""], ["gallery", "now", "on", "4", "2 atleti"]]],
  ];
  for (const [event, view, want] of cases) {
    const p = await open(event);
    await goTo(p.page, view);
    assert.deepEqual(await shownViews(p.page), [view]);
    assert.deepEqual(await pills(p.page), want, event + " on " + view);
    assert.equal(await p.page.locator("#event-name").textContent(), event);
    await p.check();
    await p.close();
  }
  const p = await open("Corsa", {languages: ["de"]});
  await goTo(p.page, "gallery");
  assert.deepEqual((await pills(p.page)).map((x) => x[4]), ["2 Fotos", "", "", "2 Athleten"]);
  assert.equal(await p.page.locator('.step-pill[data-step="numbers"] .step-label').textContent(), "Nummern lesen");
  await shots(p.page, "steps-de");
  await p.close();
});

test("back targets: a tile, the settings page, the menu and the logo", async () => {
  const p = await open("Misto");
  const {page} = p;
  await goTo(page, "numbers");
  await page.click('[data-view="numbers"] summary');
  await page.click('[data-view="numbers"] [data-status="CONFIRMED"]');
  assert.deepEqual(await shownViews(page), ["photos"]);
  assert.equal(await page.locator("#back-row").isVisible(), true);
  assert.equal(await page.locator("#back").textContent(), "← Torna a Leggi i numeri");
  await shots(page, "back-row-it");
  await page.click("#back");
  assert.deepEqual(await shownViews(page), ["numbers"]);
  assert.equal(await page.locator("#back-row").isHidden(), true);

  const settings = page.locator('#topbar [data-go="settings"]');
  await settings.click();
  assert.deepEqual(await shownViews(page), ["settings"]);
  assert.equal(await settings.getAttribute("aria-current"), "page");
  assert.equal(await page.locator("#steps-row").isHidden(), true);
  assert.equal(await page.locator("#top-event").isHidden(), true);
  await page.click("#top-back");
  assert.deepEqual(await shownViews(page), ["numbers"]);
  assert.equal(await settings.getAttribute("aria-current"), "false");
  assert.equal(await page.locator("#top-back").isHidden(), true);

  await page.click("#more-btn");
  assert.equal(await page.locator("#more-menu").isVisible(), true);
  assert.equal(await page.locator("#more-btn").getAttribute("aria-expanded"), "true");
  await page.click("#event-name");
  assert.equal(await page.locator("#more-menu").isHidden(), true);
  assert.equal(await page.locator("#more-btn").getAttribute("aria-expanded"), "false");

  await page.click("#top-logo");
  assert.deepEqual(await shownViews(page), ["home"]);
  assert.equal(await page.locator("#steps-row").isHidden(), true);
  await p.check();
  await p.close();
});

// A job record double: running while `state.running`, then the given end.
function jobDouble(page, end) {
  const control = {running: true, polls: 0};
  return fake(page, "/api/job", () => {
    control.polls += 1;
    return control.running ? {running: true, kind: "analyze", done: 3, total: 10} : end;
  }).then(() => control);
}

test("a view opened from the gallery counts as the gallery; a back target to the same view is dropped", async () => {
  const report = {running: false, kind: "analyze", report: {reader: "cloud", counts: {CONFIRMED: 1, REVIEW_REQUIRED: 1}}};
  let control;
  const p = await open("Misto", {before: async (page) => {
    control = await jobDouble(page, report);
    control.running = false;
    await fake(page, "/api/analyze", {running: true, kind: "analyze"});
  }});
  const {page} = p;
  await goTo(page, "numbers");
  control.running = true;
  await page.click('[data-act="read"]');
  // the bar shows at once, its texts with the first answer of the job record
  await page.locator("#job-count", {hasText: /./}).waitFor();
  assert.equal(await page.locator("#job-label").textContent(), "Lettura dei numeri in corso…");
  assert.equal(await page.locator("#job-count").textContent(), "3 di 10 foto");
  await goTo(page, "gallery");
  control.running = false;
  await page.locator("#toasts .toast").waitFor();
  assert.equal(await page.locator("#jobbar").isHidden(), true);
  await page.click("#toasts .toast button:not(.toast-close)");
  assert.deepEqual(await shownViews(page), ["photos"]);
  assert.equal((await pills(page)).find((x) => x[1] === "now")[0], "gallery");
  assert.equal(await page.locator("#back").textContent(), "← Torna a Galleria");

  // the same report on the photos view: no way back to itself
  control.running = true;
  await goTo(page, "numbers");
  await page.click('[data-act="read"]');
  await page.locator("#jobbar").waitFor();
  await goTo(page, "all");
  control.running = false;
  await page.locator("#toasts .toast").waitFor();
  await page.click("#toasts .toast button:not(.toast-close)");
  assert.deepEqual(await shownViews(page), ["photos"]);
  assert.equal(await page.locator("#back-row").isHidden(), true);
  assert.equal((await pills(page)).find((x) => x[1] === "now")[0], "photos");
  await p.check();
  await p.close();
});

test("the job bar: photo counts, sizes of a model download, an indeterminate bar", async () => {
  const cases = [
    [["it"], {kind: "analyze", done: 3, total: 10}, "Lettura dei numeri in corso…", "3 di 10 foto", false],
    [["de"], {kind: "analyze", done: 1, total: 1}, "Lesen der Nummern läuft…", "1 von 1 Foto", false],
    [["it"], {kind: "model", done: 776231584, total: 1552463168}, "Download del lettore per leggere senza Internet in corso…",
      "0,8 GB di 1,6 GB, una volta sola", false],
    [["en"], {kind: "model", done: 0, total: 1552463168}, "Download of the reader for reading without Internet in progress…",
      "0 GB of 1.6 GB, only once", false],
    [["it"], {kind: "faces", done: 0, total: 0}, "Ricerca delle persone in corso…", "", true],
    [["it"], {kind: "strange", done: 0, total: 0}, "Lavoro in corso…", "", true],
  ];
  for (const [languages, job, label, count, indeterminate] of cases) {
    const p = await open("Misto", {languages, before: (page) => fake(page, "/api/job", {running: true, ...job})});
    const {page} = p;
    await page.locator("#job-label", {hasText: /./}).waitFor();
    assert.equal(await page.locator("#job-label").textContent(), label);
    assert.equal(await page.locator("#job-count").textContent(), count);
    assert.equal(await page.locator("#job-meter").evaluate((m) => m.classList.contains("indeterminate")), indeterminate);
    if (!indeterminate) {
      const share = await page.locator("#job-meter > div").evaluate((d) => d.style.width);
      assert.equal(share, (job.done / job.total) * 100 + "%");
    }
    if (job.kind === "model" && languages[0] === "it") {
      await goTo(page, "numbers");
      await shots(page, "jobbar-model-it");
    }
    await p.close();
  }
});

test("job reports: texts, kinds and follow-up actions", async () => {
  const analyze = (report) => ({kind: "analyze", report});
  const cases = [
    [{kind: "import", report: {assets_created: 0, skipped_paths: 3, read_errors: ["x"], thumbnail_errors: [], files_seen: 5}},
      [["info", "0 foto nuove importate, 3 già presenti, alcuni file non letti.", null]]],
    [{kind: "import", report: {assets_created: 0, skipped_paths: 2, read_errors: [], thumbnail_errors: [], files_seen: 2}},
      [["info", "0 foto nuove importate, 2 già presenti.", null]]],
    [{kind: "import", report: {assets_created: 0, skipped_paths: 0, files_seen: 0}},
      [["info", "Nessuna foto in questa cartella.", null]]],
    [analyze({reader: "cloud", counts: {CONFIRMED: 5, REVIEW_REQUIRED: 2, UNKNOWN: 1}, errors: 1, online: 8}),
      [["ok", "Lettura online finita: 5 confermate, 2 da verificare, 1 senza numero, 1 non lette.", "Rivedi"]]],
    [analyze({reader: "mixed", counts: {CONFIRMED: 2, UNKNOWN: 1}, online: 3, stopped: {kind: "offline"}}),
      [["info", "Lettura in parte online, in parte senza Internet finita: 2 confermate, 0 da verificare, 1 senza numero. " +
        "La connessione si è interrotta: le altre foto sono state lette su questo computer.", "Guida hotspot"]]],
    // offline before any online answer: no sentence about the others
    [analyze({reader: "vision", counts: {CONFIRMED: 1}, online: 0, stopped: {kind: "offline"}}),
      [["info", "Lettura senza Internet finita: 1 confermate, 0 da verificare, 0 senza numero.", "Guida hotspot"]]],
    [analyze({reader: "basic", counts: {UNKNOWN: 4}, stopped: {kind: "error", message: "Il servizio online ha rifiutato la richiesta."}}),
      [["info", "Lettura di base, senza Internet finita: 0 confermate, 0 da verificare, 4 senza numero. " +
        "La lettura online non ha funzionato: le foto sono state lette su questo computer. Il servizio online ha rifiutato la richiesta.",
        "Assistenza"]]],
    [analyze({reader: "vision", counts: {REVIEW_REQUIRED: 1}, stopped: {kind: "error", message: "Richiesta non riuscita."}}),
      [["info", "Lettura senza Internet finita: 0 confermate, 1 da verificare, 0 senza numero. " +
        "La lettura online non ha funzionato: le foto sono state lette su questo computer. Richiesta non riuscita.", "Rivedi"]]],
    [analyze({stopped: {kind: "limit"}}),
      [["info", "Quota online esaurita: le altre foto sono state lette su questo computer.", null],
        ["ok", "Lettura senza Internet finita: 0 confermate, 0 da verificare, 0 senza numero.", null]]],
    [{kind: "model", report: {ready: true}},
      [["ok", "Lettore dei numeri pronto. Ora misuro quanto è veloce su questo computer.", null]]],
    [{kind: "check", report: {slow: true, seconds_per_photo: 12.34}},
      [["info", "Senza Internet questo computer legge piano: circa 12,3 s a foto. Con la connessione le foto si leggono online.",
        "Leggi i numeri"]]],
    [{kind: "check", report: {slow: false, seconds_per_photo: 2}},
      [["ok", "Questo computer legge anche senza Internet: circa 2 s a foto.", "Leggi i numeri"]]],
    [{kind: "faces", report: {people_photos: 1}}, [["ok", "1 foto con persone trovata.", null]]],
    [{kind: "faces", report: {people_photos: 4}}, [["ok", "4 foto con persone trovate.", null]]],
    [{kind: "faces", report: {people_photos: 0}}, []],
    [{kind: "quality", report: {measured: 7, errors: 0}}, [["ok", "Controllo finito su 7 foto.", null]]],
    [{kind: "cloud", report: {done: 1, failed: 0}}, [["ok", "Rilettura online: 1 foto riletta.", null]]],
    [{kind: "cloud", report: {done: 3, failed: 2}},
      [["error", "Rilettura online: 3 foto rilette, 2 non riuscite (le riprova la prossima volta).", null]]],
    [{kind: "export", report: {copied: 4, destination: "/media/foto", already: 0, errors: []}},
      [["ok", "4 file esportati in /media/foto.", null]]],
    [{kind: "export", report: {copied: 4, destination: "/media/foto", already: 1, errors: ["Il file è vuoto.", "b"]}},
      [["error", "4 file esportati in /media/foto, 1 già presenti, 2 non riusciti: Il file è vuoto..", null]]],
    [{kind: "xmp", report: {written: 2, skipped: 1, errors: []}},
      [["ok", "2 file .xmp scritti, 1 lasciati com'erano (creati da un altro programma).", null]]],
    [{kind: "xmp", report: {written: 0, skipped: 0, errors: ["/a.jpg: x"]}},
      [["error", "0 file .xmp scritti, 1 non riusciti: /a.jpg: x.", null]]],
    [{kind: "import", error: "Il lavoro si è interrotto."}, [["error", "Il lavoro si è interrotto.", null]]],
    [{kind: "analyze", error: "Il lavoro si è interrotto."}, [["error", "Die Arbeit wurde unterbrochen.", null]], ["de"]],
    [analyze({reader: "cloud", counts: {CONFIRMED: 5, REVIEW_REQUIRED: 2, UNKNOWN: 1}}),
      [["ok", "Lesen beendet (online): 5 bestätigt, 2 zu überprüfen, 1 ohne Nummer.", "Prüfen"]], ["de"]],
    [{kind: "check", report: {slow: true, seconds_per_photo: 12.34}},
      [["info", "Without Internet this computer reads slowly: about 12.3 s per photo. With the connection the photos are read online.",
        "Read the numbers"]], ["en"]],
    [{kind: "export", report: {copied: 1, destination: "/x", already: 0, errors: ["Il file è vuoto."]}},
      [["error", "1 Datei nach /x exportiert, 1 fehlgeschlagen: Die Datei ist leer..", null]], ["de"]],
  ];
  for (const [end, want, languages = ["it"]] of cases) {
    const p = await open("Misto", {languages, before: async (page) => {
      await fake(page, "/api/job", (r, n) => (n === 1 ? {running: true, kind: end.kind} : n === 2 ? {running: false, ...end} : {running: false}));
      await fake(page, "/api/model/check", {running: true, kind: "check"});
    }});
    const {page} = p;
    await page.waitForFunction(() => document.querySelector("#jobbar").hidden && document.querySelector("#toasts").children.length > 0,
      null, {timeout: want.length ? 5000 : 1500}).catch(() => {});
    const label = JSON.stringify(end) + " " + languages;
    assert.deepEqual((await toasts(page)).map((x) => [x.kind, x.text, x.action]), want, label);
    if (end.kind === "analyze" && end.report && languages[0] === "de") await shots(page, "report-analyze-de");
    const checks = end.report && end.report.stopped && end.report.stopped.kind === "offline" ? 2 : 1;
    await eventually(() => p.requests.filter((r) => r.path === "/api/online").length >= checks);
    assert.equal(p.requests.filter((r) => r.path === "/api/online").length, checks, label);
    if (end.kind === "model") {
      await eventually(() => p.requests.some((r) => r.method === "POST" && r.path === "/api/model/check"));
      assert.ok(p.requests.some((r) => r.method === "POST" && r.path === "/api/model/check"), label);
    }
    await p.check();
    await p.close();
  }
});

test("report actions open their views; a failing poll ends the following", async () => {
  const reviewEnd = {running: false, kind: "analyze", report: {counts: {REVIEW_REQUIRED: 2}}};
  const checkEnd = {running: false, kind: "check", report: {slow: false, seconds_per_photo: 1}};
  for (const [end, view, filter] of [[reviewEnd, "photos", "REVIEW_REQUIRED"], [checkEnd, "numbers", null]]) {
    const p = await open("Misto", {before: (page) => fake(page, "/api/job", (r, n) => (n === 1 ? {running: true, kind: end.kind} : end))});
    await p.page.locator("#toasts .toast").waitFor();
    await p.page.click("#toasts .toast button:not(.toast-close)");
    assert.deepEqual(await shownViews(p.page), [view]);
    assert.equal(await p.page.locator("#toasts .toast").count(), 0);
    if (filter) assert.equal(await p.page.locator("#back").textContent(), "← Torna a Eventi");
    await p.close();
  }
  const p = await open("Misto", {before: (page) => fake(page, "/api/job", (r, n) => (n === 1 ? {running: true, kind: "import"}
    : {status: 500, body: "{}"}))});
  await p.page.locator("#toasts .toast").waitFor();
  assert.deepEqual(await toasts(p.page), [{kind: "error", text: "Richiesta non riuscita.", action: null}]);
  assert.equal(await p.page.locator("#jobbar").isHidden(), true);
  await p.close();
});

test("while a job runs the photo list is reloaded at most every 2.5 s", async () => {
  const p = await open("Misto", {before: (page) => fake(page, "/api/job", {running: true, kind: "analyze", done: 1, total: 9})});
  const lists = () => p.requests.filter((r) => r.path === "/api/assets").length;
  await p.page.locator("#jobbar").waitFor();
  const first = lists();
  await p.page.waitForTimeout(1500);
  assert.equal(lists(), first, "no reload in the first 1.5 s");
  await p.page.waitForTimeout(3000);
  assert.equal(lists(), first + 1, "one reload by 4.5 s");
  await p.close();
});

test("the rider-list card moves between the import view and the gallery", async () => {
  const p = await open("Misto");
  const {page} = p;
  const place = () => page.locator("#rider-card").evaluate((card) => [card.closest("[data-view]").dataset.view,
    (card.previousElementSibling || {}).id, (card.nextElementSibling || {}).id, card.offsetParent !== null]);
  await goTo(page, "import");
  const [view, before, , visible] = await place();
  assert.deepEqual([view, before, visible], ["import", "discipline-card", true]);
  await goTo(page, "gallery");
  const [view2, , after, visible2] = await place();
  assert.deepEqual([view2, after, visible2], ["gallery", "gallery-tabs", true]);
  await goTo(page, "import");
  assert.deepEqual((await place()).slice(0, 2), ["import", "discipline-card"]);
  await p.check();
  await p.close();
});
