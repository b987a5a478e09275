// Export view, settings page, support dialog and update banner in Chromium
// against the real server; the product web service's routes are doubles.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {startHost, launchBrowser, openPage, fake, shot, shots, toasts, shownViews, goTo, eventually} from "../kit.mjs";

let host;
let browser;
const ev = {};

before(async () => {
  host = await startHost({
    events: [{name: "Gara", photos: {CONFIRMED: 3, HIDDEN: 1}, numbers: 2, riders: [{number: "1", name: "Mario"}]}],
    settings: {studio_name: "Foto Rossi", photographer_name: "Elio Rossi", email: "elio@rossi.it", watermark: "1"},
  });
  for (const e of host.events) ev[e.name] = e;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
});

const open = (options = {}) => openPage(browser, host, {...options, storage: {event: ev.Gara.id, ...(options.storage || {})}});
// The JSON bodies the page posted to a path.
function posted(page, pathname) {
  const bodies = [];
  page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === pathname) bodies.push(JSON.parse(r.postData()));
  });
  return bodies;
}
const api = (page, pathname) => page.evaluate((p) => fetch(p, {headers: {"X-Pellix-Token":
  document.querySelector('meta[name="pellix-token"]').content}}).then((r) => r.json()), pathname);
const waitToast = async (page, re) => {
  await eventually(async () => (await toasts(page)).some((t) => re.test(t.text)), 8000);
  return (await toasts(page)).find((t) => re.test(t.text));
};

test("export: the folder round trip, the numbers sent and the real report", async () => {
  const dest = path.join(host.dir, "export out");
  const p = await open();
  const {page} = p;
  const bodies = posted(page, "/api/export");
  await goTo(page, "export");
  assert.deepEqual(await shownViews(page), ["export"]);
  assert.match(await page.locator("#export-help").textContent(), /\(Rider_46, Rider_93…\)/);
  assert.equal(await page.locator('input[name="export-kind"]:checked').getAttribute("value"), "both");
  await shots(page, "export-it");
  // the folder picker is the app's; its answer fills the field
  await page.click("#export-pick");
  assert.deepEqual((await p.sent()).at(-1), "pick-export-folder");
  await page.evaluate((d) => window.pellixSetExportFolder(d), "  " + dest + " ");
  assert.equal(await page.inputValue("#export-dest"), "  " + dest + " ");
  await page.fill("#export-numbers", "#1 2,");
  await page.click("#export-go");
  const report = await waitToast(page, /file esportati/);
  assert.deepEqual(bodies[0], {event_id: ev.Gara.id, destination: dest, numbers: ["1", "2"], kind: "both"});
  assert.deepEqual(report, {kind: "ok", text: `3 file esportati in ${dest}.`, action: null});
  assert.deepEqual(fs.readdirSync(dest).sort(), ["Rider_1", "Rider_2"]);
  assert.equal(fs.readdirSync(path.join(dest, "Rider_1")).length, 2);
  // the same export again finds its files; the raw kind has nothing to copy
  await page.check('input[name="export-kind"][value="jpeg"]');
  await page.fill("#export-numbers", "");
  await page.click("#export-go");
  assert.equal((await waitToast(page, /già presenti/)).text, `0 file esportati in ${dest}, 3 già presenti.`);
  assert.deepEqual(bodies[1], {event_id: ev.Gara.id, destination: dest, numbers: [], kind: "jpeg"});
  // an empty destination is the server's to refuse
  await page.fill("#export-dest", "   ");
  await page.click("#export-go");
  assert.ok(await waitToast(page, /^Scegli la cartella dove esportare\.$/));
  await p.check();
  await p.close();

  // outside the app the button focuses the field
  const plain = await open({app: false, wait: false});
  await plain.page.waitForLoadState("networkidle");
  await goTo(plain.page, "export");
  await plain.page.click("#export-pick");
  assert.equal(await plain.page.evaluate(() => document.activeElement.id), "export-dest");
  await plain.close();
});

test("keywords: the sidecar job writes next to the originals", async () => {
  const p = await open({languages: ["de"]});
  const {page} = p;
  await goTo(page, "export");
  await shots(page, "export-de");
  await page.click("#xmp-go");
  assert.equal((await waitToast(page, /\.xmp/)).text, "3 .xmp-Dateien geschrieben.");
  await p.check();
  await p.close();
});

