// The events home and the import view in Chromium against the real server:
// tile layouts, drops at tile centres, the name, where and read-now dialogs,
// events created, renamed, removed and opened, and real imports of small JPEGs.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {startHost, launchBrowser, openPage, fake, shots} from "../kit.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  if (browser) await browser.close();
});

const NAMES = ["Trofeo Monza", "Gara sociale", "Enduro del Lago", "Corsa campestre di primavera", "Kart Lonato",
  "Rally delle Valli", "Motocross Mantova", "Maratona", "Pista"];

// Nine events with covers, unread, review and rider counts to show every chip.
const NINE = NAMES.map((name, i) => ({
  name,
  created_at: `2026-0${1 + (i % 9)}-1${i}T10:00:00Z`,
  photos: [{}, {CONFIRMED: 3}, {UNANALYZED: 2, CONFIRMED: 1}, {REVIEW_REQUIRED: 2}, {CONFIRMED: 1}, {}, {UNKNOWN: 1}, {}, {}][i],
  riders: i === 2 ? [{number: "7"}, {number: "8"}] : [],
}));

// The tiles and the grid they sit in, as rectangles and grid spans.
function tileGeometry(page) {
  return page.evaluate(() => {
    const box = document.querySelector("#home-tiles");
    const style = getComputedStyle(box);
    const rect = (el) => { const r = el.getBoundingClientRect(); return {x: r.x, y: r.y, w: r.width, h: r.height}; };
    const tiles = [...box.querySelectorAll("[data-drop-event]")].map((el) => ({
      mark: el.dataset.dropEvent, rect: rect(el), column: getComputedStyle(el).gridColumnStart, row: getComputedStyle(el).gridRowStart,
    }));
    return {
      grid: rect(box), main: rect(document.querySelector("#main")),
      columns: style.gridTemplateColumns.split(" ").map(Number.parseFloat),
      rows: style.gridTemplateRows.split(" ").map(Number.parseFloat),
      gap: Number.parseFloat(style.rowGap), large: box.classList.contains("large"), tiles,
    };
  });
}

// The home view again (the logo), after its events have been reloaded: with a
// count, once that many event tiles show.
async function goHome(page, count) {
  await page.click("#top-logo");
  await page.waitForFunction(() => !document.querySelector('[data-view="home"]').hidden);
  if (count === undefined) await page.waitForLoadState("networkidle");
  else await page.waitForFunction((n) => document.querySelectorAll("#home-tiles .event-tile").length === n, count);
}

// The job bar hides once a followed job has ended.
const jobFollowed = (page) => page.waitForFunction(() => document.getElementById("jobbar").hidden);

