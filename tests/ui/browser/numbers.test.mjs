// The numbers view in Chromium against the real server: reader and
// connectivity states (doubles of /api/model and /api/online), the job
// starts, and one real import read by the real reading job.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {startHost, launchBrowser, openPage, fake, shots, toasts, goTo, eventually} from "../kit.mjs";

let host;
let browser;
const ev = {};
const READY = {ready: true, engine: true, bytes: 0};

before(async () => {
  host = await startHost({folder: 3, events: [
    {name: "Gara", photos: {CONFIRMED: 2, REVIEW_REQUIRED: 1, UNKNOWN: 2, UNANALYZED: 2, HIDDEN: 1}, cloud_pending: 1},
    {name: "Letta", photos: {CONFIRMED: 2, UNKNOWN: 3}, cloud_pending: 3},
    {name: "Una", photos: {CONFIRMED: 1, UNANALYZED: 1}},
    {name: "Nascosta", photos: {HIDDEN: 1}},
    {name: "Nuova"},
  ]});
  for (const e of host.events) ev[e.name] = e.id;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
});

// The numbers view of an event with the given reader state and connectivity
// (an object answer, or a status for a failed check).
async function numbers(event, {model = READY, online = true, job = null, languages = ["it"], before: more} = {}) {
  const p = await openPage(browser, host, {languages, storage: {event: ev[event]}, before: async (page) => {
    await fake(page, "/api/model", model);
    await fake(page, "/api/online", typeof online === "number" ? {status: online, body: "{}"} : {online});
    if (job) await fake(page, "/api/job", job);
    if (more) await more(page);
  }});
  await goTo(p.page, "numbers");
  await p.page.waitForFunction(() => !!document.querySelector('[data-view="numbers"] [data-act="read"]'));
  // the view's own connectivity check has answered
  await eventually(() => p.requests.filter((r) => r.path === "/api/online").length >= 2);
  await p.page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
  return p;
}

function view(page) {
  return page.evaluate(() => {
    const root = document.querySelector('[data-view="numbers"]');
    const q = (s) => root.querySelector(s);
    const button = (act) => {
      const b = q(`[data-act="${act}"]`);
      if (b.hidden) return null;
      return [b.textContent, b.disabled ? "off" : "on", ...["primary", "big"].filter((c) => b.classList.contains(c))].join(" | ");
    };
    return {
      dot: q(".reader-card .dot").className,
      title: q(".reader-head strong").textContent,
      text: q(".reader-card p.muted").textContent,
      speed: q(".speed").hidden ? null : q(".speed").textContent,
      download: button("download"),
      check: button("check"),
      read: button("read"),
      next: button("next"),
      all: button("all"),
      cloud: button("cloud"),
      cloudInfo: q(".cloud-card .hint").textContent,
      doubt: q(".doubt-card").hidden ? null : q(".doubt-card p").textContent,
      offline: !q(".offline-card").hidden,
      tiles: [...root.querySelectorAll(".tile")].map((t) => t.dataset.status + " " + t.querySelector(".tile-count").textContent),
    };
  });
}

const READY_TEXT = "Con Internet le foto si leggono online. Senza connessione le legge questo computer, con meno precisione.";

