// The page frame in Chromium against the real server: it starts cleanly in
// the app window and in a plain browser, translates its markup, and every
// API request carries the per-run token.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {startHost, launchBrowser, openPage, shots} from "../kit.mjs";

let host;
let browser;

before(async () => {
  host = await startHost({events: [{name: "Gara", photos: {CONFIRMED: 2, UNANALYZED: 1}}]});
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
});

test("the app window: start-up, language and static texts", async () => {
  const cases = [
    {languages: ["it-IT"], lang: "it", settings: "Impostazioni", more: "Altro ▾", logo: "Pellix: torna agli eventi"},
    {languages: ["de-DE"], lang: "de", settings: "Einstellungen", more: "Mehr ▾", logo: "Pellix: zurück zu den Events"},
  ];
  for (const c of cases) {
    const p = await openPage(browser, host, {languages: c.languages});
    const {page} = p;
    assert.equal(await page.evaluate(() => document.documentElement.lang), c.lang);
    assert.deepEqual(await p.sent(), ["lang:" + c.lang]);
    const logs = await p.logs();
    assert.match(logs[0], /^boot Mozilla\//);
    assert.ok(logs.includes("script ready"), logs.join("\n"));
    assert.equal(logs.at(-1), "started, view home");
    assert.equal(await page.locator('#topbar [data-go="settings"]').textContent(), c.settings);
    assert.equal((await page.locator("#more-btn").textContent()).startsWith(c.more), true);
    assert.equal(await page.locator("#top-logo").getAttribute("aria-label"), c.logo);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("[data-view]")].filter((s) => !s.hidden).map((s) => s.dataset.view)), ["home"]);
    await shots(page, "frame-" + c.lang);
    await p.check();
    await p.close();
  }
});

test("a plain browser: nothing is sent and nothing fails", async () => {
  const p = await openPage(browser, host, {app: false});
  await p.page.waitForLoadState("networkidle");
  assert.equal(await p.page.evaluate(() => typeof window.__ipc), "undefined");
  // the page defines only its log function and the app's callbacks
  const own = await p.page.evaluate(() => {
    const frame = document.createElement("iframe");
    document.body.append(frame);
    const base = new Set(Object.getOwnPropertyNames(frame.contentWindow));
    frame.remove();
    return Object.getOwnPropertyNames(window).filter((n) => !base.has(n)).sort();
  });
  const allowed = ["pellixDragOver", "pellixDragging", "pellixDropped", "pellixGalleryClosed", "pellixLog",
    "pellixSetExportFolder", "pellixSetFolder"];
  assert.deepEqual(own.filter((n) => !allowed.includes(n)), []);
  assert.ok(own.includes("pellixLog") && own.includes("pellixSetFolder"), own.join());
  await p.check();
  await p.close();
});

test("the token: the page's requests carry it, the server refuses requests without it", async () => {
  const p = await openPage(browser, host);
  const {page} = p;
  const token = await page.evaluate(() => document.querySelector('meta[name="pellix-token"]').content);
  assert.equal(token, host.token);
  assert.ok(p.requests.some((r) => r.path === "/api/events"), "the page loaded the events");
  for (const r of p.requests) assert.equal(r.headers["x-pellix-token"], token, r.path);
  const status = (headers) => page.evaluate((h) => fetch("/api/events", {headers: h}).then((r) => r.status), headers);
  assert.equal(await status({"X-Pellix-Token": token}), 200);
  assert.equal(await status({}), 403);
  assert.equal(await status({"X-Pellix-Token": "0".repeat(32)}), 403);
  await p.check();
  await p.close();
});