test("home tiles fill the grid for 0 to 9 events", async (t) => {
  const host = await startHost({events: NINE});
  t.after(() => host.stop());
  let shown = 0;
  for (const lang of ["it", "de"]) {
    const p = await openPage(browser, host, {
      languages: [lang],
      before: async (page) => {
        // the real answer, cut to the first `shown` events
        await page.route((u) => u.pathname === "/api/events", async (route) => {
          const answer = await (await route.fetch()).json();
          await route.fulfill({json: {events: answer.events.slice(0, shown)}});
        });
      },
    });
    const {page} = p;
    const want = {0: [1, 1], 1: [2, 1], 2: [2, 2], 3: [4, 2], 4: [4, 2], 5: [4, 3], 6: [4, 3], 7: [4, 3], 8: [4, 3], 9: [4, 4]};
    for (let n = 0; n <= 9; n++) {
      shown = n;
      await goHome(page, n);
      const g = await tileGeometry(page);
      assert.equal(g.tiles.length, n + 1, `${n} events`);
      assert.deepEqual([g.columns.length, g.rows.length], want[n], `${n} events: columns and rows`);
      assert.equal(g.tiles[0].mark, "__new__");
      assert.equal(g.large, n <= 2, `${n} events: large text`);
      if ([0, 1, 5, 9].includes(n)) await shots(page, `home-${n}-${lang}`);
      if (n === 0) {
        const lone = g.tiles[0].rect;
        assert.ok(lone.w <= 52 * 14 + 1 && lone.w > 600, `the lone new tile is ${lone.w}px wide`);
        assert.ok(lone.h >= 16 * 14 - 1 && lone.h <= 30 * 14 + 1, `the lone new tile is ${lone.h}px high`);
        assert.ok(Math.abs((lone.x - g.grid.x) - (g.grid.x + g.grid.w - lone.x - lone.w)) < 2, "centred");
        continue;
      }
      // every cell of the grid lies under exactly one tile
      const lefts = g.columns.map((_, i) => g.grid.x + g.columns.slice(0, i).reduce((a, b) => a + b + g.gap, 0));
      const tops = g.rows.map((_, i) => g.grid.y + g.rows.slice(0, i).reduce((a, b) => a + b + g.gap, 0));
      for (let r = 0; r < g.rows.length; r++) {
        for (let c = 0; c < g.columns.length; c++) {
          const x = lefts[c] + g.columns[c] / 2, y = tops[r] + g.rows[r] / 2;
          const under = g.tiles.filter((t) => x >= t.rect.x && x <= t.rect.x + t.rect.w && y >= t.rect.y && y <= t.rect.y + t.rect.h);
          assert.equal(under.length, 1, `${n} events: cell ${r},${c}`);
        }
      }
      if (n >= 3) {
        assert.deepEqual([g.tiles[0].column, g.tiles[0].row], ["span 2", "span 2"], `${n} events: the new tile`);
        assert.ok(g.rows.every((h) => h >= 11 * 14 - 1), `${n} events: rows of at least 11rem`);
      }
      if (n === 2) assert.equal(g.tiles[0].row, "span 2");
      // rows share the height of the main area while they fit in it
      if (g.rows.length * 11 * 14 + (g.rows.length - 1) * g.gap < g.main.y + g.main.h - g.grid.y - 32) {
        assert.ok(Math.abs(g.grid.y + g.grid.h - (g.main.y + g.main.h)) < 40, `${n} events: the tiles reach the bottom`);
      }
    }
    // five events: the last one spans the four columns of the third row
    shown = 5;
    await goHome(page, 5);
    const five = await tileGeometry(page);
    assert.equal(five.tiles[5].column, "span 4");
    assert.ok(Math.abs(five.tiles[5].rect.w - five.grid.w) < 1);
    await p.check();
    await p.close();
  }
});

test("tiles show the state, counts, date and athlete wording", async (t) => {
  // the riders of a tile are its distinct confirmed numbers
  const host = await startHost({events: [
    {name: "Motocross", discipline: "motocross", created_at: "2026-03-08T09:00:00Z", photos: {CONFIRMED: 2, UNANALYZED: 1}},
    {name: "Maratona", discipline: "running", created_at: "2026-04-12T09:00:00Z", photos: {CONFIRMED: 1, REVIEW_REQUIRED: 1}},
    {name: "Vuota", created_at: "2026-05-01T09:00:00Z"},
    {name: "Finita", created_at: "2026-05-02T09:00:00Z", photos: {UNKNOWN: 1}},
  ]});
  t.after(() => host.stop());
  const chips = (page) => page.$$eval(".event-tile", (tiles) => tiles.map((tile) => [
    tile.querySelector(".tile-name").textContent,
    [...tile.querySelectorAll(".chip")].map((c) => c.textContent + (c.classList.contains("ok") ? "/ok" : c.classList.contains("warn") ? "/warn" : "")),
    tile.querySelector(".tile-date").textContent]));
  const [moto, running] = host.events;
  const rows = [
    ["it", moto.id, [
      ["Motocross", ["Da leggere/warn", "3 foto", "2 piloti"], "Creato il 8 marzo 2026"],
      ["Maratona", ["Da controllare/warn", "2 foto", "1 piloti"], "Creato il 12 aprile 2026"],
      ["Vuota", ["Vuoto", "0 foto"], "Creato il 1 maggio 2026"],
      ["Finita", ["Pronto/ok", "1 foto"], "Creato il 2 maggio 2026"]]],
    ["it", running.id, [
      ["Motocross", ["Da leggere/warn", "3 foto", "2 atleti"], "Creato il 8 marzo 2026"],
      ["Maratona", ["Da controllare/warn", "2 foto", "1 atleti"], "Creato il 12 aprile 2026"]]],
    ["en", moto.id, [
      ["Motocross", ["To read/warn", "3 photos", "2 riders"], "Created on 8 March 2026"],
      ["Maratona", ["To check/warn", "2 photos", "1 rider"], "Created on 12 April 2026"]]],
    ["en", running.id, [
      ["Motocross", ["To read/warn", "3 photos", "2 athletes"], "Created on 8 March 2026"],
      ["Maratona", ["To check/warn", "2 photos", "1 athlete"], "Created on 12 April 2026"]]],
    ["de", running.id, [
      ["Motocross", ["Zu lesen/warn", "3 Fotos", "2 Athleten"], "Erstellt am 8. März 2026"],
      ["Maratona", ["Zu prüfen/warn", "2 Fotos", "1 Athlet"], "Erstellt am 12. April 2026"]]],
  ];
  for (const [lang, open, want] of rows) {
    // the open event (stored) decides the wording of every tile
    const p = await openPage(browser, host, {languages: [lang], storage: {event: open}});
    const got = Object.fromEntries((await chips(p.page)).map((row) => [row[0], row]));
    assert.deepEqual(want.map((row) => got[row[0]]), want, `${lang}, open ${open === moto.id ? "motocross" : "running"}`);
    await p.check();
    await p.close();
  }
});