test("settings round trip: fields, check boxes, the empty prefix and the export help", async () => {
  const p = await open();
  const {page} = p;
  await goTo(page, "settings");
  assert.deepEqual(await shownViews(page), ["settings"]);
  const values = () => page.evaluate(() => Object.fromEntries([...document.querySelectorAll("#settings-form [name]")]
    .map((el) => [el.name, el.type === "checkbox" ? el.checked : el.value])));
  assert.deepEqual(await values(), {photographer_name: "Elio Rossi", studio_name: "Foto Rossi", email: "elio@rossi.it",
    phone: "", website: "", rider_message: "", watermark: true, folder_prefix: "", default_preset: false});
  const limits = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll("#settings-form [maxlength]")]
    .map((el) => [el.name, el.maxLength])));
  assert.deepEqual(limits, {photographer_name: 120, studio_name: 120, email: 200, phone: 60, website: 200,
    rider_message: 300, folder_prefix: 40});
  assert.equal(await page.locator("#fact-version").textContent(), "0.5.1");
  assert.equal(await page.locator("#fact-library").textContent(), path.join(host.dir, "library.sqlite"));
  await shots(page, "settings-it");

  await page.fill("#set-folder_prefix", "Pilota-");
  await page.fill("#set-phone", "333 1234567");
  await page.uncheck("#set-watermark");
  await page.check("#set-default_preset");
  await page.click("#settings-save");
  assert.ok(await waitToast(page, /^Impostazioni salvate\.$/));
  let stored = (await api(page, "/api/settings")).settings;
  assert.deepEqual([stored.folder_prefix, stored.phone, stored.watermark, stored.default_preset],
    ["Pilota-", "333 1234567", "", "auto"]);
  await goTo(page, "export");
  assert.match(await page.locator("#export-help").textContent(), /\(Pilota-46, Pilota-93…\)/);

  await goTo(page, "settings");
  assert.equal(await page.inputValue("#set-folder_prefix"), "Pilota-");
  await page.fill("#set-folder_prefix", "");
  await page.uncheck("#set-default_preset");
  await page.check("#set-watermark");
  await page.click("#settings-save");
  await eventually(async () => (await page.inputValue("#set-folder_prefix")) === "Rider_");
  stored = (await api(page, "/api/settings")).settings;
  assert.deepEqual([stored.folder_prefix, stored.watermark, stored.default_preset], ["Rider_", "1", ""]);
  await goTo(page, "export");
  assert.match(await page.locator("#export-help").textContent(), /\(Rider_46, Rider_93…\)/);

  // a refusal keeps what was typed
  await fake(page, "/api/settings", (req) => (req.method() === "POST"
    ? {status: 400, body: {error: "Impostazione sconosciuta: colore"}} : undefined));
  await goTo(page, "settings");
  await page.fill("#set-studio_name", "Nuovo nome");
  await page.click("#settings-save");
  assert.ok(await waitToast(page, /^Impostazione sconosciuta: colore$/));
  assert.equal(await page.inputValue("#set-studio_name"), "Nuovo nome");
  await p.close();
});

test("the language menu stores the choice and the reloaded page tells the app", async () => {
  const p = await open();
  const {page} = p;
  await goTo(page, "settings");
  assert.equal(await page.inputValue("#settings-lang"), "it");
  await Promise.all([page.waitForEvent("load"), page.selectOption("#settings-lang", "de")]);
  await eventually(async () => (await p.logs()).some((l) => l.startsWith("started")), 5000);
  assert.deepEqual(await p.sent(), ["lang:de"]);
  assert.equal(await page.evaluate(() => localStorage.getItem("pellix.lang")), "de");
  await goTo(page, "settings");
  assert.equal(await page.inputValue("#settings-lang"), "de");
  assert.equal(await page.locator("#settings-form legend").first().textContent(), "Profil des Fotografen");
  await shots(page, "settings-de");
  await p.check();
  await p.close();
});

