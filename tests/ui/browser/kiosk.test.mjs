// The rider kiosk in Chromium against the real server and its rider lock:
// PIN checks, the locked screen, its searches, a reload and the way back.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {startHost, launchBrowser, openPage, fake, shots, toasts, shownViews, goTo, eventually} from "../kit.mjs";

const HOSTILE = '<img src=x onerror="window.__hacked=1">';
let host;
let browser;
const ev = {};

before(async () => {
  host = await startHost({
    events: [
      {name: "Gara", photos: {CONFIRMED: 5, REVIEW_REQUIRED: 1, HIDDEN: 1}, numbers: 3,
        riders: [{number: "1", name: "Mario " + HOSTILE, team: "Rossi Racing", class: "Pro"}, {number: "2", name: "Luca"}]},
      {name: "Altra", photos: {CONFIRMED: 1}},
    ],
    settings: {studio_name: "Foto " + HOSTILE, photographer_name: "Elio Rossi", phone: "333 1234567",
      email: "elio@rossi.it", website: "", rider_message: "Stampe al banco " + HOSTILE, watermark: "1"},
  });
  for (const e of host.events) ev[e.name] = e;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
});

const open = (options = {}) => openPage(browser, host, {...options, storage: {event: ev.Gara.id, ...(options.storage || {})}});
const text = (page, sel) => page.locator(sel).textContent();
const pinError = (page) => text(page, "#pin-error");
const token = (page) => page.evaluate(() => document.querySelector('meta[name="pellix-token"]').content);

async function typePin(page, pin) {
  await page.fill("#pin-field", pin);
  const before = await page.locator("#pin-dialog").evaluate((d) => d.open);
  await page.click("#pin-ok");
  // the PIN digest takes a moment on the server
  await eventually(async () => !(await page.locator("#pin-ok").isDisabled()), 5000);
  return before;
}
const cells = (page) => page.evaluate(() => [...document.querySelectorAll("#rider-cells .rider-cell")].map((c) => [
  c.querySelector(".rider-plate").textContent, (c.querySelector(".rider-name") || {textContent: ""}).textContent,
  (c.querySelector(".rider-extra") || {textContent: ""}).textContent, c.querySelector(".rider-count").textContent]));