// Waits until the condition holds (a request seen by a route double).
async function until(condition, ms = 5000) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error("timed out: " + condition);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// The centre of each tile, by its drop mark.
const centres = (page) => page.$$eval("[data-drop-event]", (tiles) => tiles.map((t) => {
  const r = t.getBoundingClientRect();
  return {mark: t.dataset.dropEvent, x: r.x + r.width / 2, y: r.y + r.height / 2};
}));

test("drops on home: at each tile's centre, on the new tile, beside the tiles; dragging marks", async (t) => {
  const host = await startHost({events: [{name: "Uno"}, {name: "Due"}, {name: "Tre", photos: {CONFIRMED: 1}}]});
  t.after(() => host.stop());
  const imports = [];
  const p = await openPage(browser, host, {
    before: async (page) => {
      await fake(page, "/api/import", (request) => {
        imports.push(request.postDataJSON());
        return {running: false};
      });
      await fake(page, "/api/job", {running: false, kind: "import", report: {assets_created: 0, files_seen: 0}});
    },
  });
  const {page} = p;
  const paths = ["/home/anna/Sabato/IMG_0001.CR3", "/home/anna/Sabato/IMG_0002.CR3"];
  // dragging: dashed tiles, the tile under the point lit, no overlay on home
  await page.evaluate(() => window.pellixDragging(true));
  for (const c of await centres(page)) {
    await page.evaluate(({x, y}) => window.pellixDragOver(x, y), c);
    const lit = await page.$$eval(".tile.lit", (els) => els.map((e) => e.dataset.dropEvent));
    assert.deepEqual(lit, [c.mark]);
  }
  assert.equal(await page.locator("#home-tiles.dragging").count(), 1);
  assert.equal(await page.locator("#drop-overlay").isHidden(), true);
  await page.evaluate(() => window.pellixDragging(false));
  assert.equal(await page.locator(".tile.lit, #home-tiles.dragging").count(), 0);

  for (const c of (await centres(page)).filter((c) => c.mark !== "__new__")) {
    await page.evaluate(({x, y}) => window.pellixDragOver(x, y), c);
    await page.evaluate(({paths, x, y}) => window.pellixDropped(paths, x, y), {paths, ...c});
    await page.waitForFunction(() => !document.querySelector('[data-view="import"]').hidden);
    assert.deepEqual(imports.at(-1), {event_id: c.mark, paths});
    assert.equal(await page.locator(".tile.lit").count(), 0, "the drop clears the lit tile");
    assert.equal(await page.locator("#event-name").textContent(),
      host.events.find((e) => e.id === c.mark).name);
    await goHome(page);
  }
  assert.equal(imports.length, 3);

  // the new tile: the name dialog proposes the folder of the dropped file (once the last import's
  // job is followed to its end: a drop meanwhile is refused)
  await jobFollowed(page);
  const fresh = (await centres(page)).find((c) => c.mark === "__new__");
  await page.evaluate(({paths, x, y}) => window.pellixDropped(paths, x, y), {paths, ...fresh});
  const dialog = page.locator("#name-dialog");
  await dialog.waitFor();
  assert.equal(await page.inputValue("#name-input"), "Sabato");
  assert.equal(await page.locator("#name-title").textContent(), "Nome dell'evento");
  assert.equal(await page.locator("#name-ok").textContent(), "Crea e importa");
  assert.equal(await page.locator("#name-discipline-row").isVisible(), true);
  await page.click("#name-cancel");
  assert.equal(await dialog.isHidden(), true);

  // beside the tiles: which event?
  const heading = await page.locator('[data-view="home"] h1').boundingBox();
  await page.evaluate(({paths, x, y}) => window.pellixDropped(paths, x, y), {paths, x: heading.x + 5, y: heading.y + 5});
  const where = page.locator("#where-dialog");
  await where.waitFor();
  assert.deepEqual(await where.locator(".where-list button").allTextContents(), ["Tre", "Due", "Uno"]);
  await where.locator("button", {hasText: "Due"}).click();
  await page.waitForFunction(() => !document.querySelector('[data-view="import"]').hidden);
  assert.deepEqual(imports.at(-1), {event_id: host.events[1].id, paths});
  await goHome(page);
  await jobFollowed(page);
  await page.evaluate(({paths}) => window.pellixDropped(paths, 2, 2), {paths});
  await where.locator("button", {hasText: "＋ Nuovo evento"}).click();
  assert.equal(await page.inputValue("#name-input"), "Sabato");
  await page.keyboard.press("Escape");
  await page.evaluate(({paths}) => window.pellixDropped(paths, 2, 2), {paths});
  await where.locator("button", {hasText: "Annulla"}).click();
  assert.equal(await where.isHidden(), true);
  // nothing dropped, nothing imported
  await page.evaluate(() => window.pellixDropped([], 2, 2));
  assert.equal(await where.isHidden(), true);
  assert.equal(imports.length, 4);
  await shots(page, "home-3-it");
  await p.check();
  await p.close();
});