test("reader, connectivity and photo states", async () => {
  const base = {
    dot: "dot ok", title: "Lettore senza Internet pronto", text: READY_TEXT, speed: null, download: null,
    check: "Prova velocità | on", read: "Leggi le 2 foto nuove | on | primary | big", next: null, all: "Rileggi tutte | on",
    cloud: "Rileggi online 1 foto | on", cloudInfo: "",
    doubt: "1 foto letta su questo computer è rimasta in dubbio. Online Pellix ne riconosce molte di più.",
    offline: false, tiles: ["CONFIRMED 2", "REVIEW_REQUIRED 1", "UNKNOWN 2", "UNANALYZED 2"],
  };
  const running = {running: true, kind: "quality", done: 0, total: 0};
  const cases = [
    ["Gara", {model: {...READY, check: {seconds_per_photo: 3.24, slow: false, devices: ["Radeon 780M", "Intel UHD"]}}},
      {speed: "Questo computer (Radeon 780M, Intel UHD) legge anche senza Internet: circa 3,2 s a foto."}],
    ["Gara", {model: {...READY, check: {seconds_per_photo: 41, slow: true, devices: []}}},
      {speed: "Su questo computer (senza scheda grafica utilizzabile) senza Internet la lettura è lenta: circa 41 s a foto. " +
        "Usa la connessione quando puoi."}],
    ["Gara", {model: {ready: true, engine: false, bytes: 0}},
      {dot: "dot warn", title: "Lettore senza Internet incompleto", check: null,
        text: "Il modello c'è ma il motore che lo esegue manca: reinstalla Pellix."}],
    ["Gara", {model: {ready: false, engine: true, bytes: 1552463168}},
      {dot: "dot warn", title: "Lettura online", check: null, download: "Scarica il lettore | on | primary | big",
        read: "Leggi le 2 foto nuove | on | big",
        text: "Con Internet le foto si leggono online. Per leggere anche senza connessione, scarica il lettore una volta (1,6 GB)."}],
    ["Gara", {online: false}, {offline: true, doubt: null}],
    // a failed check is unknown: neither card
    ["Gara", {online: 500}, {offline: false, doubt: null}],
    ["Una", {}, {read: "Leggi la foto nuova | on | primary | big", cloud: "Rileggi online | off",
      cloudInfo: "Nessuna foto in attesa di verifica.", doubt: null, tiles: ["CONFIRMED 1", "REVIEW_REQUIRED 0", "UNKNOWN 0", "UNANALYZED 1"]}],
    ["Letta", {}, {read: null, next: "Avanti: controlla → | on | primary | big", cloud: "Rileggi online 3 foto | on",
      doubt: "3 foto lette su questo computer sono rimaste in dubbio. Online Pellix ne riconosce molte di più.",
      tiles: ["CONFIRMED 2", "REVIEW_REQUIRED 0", "UNKNOWN 3", "UNANALYZED 0"]}],
    ["Letta", {job: running}, {read: null, next: null, check: null, doubt: null, all: "Rileggi tutte | off",
      tiles: ["CONFIRMED 2", "REVIEW_REQUIRED 0", "UNKNOWN 3", "UNANALYZED 0"], cloud: "Rileggi online 3 foto | on"}],
    ["Gara", {job: running}, {read: "Leggi le 2 foto nuove | off | primary | big", check: null, doubt: null, all: "Rileggi tutte | off"}],
    ["Nascosta", {}, {read: "Tutte le foto sono lette | off | primary | big", all: "Rileggi tutte | off", cloud: "Rileggi online | off",
      cloudInfo: "Nessuna foto in attesa di verifica.", doubt: null, tiles: ["CONFIRMED 0", "REVIEW_REQUIRED 0", "UNKNOWN 0", "UNANALYZED 0"]}],
  ];
  for (const [event, options, change] of cases) {
    const p = await numbers(event, options);
    if (options.job) await p.page.locator("#jobbar").waitFor();
    assert.deepEqual(await view(p.page), {...base, ...change}, event + " " + JSON.stringify(options));
    await p.check();
    await p.close();
  }
});

test("screenshots of the numbers view, Italian and German", async () => {
  const slow = {...READY, check: {seconds_per_photo: 6.5, slow: true, devices: ["Intel UHD Graphics 620"]}};
  for (const languages of [["it"], ["de"]]) {
    for (const [name, options] of [["ready", {model: slow}], ["nomodel", {model: {ready: false, engine: true, bytes: 1552463168}, online: false}]]) {
      const p = await numbers("Gara", {...options, languages});
      await p.page.click('[data-view="numbers"] summary');
      await shots(p.page, `numbers-${name}-${languages[0]}`);
      await p.check();
      await p.close();
    }
  }
});

// The JSON bodies posted to a path.
const posted = (p, path) => p.requests.filter((r) => r.method === "POST" && r.path === path).map((r) => JSON.parse(r.body));

test("job starts: read, re-read all after arming, online re-read, download, speed test", async () => {
  const started = {running: true, kind: "analyze"};
  const jobs = async (page) => {
    for (const path of ["/api/analyze", "/api/cloud", "/api/model/download", "/api/model/check"]) await fake(page, path, started);
  };
  const p = await numbers("Gara", {job: {running: false}, before: jobs});
  const {page} = p;
  await page.click('[data-act="read"]');
  await page.click('[data-view="numbers"] summary');
  const all = page.locator('[data-act="all"]');
  await all.click();
  assert.equal(await all.textContent(), "Conferma: rileggi tutte");
  assert.equal(await all.evaluate((b) => b.classList.contains("armed")), true);
  await all.click();
  assert.equal(await all.textContent(), "Rileggi tutte");
  await page.click('[data-act="doubt"]');
  await page.click('[data-act="cloud"]');
  await page.click('[data-act="check"]');
  await eventually(() => posted(p, "/api/model/check").length > 0);
  assert.deepEqual(posted(p, "/api/analyze"), [{event_id: ev.Gara, only_new: true}, {event_id: ev.Gara, only_new: false}]);
  assert.deepEqual(posted(p, "/api/cloud"), [{event_id: ev.Gara}, {event_id: ev.Gara}]);
  assert.deepEqual(posted(p, "/api/model/check"), [{}]);
  // each start is followed: one job poll after the start-up's per start
  assert.ok(p.requests.filter((r) => r.path === "/api/job").length >= 5);
  await p.check();
  await p.close();

  const q = await numbers("Gara", {model: {ready: false, engine: true, bytes: 10}, job: {running: false}, before: jobs});
  await q.page.click('[data-act="download"]');
  await eventually(() => posted(q, "/api/model/download").length > 0);
  assert.deepEqual(posted(q, "/api/model/download"), [{}]);
  await q.close();
});