test("support: the profile's e-mail only while the field is empty, a failure kept in the dialog", async () => {
  let release;
  const held = new Promise((r) => { release = r; });
  let supportAnswer = {status: 400, body: {error: "Troppi messaggi in un'ora: riprova più tardi."}};
  const sent = [];
  const p = await open({before: async (page) => {
    await page.route((u) => u.pathname === "/api/studio", async (route) => {
      await held;
      await route.continue();
    });
    await fake(page, "/api/support", (req) => { sent.push(JSON.parse(req.postData())); return supportAnswer; });
  }});
  const {page} = p;
  await page.click("#support-open");
  assert.equal(await page.locator("#support-dialog").evaluate((d) => d.open), true);
  await page.fill("#support-email", "io@esempio.it");
  release();
  await eventually(() => p.requests.some((r) => r.path === "/api/studio"));
  await page.waitForTimeout(100);
  assert.equal(await page.inputValue("#support-email"), "io@esempio.it");
  await shots(page, "support-it");

  // the message is required by the form itself
  await page.click("#support-send");
  assert.equal(sent.length, 0);
  await page.fill("#support-message", "La lettura si ferma.");
  await page.click("#support-send");
  await eventually(async () => (await page.locator("#support-error").textContent()) !== "");
  assert.equal(await page.locator("#support-error").textContent(), "Troppi messaggi in un'ora: riprova più tardi.");
  assert.equal(await page.locator("#support-dialog").evaluate((d) => d.open), true);
  assert.equal(await page.inputValue("#support-message"), "La lettura si ferma.");
  assert.equal(await page.locator("#support-send").isEnabled(), true);
  assert.deepEqual(sent[0], {message: "La lettura si ferma.", email: "io@esempio.it", include_log: true, lang: "it"});

  // closed and opened again: the typed address stays, the error line is cleared
  await page.click("#support-dialog button.ghost");
  await page.click("#support-open");
  assert.equal(await page.inputValue("#support-email"), "io@esempio.it");
  assert.equal(await page.locator("#support-error").textContent(), "");
  supportAnswer = {status: 200, body: {ok: true}};
  await page.uncheck("#support-log");
  await page.click("#support-send");
  assert.deepEqual(await waitToast(page, /Messaggio inviato/), {kind: "ok", text: "Messaggio inviato. Ti rispondiamo per email.", action: null});
  assert.equal(await page.locator("#support-dialog").evaluate((d) => d.open), false);
  assert.equal(sent[1].include_log, false);

  // an empty field takes the profile's address
  await page.click("#support-open");
  assert.equal(await page.inputValue("#support-message"), "");
  await page.fill("#support-email", "");
  await page.click("#support-dialog button.ghost");
  await page.click("#support-open");
  await eventually(async () => (await page.inputValue("#support-email")) === "elio@rossi.it");
  assert.equal(await page.inputValue("#support-email"), "elio@rossi.it");
  await p.check();
  await p.close();
});

test("update banner: after 3 s, the download, later, and never once the kiosk was on", async () => {
  const update = {available: true, current: "0.5.1", latest: "0.6.0", url: host.url + "download?lang=it"};
  const withUpdate = (page) => fake(page, "/api/update", update);
  const p = await open({clock: true, before: withUpdate});
  const {page} = p;
  await page.clock.runFor(2900);
  assert.equal(await page.locator("#update-banner").isVisible(), false);
  await page.clock.runFor(200);
  await eventually(() => page.locator("#update-banner").isVisible());
  assert.equal(await page.locator("#update-banner-text").textContent(),
    "È disponibile Pellix 0.6.0 (hai la 0.5.1). Scaricala e installala sopra questa: eventi e foto restano dove sono.");
  await shot(page, "update-banner-it");
  await page.click("#update-download");
  assert.equal((await p.sent()).at(-1), "open-download");
  await page.click("#update-later");
  assert.equal(await page.locator("#update-banner").isVisible(), false);
  await page.clock.runFor(10000);
  assert.equal(await page.locator("#update-banner").isVisible(), false);
  await p.close();

  // outside the app the download opens the answer's address in a new tab
  const plain = await open({app: false, wait: false, clock: true, before: withUpdate});
  await plain.page.waitForLoadState("networkidle");
  await plain.page.clock.runFor(3100);
  await eventually(() => plain.page.locator("#update-banner").isVisible());
  const [tab] = await Promise.all([plain.context.waitForEvent("page"), plain.page.click("#update-download")]);
  await tab.waitForURL(update.url);
  await plain.close();

  // no update: nothing shown
  const none = await open({clock: true, before: (page) => fake(page, "/api/update", {...update, available: false})});
  await none.page.clock.runFor(3100);
  await eventually(() => none.requests.some((r) => r.path === "/api/update"));
  assert.equal(await none.page.locator("#update-banner").isVisible(), false);
  await none.close();

  // the kiosk came and went before the check: no banner in this start
  const k = await open({clock: true, before: withUpdate});
  await goTo(k.page, "gallery");
  await k.page.click("#share-btn");
  await k.page.click('[data-share="rider"]');
  await k.page.fill("#pin-field", "2468");
  await k.page.click("#pin-ok");
  await k.page.locator("#rider-screen").waitFor({state: "visible"});
  await k.page.click("#rider-exit");
  await k.page.fill("#pin-field", "2468");
  await k.page.click("#pin-ok");
  await k.page.locator("#app").waitFor({state: "visible"});
  await k.page.clock.runFor(3100);
  await eventually(() => k.requests.some((r) => r.path === "/api/update"));
  await k.page.waitForTimeout(100);
  assert.equal(await k.page.locator("#update-banner").isVisible(), false);
  await k.check();
  await k.close();
});