test("drops elsewhere: the overlay, a drop while a job runs, on the rider screen, without an event", async (t) => {
  const host = await startHost({events: [{name: "Gara"}]});
  t.after(() => host.stop());
  const [gara] = host.events;
  const imports = [];
  let running = false;
  const doubles = async (page) => {
    await fake(page, "/api/import", (request) => {
      imports.push(request.postDataJSON());
      return {running: false};
    });
    await fake(page, "/api/job", () => ({running, kind: "import", total: 0, done: 0}));
  };
  const p = await openPage(browser, host, {languages: ["de"], before: doubles});
  const {page} = p;
  await page.click(".event-tile");
  await page.waitForFunction(() => !document.querySelector('[data-view="import"]').hidden);
  await page.evaluate(() => window.pellixDragging(true));
  assert.equal(await page.locator("#drop-overlay").isVisible(), true);
  assert.deepEqual(await page.locator("#drop-target p").allTextContents(),
    ["Loslassen zum Importieren", "in das Event „Gara“. Ordner und Fotos, auch RAW."]);
  assert.equal(await page.locator("#import-drop.lit").count(), 1);
  await shots(page, "import-overlay-de");
  await page.evaluate(() => window.pellixDragging(false));
  assert.equal(await page.locator("#drop-overlay").isHidden(), true);
  assert.equal(await page.locator("#import-drop.lit").count(), 0);
  // a drop on the import view goes into the open event, which stays on screen
  await page.evaluate(() => window.pellixDragging(true));
  await page.evaluate(() => window.pellixDropped(["/media/sd/DCIM"], 400, 400));
  assert.equal(await page.locator("#drop-overlay").isHidden(), true);
  await until(() => imports.length === 1);
  assert.deepEqual(imports, [{event_id: gara.id, paths: ["/media/sd/DCIM"]}]);
  assert.equal(await page.locator('[data-view="import"]').isVisible(), true);
  // while a job is followed the drop is refused and nothing is queued
  running = true;
  await page.evaluate(() => window.pellixSetFolder("/media/sd/DCIM"));
  await page.locator("#jobbar").waitFor();
  await page.evaluate(() => window.pellixDropped(["/media/sd/DCIM/IMG_1.JPG"], 400, 400));
  await page.locator(".toast", {hasText: "Warte, bis die laufende Arbeit fertig ist."}).waitFor();
  running = false;
  await page.waitForFunction(() => document.querySelector("#jobbar").hidden);
  assert.equal(imports.length, 2);
  assert.deepEqual(imports[1], {event_id: gara.id, path: "/media/sd/DCIM"});
  assert.equal(await page.inputValue("#import-path"), "/media/sd/DCIM");
  await p.close();

  // the rider screen: no overlay, the drop is ignored without a message
  const rider = await openPage(browser, host, {
    before: async (page) => {
      await doubles(page);
      await fake(page, "/api/rider", {active: true, event_id: gara.id});
    },
  });
  await rider.page.locator("#rider-screen").waitFor();
  await rider.page.evaluate(() => window.pellixDragging(true));
  assert.equal(await rider.page.locator("#drop-overlay").isHidden(), true);
  const shown = () => rider.page.$$eval(".toast, dialog[open]", (els) => els.map((e) => e.id || e.textContent));
  const before = await shown();
  await rider.page.evaluate(() => window.pellixDropped(["/media/sd/DCIM"], 10, 10));
  await rider.page.waitForTimeout(300);
  assert.deepEqual(await shown(), before);
  assert.equal(imports.length, 2);
  await rider.close();

  // no event at all: the import view says so, drops and folders are refused
  const empty = await startHost({});
  t.after(() => empty.stop());
  const none = await openPage(browser, empty, {before: doubles});
  await none.page.evaluate(() => window.pellixSetFolder("/media/sd/DCIM"));
  const refusal = none.page.locator(".toast.error", {hasText: "Crea prima un evento, poi importa le foto."});
  await refusal.waitFor();
  await refusal.locator("button", {hasText: "Crea evento"}).click();
  await none.page.locator('[data-view="home"]').waitFor();
  // another view without an event: the overlay and the drop say to open one
  await none.page.click('#topbar [data-go="settings"]');
  await none.page.evaluate(() => window.pellixDragging(true));
  assert.deepEqual(await none.page.locator("#drop-target p").allTextContents(), ["Rilascia per importare", "Apri prima un evento."]);
  await none.page.evaluate(() => window.pellixDropped(["/media/sd/DCIM"], 10, 10));
  await none.page.locator(".toast.error", {hasText: "Apri prima un evento."}).waitFor();
  assert.equal(imports.length, 2);
  await none.close();
});

