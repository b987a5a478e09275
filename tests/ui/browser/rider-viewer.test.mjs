// The viewer in rider mode on the kiosk screen: only the picture, its plates
// and the studio's watermark; no side panel, file names or status.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {startHost, launchBrowser, openPage, shot} from "../kit.mjs";

let host;
let browser;

before(async () => {
  host = await startHost({
    events: [{name: "Gara", photos: {CONFIRMED: 2, REVIEW_REQUIRED: 1}, numbers: 1,
      riders: [{number: "1", name: "Mario", team: "Rossi", class: "Pro"}]}],
    settings: {studio_name: "Foto <b>Lampo</b>", photographer_name: "Ada", watermark: "1"},
  });
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
});

// A POST with the page's token; answers the status and the body.
const call = (page, path, body) => page.evaluate(({path, body}) => fetch(path, {method: "POST",
  headers: {"content-type": "application/json", "X-Pellix-Token": document.querySelector('meta[name="pellix-token"]').content},
  body: JSON.stringify(body)}).then(async (r) => ({status: r.status, body: await r.json()})), {path, body});

test("rider mode: no panel, names or status; the watermark on and off", async () => {
  const p = await openPage(browser, host);
  const {page} = p;
  for (const [watermark, mark] of [["1", "Foto <b>Lampo</b>"], ["0", ""]]) {
    assert.equal((await call(page, "/api/settings", {settings: {watermark}})).status, 200);
    assert.equal((await call(page, "/api/rider/start", {event_id: host.events[0].id, pin: "2468"})).status, 200);
    await page.reload();
    await page.locator(".rider-cell").first().click();
    await page.locator(".rider-photo").first().click();
    const box = page.locator("#lightbox");
    await box.waitFor();
    assert.equal(await page.locator(".lb-panel").isVisible(), false);
    assert.equal(await page.locator(".lb-img").getAttribute("alt"), "Foto #1");
    // plates only: no rider name, team, class, status or file name
    assert.deepEqual(await page.locator(".lb-badges .chip").allTextContents(), ["#1"]);
    const text = await box.innerText();
    for (const word of ["Mario", "Rossi", "Confermata", ".jpg", "Salva"]) assert.ok(!text.includes(word), word);
    const shownMark = page.locator(".lb-mark");
    assert.equal(await shownMark.isVisible(), mark !== "");
    if (mark) assert.equal(await page.locator(".lb-mark span").textContent(), mark);
    assert.equal(await page.locator("#lightbox b").count(), 0);
    await page.waitForFunction(() => document.querySelector(".lb-img").complete);
    await shot(page, "viewer-rider-watermark-" + watermark + "-800", {width: 800});
    await page.keyboard.press("ArrowRight");
    assert.match(await page.locator(".lb-img").getAttribute("src"), /^\/view\//);
    await page.keyboard.press("Escape");
    assert.equal(await box.isVisible(), false);
    assert.equal(await page.locator(".lb-img").getAttribute("src"), null);
    assert.equal((await call(page, "/api/rider/stop", {pin: "2468"})).status, 200);
    await page.reload();
  }
  await p.close();
});