test("the kiosk: PIN checks, the locked screen, searches, a reload and the way back", async () => {
  const p = await open();
  const {page} = p;
  await goTo(page, "gallery");
  await page.click("#share-btn");
  await page.click('[data-share="rider"]');
  const field = page.locator("#pin-field");
  assert.equal(await page.evaluate(() => document.activeElement.id), "pin-field");
  assert.deepEqual(await field.evaluate((f) => [f.type, f.inputMode, f.autocomplete, f.maxLength, f.labels[0].textContent]),
    ["password", "numeric", "off", 40, "PIN"]);
  assert.equal(await text(page, "#pin-title"), "Galleria pilota");
  await shots(page, "pin-start-it");
  for (const bad of ["12", "123456789", "12ab"]) {
    await typePin(page, bad);
    assert.equal(await pinError(page), "Il PIN deve avere da 4 a 8 cifre.", bad);
    assert.equal(await field.inputValue(), "");
  }
  await typePin(page, "4321");
  await page.locator("#rider-screen").waitFor({state: "visible"});
  assert.equal(await page.locator("#pin-dialog").evaluate((d) => d.open), false);
  assert.equal(await page.locator("#app").isVisible(), false);
  assert.ok((await p.sent()).includes("fullscreen-on"));

  // studio, contacts, message and event; hostile texts stay text
  await eventually(async () => (await cells(page)).length > 0);
  assert.equal(await text(page, "#rider-studio-name"), "Foto " + HOSTILE);
  assert.equal(await text(page, "#rider-contacts"), "Elio Rossi · 333 1234567 · elio@rossi.it");
  assert.equal(await text(page, "#rider-message"), "Stampe al banco " + HOSTILE);
  assert.equal(await text(page, "#rider-event"), "Gara");
  assert.deepEqual(await cells(page), [["#1", "Mario " + HOSTILE, "Rossi Racing · Pro", "2 foto"],
    ["#2", "Luca", "", "2 foto"], ["#3", "", "", "1 foto"]]);
  assert.equal(await text(page, "#rider-result"), "Tocca il tuo numero per vedere solo le tue foto.");
  assert.equal(await page.locator("#rider-all").isVisible(), false);
  await shots(page, "kiosk-home-it");

  // a number not found leaves the cells; one found shows its photos
  await page.fill("#rider-number", "#046");
  await page.click("#rider-search button");
  await eventually(async () => /046/.test(await text(page, "#rider-result")));
  assert.equal(await text(page, "#rider-result"), "Nessuna foto per il numero 046. Controlla il numero o chiedi al fotografo.");
  assert.equal(await page.locator("#rider-cells").isVisible(), true);
  assert.equal((await cells(page)).length, 3);
  await page.fill("#rider-number", " #1 ");
  await page.click("#rider-search button");
  await page.locator("#rider-photos").waitFor({state: "visible"});
  assert.equal(await text(page, "#rider-result"), "#1 · Mario " + HOSTILE + " · Rossi Racing · Pro · 2 foto");
  assert.equal(await page.locator("#rider-cells").isVisible(), false);
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll(".rider-photo")].map((b) => [
    b.getAttribute("aria-label"), b.querySelector(".chip").textContent, b.querySelector(".rider-mark").textContent])),
  [["Apri foto", "#1", "Foto " + HOSTILE], ["Apri foto", "#1", "Foto " + HOSTILE]]);
  await shots(page, "kiosk-number-it");
  // a photo opens the viewer in rider mode over the number's photos; its picture comes through the lock
  await page.click(".rider-photo >> nth=0");
  await page.locator("#lightbox").waitFor({state: "visible"});
  assert.equal(await page.locator("#lightbox").evaluate((b) => b.classList.contains("rider")), true);
  await page.waitForFunction(() => { const i = document.querySelector("#lightbox img"); return i && i.complete && i.naturalWidth > 0; });
  assert.equal(await page.locator("#lightbox img").getAttribute("alt"), "Foto #1");
  await page.keyboard.press("Escape");
  await page.locator("#lightbox").waitFor({state: "hidden"});
  await page.click("#rider-all");
  await page.locator("#rider-cells").waitFor({state: "visible"});
  await page.click("#rider-cells .rider-cell >> nth=1");
  await eventually(async () => /^#2 · Luca/.test(await text(page, "#rider-result")));
  await page.fill("#rider-number", "");
  await page.click("#rider-search button");
  await page.locator("#rider-cells").waitFor({state: "visible"});

  // the server refuses everything else while the lock is on
  const refused = await page.evaluate((tok) => fetch("/api/settings", {headers: {"X-Pellix-Token": tok}})
    .then(async (r) => [r.status, await r.json()]), await token(page));
  assert.deepEqual(refused, [403, {error: "Galleria pilota attiva. Serve il PIN del fotografo."}]);

  // dropped files are ignored while the screen is on
  await page.evaluate(() => { window.pellixDragging(true); window.pellixDropped(["/tmp/x.jpg"], 10, 10); });
  await page.waitForTimeout(100);
  assert.equal(p.requests.some((r) => r.path === "/api/import"), false);
  assert.equal(await page.locator("#drop-overlay").isVisible(), false);

  // a reload comes back to the screen
  await page.reload();
  await page.locator("#rider-screen").waitFor({state: "visible"});
  await eventually(async () => (await cells(page)).length === 3);
  assert.equal(await page.locator("#app").isVisible(), false);
  assert.ok((await p.sent()).includes("fullscreen-on"));

  // leaving: cancelled, wrong, then right
  await page.click("#rider-exit");
  assert.equal(await text(page, "#pin-title"), "Torna al banco");
  assert.equal(await text(page, "#pin-message"), "Inserisci il PIN del fotografo.");
  await page.click("#pin-dialog button.ghost");
  assert.equal(await page.locator("#rider-screen").isVisible(), true);
  await page.click("#rider-exit");
  assert.equal(await pinError(page), "");
  await typePin(page, "1111");
  assert.equal(await pinError(page), "PIN sbagliato.");
  assert.equal(await field.inputValue(), "");
  await shots(page, "pin-wrong-it");
  await typePin(page, "4321");
  await page.locator("#app").waitFor({state: "visible"});
  assert.equal(await page.locator("#rider-screen").isVisible(), false);
  assert.equal((await p.sent()).at(-1), "fullscreen-off");
  await eventually(async () => (await shownViews(page)).join() === "home");
  assert.deepEqual(await shownViews(page), ["home"]);
  assert.equal(await page.evaluate(() => window.__hacked), undefined);
  // the settings loaded after the kiosk are the stored ones, not an empty form
  await goTo(page, "settings");
  assert.equal(await page.inputValue("#set-photographer_name"), "Elio Rossi");
  await p.check();
  await p.close();
});