// The server's events.
async function listEvents(host) {
  const answer = await fetch(host.url + "api/events", {headers: {"X-Pellix-Token": host.token}});
  return (await answer.json()).events;
}

// The menu of the tile with that name.
async function tileMenu(page, name) {
  const tile = page.locator(".event-tile", {has: page.locator(".tile-name", {hasText: name})});
  await tile.locator(".tile-more").click();
  return tile.locator(".tile-menu");
}

test("events are created, renamed, removed and opened", async (t) => {
  const host = await startHost({events: [{name: "Gara", photos: {CONFIRMED: 2}}]});
  t.after(() => host.stop());
  const p = await openPage(browser, host);
  const {page} = p;
  const posted = (path) => p.requests.filter((r) => r.method === "POST" && r.path === path).length;

  // created: today's name proposed, all of it selected; the discipline goes with it
  await page.click(".new-tile");
  assert.equal(await page.locator("#name-title").textContent(), "Nome dell'evento");
  const today = new Date().toLocaleDateString("it", {day: "numeric", month: "long"});
  assert.equal(await page.inputValue("#name-input"), "Evento del " + today);
  assert.equal(await page.evaluate(() => {
    const f = document.querySelector("#name-input");
    return f.selectionStart === 0 && f.selectionEnd === f.value.length && document.activeElement === f;
  }), true);
  assert.equal(await page.inputValue("#name-discipline"), "moto");
  assert.deepEqual(await page.locator("#name-discipline option").allTextContents(),
    await page.locator("#import-discipline option").allTextContents());
  await page.fill("#name-input", "  Maratona di Roma  ");
  await page.selectOption("#name-discipline", "running");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => !document.querySelector('[data-view="import"]').hidden);
  assert.equal(await page.locator("#import-target").textContent(), "«Maratona di Roma»");
  assert.equal(await page.inputValue("#import-discipline"), "running");
  const created = (await listEvents(host)).find((e) => e.name === "Maratona di Roma");
  assert.equal(created.discipline, "running");
  assert.equal(await page.evaluate(() => localStorage.getItem("pellix.event")), created.id);
  // an empty name creates nothing
  await goHome(page);
  await page.click(".new-tile");
  await page.fill("#name-input", "   ");
  await page.click("#name-ok");
  assert.equal(await page.locator("#name-dialog").isHidden(), true);
  assert.equal(posted("/api/events"), 1);

  // renamed: the same name sends nothing, a new one is saved
  let menu = await tileMenu(page, "Maratona di Roma");
  await shots(page, "tile-menu-it");
  await menu.locator("button", {hasText: "Rinomina"}).click();
  assert.equal(await page.locator("#name-title").textContent(), "Rinomina l'evento");
  assert.equal(await page.locator("#name-ok").textContent(), "Salva");
  assert.equal(await page.locator("#name-discipline-row").isHidden(), true);
  assert.equal(await page.inputValue("#name-input"), "Maratona di Roma");
  await page.click("#name-ok");
  assert.equal(posted("/api/events/rename"), 0);
  menu = await tileMenu(page, "Maratona di Roma");
  await menu.locator("button", {hasText: "Rinomina"}).click();
  await page.fill("#name-input", "Maratona 2026");
  await page.click("#name-ok");
  await page.locator(".toast.ok", {hasText: "Evento rinominato."}).waitFor();
  assert.equal(await page.locator(".tile-name", {hasText: "Maratona 2026"}).count(), 1);
  // another tile's menu closes an open one, a click elsewhere closes it too
  await tileMenu(page, "Gara");
  await tileMenu(page, "Maratona 2026");
  assert.equal(await page.locator(".tile-menu").count(), 1);
  await page.click('[data-view="home"] h1');
  assert.equal(await page.locator(".tile-menu").count(), 0);

  // removed: two steps; the open event is forgotten
  menu = await tileMenu(page, "Maratona 2026");
  const remove = menu.locator("button", {hasText: "Togli dalla libreria"});
  await remove.click();
  assert.equal(await menu.locator("button.armed").textContent(), "Conferma: togli l'evento");
  assert.equal(posted("/api/events/delete"), 0);
  await menu.locator("button.armed").click();
  await page.locator(".toast.ok", {hasText: "Evento tolto dalla libreria. Le foto sul disco restano dove sono."}).waitFor();
  assert.deepEqual(await page.locator(".tile-name").allTextContents(), ["Gara"]);

  // opened: by click on the first open step, by keyboard too
  await page.click(".event-tile");
  await page.waitForFunction(() => !document.querySelector('[data-view="gallery"]').hidden);
  assert.equal(await page.evaluate(() => localStorage.getItem("pellix.event")), host.events[0].id);
  await goHome(page);
  // the locator finds the tile again at the key press, should home redraw meanwhile
  await page.locator(".event-tile").first().press("Enter");
  await page.waitForFunction(() => !document.querySelector('[data-view="gallery"]').hidden);
  await goHome(page);
  await page.locator(".new-tile").press(" ");
  assert.equal(await page.locator("#name-dialog").isVisible(), true);
  await page.click("#name-cancel");
  await p.check();
  await p.close();
});