test("a refused start shows the server's message and leaves the view as it was", async () => {
  const busy = {status: 400, body: {error: "Una lettura dei numeri è già in corso. Aspetta che finisca."}};
  for (const [languages, text] of [[["it"], "Una lettura dei numeri è già in corso. Aspetta che finisca."],
    [["de"], "Es läuft schon ein Lesen der Nummern. Warte, bis es fertig ist."]]) {
    const p = await numbers("Gara", {languages, before: (page) => fake(page, "/api/analyze", busy)});
    const before = await view(p.page);
    await p.page.click('[data-act="read"]');
    await p.page.locator("#toasts .toast").waitFor();
    assert.deepEqual(await toasts(p.page), [{kind: "error", text, action: null}]);
    assert.deepEqual(await view(p.page), before);
    assert.equal(await p.page.locator("#jobbar").isHidden(), true);
    await p.close();
  }
});

test("connectivity: checked on showing the view, on the browser's events and by trying again", async () => {
  let answer = false;
  const p = await numbers("Gara", {before: (page) => fake(page, "/api/online", () => ({online: answer}))});
  const {page} = p;
  const checks = () => p.requests.filter((r) => r.path === "/api/online").length;
  // start-up and the view
  await eventually(() => checks() >= 2);
  assert.equal(checks(), 2);
  await page.locator(".offline-card").waitFor();
  await page.click('[data-act="retry"]');
  await page.locator("#toasts .toast").waitFor();
  assert.deepEqual(await toasts(page), [{kind: "error", action: null,
    text: "Ancora nessuna connessione. Controlla che il computer sia sulla rete del telefono."}]);
  answer = true;
  await page.click('[data-act="retry"]');
  await page.waitForFunction(() => document.querySelectorAll("#toasts .toast").length === 2);
  assert.deepEqual((await toasts(page))[1], {kind: "ok", action: null, text: "Collegato a Internet: i numeri si leggeranno online."});
  assert.equal((await view(page)).offline, false);
  answer = false;
  const n = checks();
  await page.evaluate(() => window.dispatchEvent(new Event("offline")));
  await page.locator(".offline-card").waitFor();
  assert.equal(checks(), n + 1);

  // with the hotspot guide open the message goes into its status line, and a connection closes it
  await page.click('[data-act="hotspot"]');
  const guide = page.locator("#hotspot-dialog");
  await guide.waitFor();
  const toastsBefore = (await toasts(page)).length;
  const retry = () => page.locator('[data-act="retry"]').evaluate((b) => b.click());
  await retry();
  await page.locator("#hotspot-dialog .guide-status", {hasText: "Ancora nessuna connessione."}).waitFor();
  assert.equal((await toasts(page)).length, toastsBefore);
  answer = true;
  await retry();
  await guide.waitFor({state: "hidden"});
  assert.equal((await toasts(page)).at(-1).text, "Collegato a Internet: i numeri si leggeranno online.");
  await p.check();
  await p.close();
});

test("a real import, then the real reading job followed to its report", async () => {
  const p = await openPage(browser, host, {storage: {event: ev.Nuova}});
  const {page} = p;
  const report = await page.evaluate(async ({event, folder, token}) => {
    const call = (path, body) => fetch(path, {method: body ? "POST" : "GET", body: body && JSON.stringify(body),
      headers: {"X-Pellix-Token": token, "content-type": "application/json"}}).then((r) => r.json());
    await call("/api/import", {event_id: event, path: folder});
    for (;;) {
      const job = await call("/api/job");
      if (!job.running) return job;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }, {event: ev.Nuova, folder: host.folder, token: host.token});
  assert.equal(report.kind, "import");
  assert.equal(report.report.assets_created, 3);
  await page.reload();
  await goTo(page, "numbers");
  assert.deepEqual((await view(page)).tiles, ["CONFIRMED 0", "REVIEW_REQUIRED 0", "UNKNOWN 0", "UNANALYZED 3"]);
  await page.click('[data-act="read"]');
  await page.locator("#toasts .toast p", {hasText: /^Lettura /}).waitFor({timeout: 120000});
  const shown = await toasts(page);
  const read = shown.find((x) => x.text.startsWith("Lettura "));
  assert.ok(read, JSON.stringify(shown));
  const [confirmed, review, unknown] = read.text.match(/(\d+) confermate, (\d+) da verificare, (\d+) senza numero/).slice(1).map(Number);
  const after = await view(page);
  assert.deepEqual(after.tiles, [`CONFIRMED ${confirmed}`, `REVIEW_REQUIRED ${review}`, `UNKNOWN ${unknown}`, "UNANALYZED 0"]);
  assert.ok(after.next, "the next step is offered");
  await p.check();
  await p.close();
});