test("a cover that is not among the rider's photos gives no cell; without photos a waiting line", async () => {
  const p = await open({languages: ["de"]});
  const {page} = p;
  let drop = true;
  await page.route((u) => u.pathname === "/api/assets" && u.searchParams.get("event") === "rider", async (route) => {
    const answer = await (await route.fetch()).json();
    const cover = answer.groups.find((g) => g.display_number === "2").cover;
    if (drop) answer.assets = answer.assets.filter((a) => a.id !== cover);
    else answer.assets = [];
    await route.fulfill({json: answer});
  });
  await goTo(page, "gallery");
  await page.click("#share-btn");
  await page.click('[data-share="rider"]');
  await typePin(page, "86420");
  await eventually(async () => (await cells(page)).length > 0);
  assert.deepEqual((await cells(page)).map((c) => c[0]), ["#1", "#3"]);
  assert.equal(await text(page, "#rider-studio-name"), "Foto " + HOSTILE);
  await shots(page, "kiosk-home-de");
  drop = false;
  await page.fill("#rider-number", "");
  await page.click("#rider-search button");
  await eventually(async () => (await cells(page)).length === 0);
  assert.equal(await text(page, "#rider-result"), "Die Fotos sind noch nicht fertig. Komm bald wieder.");
  await page.unroute((u) => u.pathname === "/api/assets");
  await p.close();
});

// The tests below run in order on the lock the previous test left on: each page starts on the rider screen.
test("the studio line over studio and photographer combinations", async () => {
  const rows = [
    [{studio_name: "", photographer_name: "Elio Rossi", email: "e@r.it"}, "Elio Rossi", "333 1234567 · e@r.it"],
    [{studio_name: "", photographer_name: "", email: ""}, "Foto della giornata", "333 1234567"],
  ];
  for (const [profile, title, contacts] of rows) {
    const p = await open({before: (page) => fake(page, "/api/studio", {
      email: "", phone: "333 1234567", photographer_name: "", rider_message: "", studio_name: "", watermark: false,
      website: "", ...profile})});
    const {page} = p;
    await page.locator("#rider-screen").waitFor({state: "visible"});
    await eventually(async () => (await text(page, "#rider-studio-name")) !== "");
    assert.equal(await text(page, "#rider-studio-name"), title);
    assert.equal(await text(page, "#rider-contacts"), contacts);
    assert.equal(await text(page, "#rider-message"), "Scrivi il tuo numero di gara o toccalo qui sotto.");
    await p.close();
  }
});

test("repeated wrong PINs lock the exit for a minute", async () => {
  const p = await open();
  const {page} = p;
  await page.locator("#rider-screen").waitFor({state: "visible"});
  await page.click("#rider-exit");
  for (let i = 0; i < 5; ++i) {
    await typePin(page, "0000");
    assert.equal(await pinError(page), "PIN sbagliato.");
  }
  await typePin(page, "86420");
  assert.equal(await pinError(page), "Troppi tentativi. Riprova fra un minuto.");
  assert.equal(await page.locator("#rider-screen").isVisible(), true);
  assert.equal(await page.locator("#pin-dialog").evaluate((d) => d.open), true);
  await p.close();
});