// The read-now dialog once it shows: its title, texts and buttons.
async function readNow(page) {
  const dialog = page.locator("#read-dialog");
  await dialog.waitFor({timeout: 20000});
  return {
    dialog,
    title: await dialog.locator("h2").textContent(),
    text: await dialog.locator("p").allTextContents(),
    buttons: await dialog.locator("button").allTextContents(),
  };
}

test("imports: a picked folder, a typed path, dropped files; the read-now dialog", async (t) => {
  const host = await startHost({folder: 3, events: [{name: "Sabato"}, {name: "Domenica"}, {name: "Lunedì"}]});
  t.after(() => host.stop());
  const byName = Object.fromEntries(host.events.map((e) => [e.name, e]));
  const analyze = [];
  const p = await openPage(browser, host, {
    languages: ["de"],
    before: async (page) => {
      await fake(page, "/api/online", {online: true});
      // the reading is not run: its start answers at once and the next job poll sees it ended
      let analyzed = false;
      await fake(page, "/api/analyze", (request) => {
        analyze.push(request.postDataJSON());
        analyzed = true;
        return {running: false};
      });
      await page.route((u) => u.pathname === "/api/job", async (route) => {
        if (!analyzed) return route.continue();
        analyzed = false;
        await route.fulfill({json: {running: false, kind: "analyze", report: {counts: {}}}});
      });
    },
  });
  const {page} = p;
  const openImport = async (name) => {
    await goHome(page);
    await page.locator(".event-tile", {has: page.locator(".tile-name", {hasText: name})}).click();
    await page.waitForFunction(() => !document.querySelector('[data-view="import"]').hidden);
  };

  // picked in the system dialog
  await openImport("Sabato");
  assert.equal(await page.locator("#pick-folder").isVisible(), true);
  assert.equal(await page.locator("#import-next").isHidden(), true);
  await page.click("#pick-folder");
  assert.equal((await p.sent()).at(-1), "pick-folder");
  await page.evaluate((folder) => window.pellixSetFolder(folder), host.folder);
  assert.equal(await page.inputValue("#import-path"), host.folder);
  let r = await readNow(page);
  assert.equal(r.title, "3 Fotos in „Sabato“ importiert");
  assert.deepEqual(r.buttons, ["Später", "Nummern jetzt lesen"]);
  await r.dialog.locator("button", {hasText: "Später"}).click();
  assert.equal(await r.dialog.isHidden(), true);
  assert.equal(await page.locator("#import-next").isVisible(), true);

  // typed: an empty path is refused, then the folder goes in
  await openImport("Domenica");
  await page.click("#import-paste summary");
  await page.fill("#import-path", "   ");
  await page.click("#import-form button");
  await page.locator(".toast.error", {hasText: "Gib den Pfad des Ordners ein oder zieh ihn ins Fenster."}).waitFor();
  await page.fill("#import-path", "  " + host.folder + "  ");
  await page.keyboard.press("Enter");
  r = await readNow(page);
  assert.equal(r.title, "3 Fotos in „Domenica“ importiert");
  await r.dialog.locator("button", {hasText: "Nummern jetzt lesen"}).click();
  await page.waitForFunction(() => !document.querySelector('[data-view="numbers"]').hidden);
  await until(() => analyze.length === 1);
  assert.deepEqual(analyze, [{event_id: byName.Domenica.id, only_new: true}]);

  // dropped: one file on an event's tile on home, once the reading's job is followed to its end
  await goHome(page);
  await jobFollowed(page);
  const tile = (await centres(page)).find((c) => c.mark === byName["Lunedì"].id);
  await page.evaluate(({file, x, y}) => window.pellixDropped([file], x, y), {file: host.folder + "/IMG_0002.jpg", ...tile});
  r = await readNow(page);
  assert.equal(r.title, "1 Foto in „Lunedì“ importiert");
  await r.dialog.locator("button", {hasText: "Später"}).click();

  // dropped on the new tile: a new event named after the folder, with the photos in it
  await goHome(page);
  await jobFollowed(page);
  const fresh = (await centres(page)).find((c) => c.mark === "__new__");
  await page.evaluate(({folder, x, y}) => window.pellixDropped([folder], x, y), {folder: host.folder, ...fresh});
  await page.locator("#name-dialog").waitFor();
  assert.equal(await page.inputValue("#name-input"), "incoming");
  assert.equal(await page.locator("#name-ok").textContent(), "Erstellen und importieren");
  await page.selectOption("#name-discipline", "cycling");
  await page.click("#name-ok");
  r = await readNow(page);
  assert.equal(r.title, "3 Fotos in „incoming“ importiert");
  await r.dialog.locator("button", {hasText: "Später"}).click();
  const made = (await listEvents(host)).find((e) => e.name === "incoming");
  assert.deepEqual([made.photos, made.discipline], [3, "cycling"]);
  const counts = Object.fromEntries((await listEvents(host)).map((e) => [e.name, e.photos]));
  assert.deepEqual(counts, {incoming: 3, "Lunedì": 1, Domenica: 3, Sabato: 3});
  await p.check();
  await p.close();
});

