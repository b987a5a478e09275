// The hotspot guide in Chromium: opened from the numbers view's offline card,
// its steps per phone type, the stored type, the connectivity check of its
// last step, the drawn switches per language, reduced motion and narrow windows.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {startHost, launchBrowser, openPage, fake, shot, toasts, goTo, eventually} from "../kit.mjs";

let host;
let browser;

before(async () => {
  host = await startHost({events: [{name: "Gara", photos: {UNANALYZED: 2}}]});
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
});

// A page whose connectivity check answers `online.value`, with the guide open.
async function guide(options = {}, online = {value: false}) {
  const p = await openPage(browser, host, {...options, storage: {event: host.events[0].id, ...(options.storage || {})},
    before: (page) => fake(page, "/api/online", () => ({online: online.value}))});
  await goTo(p.page, "numbers");
  await p.page.locator("#offline-card").waitFor({state: "visible"});
  await p.page.click('#offline-card [data-act="hotspot"]');
  await p.page.locator("#hotspot-dialog").waitFor({state: "visible"});
  return p;
}
const where = (page) => page.evaluate(() => [document.querySelector("#hotspot-dialog [aria-pressed=true]").dataset.phone,
  document.querySelector("#hs-count").textContent, document.querySelector("#hs-title").textContent]);
const next = (page, n = 1) => (async () => { for (let i = 0; i < n; ++i) await page.click("#hs-next"); })();

test("steps per phone type: switching keeps the step, clamped to the type's last", async () => {
  const p = await guide();
  const {page} = p;
  assert.deepEqual(await where(page), ["iphone", "Passo 1 di 7", "Il telefono può dare Internet al computer"]);
  assert.equal(await page.locator("#hs-back").isDisabled(), true);
  assert.equal(await page.locator("#hs-dots span").count(), 7);
  await page.click('[data-phone="samsung"]');
  await next(page, 5);
  assert.deepEqual(await where(page), ["samsung", "Passo 6 di 8", "Sul computer, scegli la rete del telefono"]);
  assert.match(await page.locator("#hs-note").textContent(), /«Galaxy di Elio»/);
  await page.click('[data-phone="iphone"]');
  assert.deepEqual(await where(page), ["iphone", "Passo 6 di 7", "Scrivi la password del telefono"]);
  await page.click('[data-phone="samsung"]');
  await next(page, 2);
  assert.deepEqual(await where(page), ["samsung", "Passo 8 di 8", "Fatto? Controlliamo insieme"]);
  assert.equal(await page.locator("#hs-next").textContent(), "Controlla la connessione");
  await page.click('[data-phone="iphone"]');
  assert.deepEqual(await where(page), ["iphone", "Passo 7 di 7", "Fatto? Controlliamo insieme"]);
  await page.click("#hs-back");
  assert.equal(await page.locator("#hs-next").textContent(), "Avanti");
  // the step texts keep their bold words as markup; the note shows only when the step has one
  await page.click('[data-phone="android"]');
  await page.click("#hs-back");
  await page.click("#hs-back");
  assert.deepEqual(await where(page), ["android", "Passo 4 di 8", "Tocca «Hotspot e tethering»"]);
  assert.equal(await page.locator("#hs-note").isVisible(), false);
  await page.click("#hs-back");
  assert.deepEqual(await page.locator("#hs-note-text b").allTextContents(), ["hotspot", "tethering"]);
  await page.click("#hs-back");
  await page.click("#hs-back");
  assert.deepEqual(await page.locator("#hs-text b").allTextContents(), ["hotspot"]);
  assert.equal(await page.locator("#hs-note").isVisible(), true);
  await p.check();
  await p.close();
});

test("the phone type is stored; an unknown stored type falls back to the iPhone", async () => {
  const p = await guide();
  await p.page.click('[data-phone="android"]');
  assert.equal(await p.page.evaluate(() => localStorage.getItem("pellix.phone")), "android");
  await p.page.reload();
  await eventually(async () => (await p.logs()).some((l) => l.startsWith("started")), 5000);
  await goTo(p.page, "numbers");
  await p.page.locator("#offline-card").waitFor({state: "visible"});
  await p.page.click('#offline-card [data-act="hotspot"]');
  assert.deepEqual((await where(p.page)).slice(0, 2), ["android", "Passo 1 di 8"]);
  await p.close();
  const q = await guide({storage: {phone: "nokia"}});
  assert.deepEqual((await where(q.page)).slice(0, 2), ["iphone", "Passo 1 di 7"]);
  await q.close();
});

test("the last step checks the connection: offline keeps the guide with the red line, online closes it", async () => {
  const online = {value: false};
  const p = await guide({}, online);
  const {page} = p;
  await next(page, 6);
  assert.equal(await page.locator("#hs-status").isVisible(), false);
  await page.click("#hs-next");
  await page.locator("#hs-status").waitFor({state: "visible"});
  assert.equal(await page.locator("#hs-status").textContent(),
    "Ancora nessuna connessione. Controlla che il computer sia sulla rete del telefono.");
  assert.equal(await page.locator("#hs-status").evaluate((e) => getComputedStyle(e).color), "rgb(255, 107, 94)");
  assert.equal(await page.locator("#hotspot-dialog").evaluate((d) => d.open), true);
  await shot(page, "hotspot-offline-it");
  online.value = true;
  await page.click("#hs-next");
  await page.locator("#hotspot-dialog").waitFor({state: "hidden"});
  assert.deepEqual((await toasts(page)).at(-1), {kind: "ok", text: "Collegato a Internet: i numeri si leggeranno online.", action: null});
  await p.check();
  await p.close();
});

test("the drawn switches say on and off in the page language", async () => {
  const words = {it: ["Sì", "No"], en: ["On", "Off"], de: ["Ein", "Aus"], fr: ["Oui", "Non"], es: ["Sí", "No"], nl: ["Aan", "Uit"]};
  for (const [code, [on, off]] of Object.entries(words)) {
    const p = await guide({languages: [code]});
    await next(p.page, 2);
    const values = await p.page.locator("#hs-draw .hs-value").allTextContents();
    assert.deepEqual(values, [off, on, off], code);
    if (code === "de") await shot(p.page, "hotspot-iphone-de");
    await p.close();
  }
});

test("the tap mark pulses unless reduced motion is asked; below 640 px the drawing stacks above the text", async () => {
  const p = await guide();
  const {page} = p;
  await next(page, 1);
  const animation = () => page.locator("#hs-draw .hs-tap").evaluate((e) => getComputedStyle(e).animationName);
  assert.equal(await animation(), "hs-pulse");
  await page.emulateMedia({reducedMotion: "reduce"});
  assert.equal(await animation(), "none");
  await page.emulateMedia({reducedMotion: "no-preference"});
  const layout = () => page.evaluate(() => {
    const d = document.querySelector("#hs-draw").getBoundingClientRect();
    const c = document.querySelector(".hs-copy").getBoundingClientRect();
    return {stacked: d.bottom <= c.top, side: d.right <= c.left};
  });
  assert.deepEqual(await layout(), {stacked: false, side: true});
  await page.setViewportSize({width: 600, height: 780});
  assert.deepEqual(await layout(), {stacked: true, side: false});
  await shot(page, "hotspot-600-it", {fullPage: true});
  await p.close();
  const de = await guide({languages: ["de"], width: 600});
  await next(de.page, 4);
  await shot(de.page, "hotspot-600-de", {fullPage: true});
  await de.close();
});
