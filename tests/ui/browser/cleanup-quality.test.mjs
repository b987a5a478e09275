// The clean-up view over the real quality check: generated sharp, blurred,
// dark and burnt JPEGs imported and measured by the server's own jobs, then
// suggested, chosen and hidden in the page.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {startHost, launchBrowser, openPage, goTo, shot} from "../kit.mjs";

let host;
let browser;

async function call(path, body) {
  const res = await fetch(host.url.replace(/\/$/, "") + path, body === undefined ? {headers: {"X-Pellix-Token": host.token}}
    : {method: "POST", headers: {"X-Pellix-Token": host.token, "content-type": "application/json"}, body: JSON.stringify(body)});
  assert.equal(res.status, 200, path);
  return res.json();
}

// Starts a job and follows it to its end; answers the last job record.
async function runJob(path, body) {
  await call(path, body);
  for (let i = 0; i < 600; i++) {
    const job = await call("/api/job");
    if (!job.running) return job;
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.fail(path + " did not finish");
}

before(async () => {
  host = await startHost({events: [{name: "Pulizia vera"}], quality_folder: true});
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
});

test("the real quality job's suggestions: blurred, dark and burnt with their reasons, the sharp one kept; hiding posts the chosen", async () => {
  const event = host.events[0].id;
  const imported = await runJob("/api/import", {event_id: event, path: host.quality_folder});
  assert.equal(imported.kind, "import");
  assert.equal(imported.report.assets_created, 4);
  const measured = await runJob("/api/quality", {event_id: event});
  assert.equal(measured.kind, "quality");

  const p = await openPage(browser, host);
  const {page} = p;
  const hides = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/photos/hide") hides.push(JSON.parse(r.postData()));
  });
  await page.locator(".event-tile", {hasText: "Pulizia vera"}).first().click();
  await page.locator("#steps-row").waitFor();
  await goTo(page, "cleanup");
  await page.waitForFunction(() => document.querySelectorAll(".cleanup-card").length > 0);
  assert.equal(await page.locator(".cleanup-info").textContent(), "4 di 4 foto controllate");
  const cards = () => page.locator(".cleanup-card").evaluateAll((els) => els.map((el) => ({
    id: el.dataset.id,
    name: el.querySelector(".name").textContent,
    reasons: [...el.querySelectorAll(".chip")].map((c) => c.textContent),
    chosen: el.querySelector(".pick").getAttribute("aria-pressed") === "true",
  })));
  const shown = await cards();
  assert.deepEqual(Object.fromEntries(shown.map((c) => [c.name, c.reasons])),
    {"blurred.jpg": ["mossa o sfocata"], "dark.jpg": ["troppo scura"], "burnt.jpg": ["bruciata"]});
  assert.ok(shown.every((c) => c.chosen), "every suggestion starts chosen");
  await shot(page, "cleanup-quality-it-1120");

  // keep the burnt one, hide the other two
  const burnt = shown.find((c) => c.name === "burnt.jpg");
  await page.locator(`.cleanup-card[data-id="${burnt.id}"] .pick`).click();
  const hide = page.locator(".cleanup-head button");
  assert.equal(await hide.textContent(), "Nascondi le 2 selezionate");
  await hide.click();
  await page.locator("#toasts .toast.ok").waitFor();
  assert.deepEqual(hides, [{event_id: event, asset_ids: shown.filter((c) => c !== burnt).map((c) => c.id),
    hidden: true, reason: "pulizia"}]);
  await page.waitForFunction(() => document.querySelector(".cleanup-info").textContent === "4 di 4 foto controllate · 2 nascoste");
  assert.deepEqual((await cards()).map((c) => c.name), ["burnt.jpg"]);
  await p.check();
  await p.close();
});