test("read-now dialog: offline, without the reader's model, one photo", async (t) => {
  const host = await startHost({events: [{name: "Gara"}]});
  t.after(() => host.stop());
  const job = {running: false, kind: "import", report: {assets_created: 1, files_seen: 1}};
  const cases = [
    {online: false, ready: true, languages: ["it"],
      title: "1 foto importata in «Gara»",
      text: ["Sei senza Internet: li leggo su questo computer, con meno precisione. Con l'hotspot del telefono ne riconosco circa il doppio."],
      buttons: ["Più tardi", "Usa l'hotspot", "Leggi i numeri ora"]},
    {online: true, ready: false, languages: ["it"],
      title: "1 foto importata in «Gara»",
      text: ["Vuoi che legga ora i numeri di gara? Con Internet li legge online; puoi continuare a usare l'app mentre lavora. Per leggere anche senza connessione, scarica il lettore dalla pagina Leggi i numeri."],
      buttons: ["Più tardi", "Leggi i numeri ora"]},
    {online: null, ready: true, languages: ["en"],
      title: "1 photo imported into “Gara”",
      text: ["Shall I read the race numbers now? With Internet they are read online; you can keep using the app while it works."],
      buttons: ["Later", "Read the numbers now"]},
  ];
  for (const c of cases) {
    const p = await openPage(browser, host, {
      languages: c.languages,
      before: async (page) => {
        await fake(page, "/api/online", c.online === null ? {status: 500, body: {}} : {online: c.online});
        await fake(page, "/api/model", {ready: c.ready, engine: true, bytes: 1552463168});
        await fake(page, "/api/import", {running: false});
        await fake(page, "/api/job", job);
      },
    });
    const {page} = p;
    await page.click(".event-tile");
    await page.waitForFunction(() => !document.querySelector('[data-view="import"]').hidden);
    await page.evaluate(() => window.pellixSetFolder("/media/sd"));
    const r = await readNow(page);
    assert.deepEqual([r.title, r.text, r.buttons], [c.title, c.text, c.buttons], JSON.stringify(c));
    if (c.online === false) {
      await shots(page, "read-offline-it");
      await r.dialog.locator("button", {hasText: "Usa l'hotspot"}).click();
      assert.equal(await r.dialog.isHidden(), true);
    }
    await p.close();
  }
});

test("dialogs and the import view in Italian and German", async (t) => {
  const host = await startHost({events: [{name: "Gara di prova", photos: {CONFIRMED: 1}}, {name: "Maratona", discipline: "running"}]});
  t.after(() => host.stop());
  const texts = {
    it: {name: "Nome dell'evento", where: "In quale evento?", import: "Importa foto", read: "2 foto importate in «Gara di prova»"},
    de: {name: "Name des Events", where: "In welches Event?", import: "Fotos importieren", read: "2 Fotos in „Gara di prova“ importiert"},
  };
  for (const lang of ["it", "de"]) {
    const p = await openPage(browser, host, {
      languages: [lang],
      before: async (page) => {
        await fake(page, "/api/online", {online: true});
        await fake(page, "/api/import", {running: false});
        await fake(page, "/api/job", {running: false, kind: "import", report: {assets_created: 2, files_seen: 2}});
      },
    });
    const {page} = p;
    await page.click(".new-tile");
    assert.equal(await page.locator("#name-title").textContent(), texts[lang].name);
    await shots(page, `name-dialog-${lang}`);
    await page.keyboard.press("Escape");
    await page.evaluate(() => window.pellixDropped(["/media/sd/DCIM"], 3, 3));
    assert.equal(await page.locator("#where-dialog h2").textContent(), texts[lang].where);
    await shots(page, `where-dialog-${lang}`);
    await page.locator("#where-dialog .where-list button", {hasText: "Gara di prova"}).click();
    const read = page.locator("#read-dialog");
    await read.waitFor();
    assert.equal(await read.locator("h2").textContent(), texts[lang].read);
    await shots(page, `read-dialog-${lang}`);
    await read.locator("button.primary").press("Escape");
    await page.click("#import-paste summary");
    assert.equal(await page.locator('[data-view="import"] h1').textContent(), texts[lang].import);
    await shots(page, `import-${lang}`);
    await p.check();
    await p.close();
  }
});

test("the discipline menu saves, switches the athlete wording, and names stay text", async (t) => {
  const hostile = '<img src=x onerror="window.__owned=1">';
  const host = await startHost({events: [{name: hostile, photos: {CONFIRMED: 1}}]});
  t.after(() => host.stop());
  const [event] = host.events;
  const p = await openPage(browser, host, {languages: ["en"]});
  const {page} = p;
  // the name enters the page as text: the tile, its menu label, the where dialog, the import target
  assert.equal(await page.locator(".tile-name").textContent(), hostile);
  assert.equal(await page.locator(".tile-more").getAttribute("aria-label"), "More on " + hostile);
  await page.evaluate(() => window.pellixDropped(["/media/sd"], 3, 3));
  assert.equal(await page.locator("#where-dialog .where-list button").textContent(), hostile);
  await page.locator("#where-dialog button", {hasText: "Cancel"}).click();
  await page.click(".event-tile");
  await page.click('#steps .step-pill:has-text("Import")');
  await page.waitForFunction(() => !document.querySelector('[data-view="import"]').hidden);
  assert.equal(await page.locator("#import-target").textContent(), "“" + hostile + "”");
  assert.equal(await page.evaluate(() => document.querySelectorAll("img[src='x']").length + (window.__owned || 0)), 0);

  // the menu: the event's discipline, saved on change; the wording follows it
  assert.equal(await page.inputValue("#import-discipline"), "moto");
  const note = page.locator('#steps .step-pill:has-text("Gallery") .step-note');
  assert.equal(await note.textContent(), "1 rider");
  await page.selectOption("#import-discipline", "running");
  await page.locator(".toast.ok", {hasText: "Discipline saved."}).waitFor();
  assert.equal(await note.textContent(), "1 athlete");
  assert.equal((await listEvents(host)).find((e) => e.id === event.id).discipline, "running");
  await page.selectOption("#import-discipline", "kart");
  await page.waitForFunction(() => document.querySelectorAll("#toasts .toast.ok").length === 2);
  assert.equal(await note.textContent(), "1 rider");
  // the way on: the numbers step
  await page.click("#import-next");
  await page.waitForFunction(() => !document.querySelector('[data-view="numbers"]').hidden);
  await p.check();
  await p.close();
});
