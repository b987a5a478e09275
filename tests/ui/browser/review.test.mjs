// Review and clean-up in Chromium against the real server: the review keys
// and where they are ignored, one confirmation while one is being sent, the
// badges; the clean-up strictness, the preselection and the hiding post.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import crypto from "node:crypto";
import path from "node:path";
import {execFileSync} from "node:child_process";
import {startHost, launchBrowser, openPage, shot} from "../kit.mjs";

let host;
let browser;
let event;
let confirmed;
let review;
// Candidates of the three review photos, in the server's order.
let candidates;

// Rows the seed has no words for, written straight into the test library.
function sql(statement) {
  execFileSync("sqlite3", [path.join(host.dir, "library.sqlite"), statement]);
}
function addNumber(asset, display, state) {
  sql(`INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, locked_manual,
       updated_at) SELECT '${crypto.randomUUID()}', id, event_id, '${display}', '${display}', 'auto_local', '${state}', 0,
       '2026-05-01T08:00:00Z' FROM assets WHERE id = '${asset}'`);
}
function quality(asset, sharpness, brightness) {
  sql(`UPDATE assets SET quality_json = '${JSON.stringify({brightness, clipped_high: 0, clipped_low: 0, sharpness})}'
       WHERE id = '${asset}'`);
}

before(async () => {
  host = await startHost({events: [{name: "Gara", photos: {CONFIRMED: 6, REVIEW_REQUIRED: 3}},
    {name: "Tranquilla", photos: {CONFIRMED: 1}, created_at: "2020-01-01T00:00:00Z"}]});
  event = host.events[0].id;
  confirmed = host.events[0].assets.slice(0, 6);
  review = host.events[0].assets.slice(6);
  // twelve candidates on the first, three and a confirmed 7 on the second, one on the third
  for (let i = 1; i <= 11; i++) addNumber(review[0], String(200 + i), "review");
  addNumber(review[1], "301", "review");
  addNumber(review[1], "302", "review");
  addNumber(review[1], "7", "confirmed");
  candidates = [["106", ...Array.from({length: 11}, (_, i) => String(201 + i))], ["107", "301", "302"], ["108"]];
  // sharp and even photos, one blurred, one a little soft, one dark, one burnt
  [[100, 120], [100, 120], [25, 120], [40, 120], [100, 20], [100, 240]].forEach(([s, b], i) => quality(confirmed[i], s, b));
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
});

async function openEvent(page, name) {
  await page.locator(".event-tile", {hasText: name}).first().click();
  await page.locator("#steps-row").waitFor();
}
async function more(page, entry) {
  await page.locator("#more-btn").click();
  await page.locator(`[data-more="${entry}"]`).click();
}
const left = (page) => page.locator(".review-left").textContent();

// Confirm and reject answered by the test, their bodies recorded.
async function recordDecisions(page) {
  const sent = [];
  await page.route((u) => u.pathname === "/api/review/confirm" || u.pathname === "/api/review/reject", (route) => {
    sent.push([new URL(route.request().url()).pathname.split("/").pop(), JSON.parse(route.request().postData())]);
    return route.fulfill({status: 200, contentType: "application/json", body: '{"ok":true}'});
  });
  return sent;
}

test("review keys: digits within and past the candidates, reject, skip, and where keys are ignored", async () => {
  const p = await openPage(browser, host);
  const {page} = p;
  const sent = await recordDecisions(page);
  await openEvent(page, "Gara");
  assert.equal(await page.locator("#more-badge").textContent(), "3");
  await more(page, "review");
  await page.locator(".review-pick").first().waitFor();
  // twelve candidates offer the first nine, each with its key
  assert.deepEqual(await page.locator(".review-pick").allTextContents(),
    candidates[0].slice(0, 9).map((c, i) => (i + 1) + "#" + c));
  assert.equal(await left(page), "3 da rivedere");
  await page.waitForFunction(() => document.querySelector(".review-img").complete);
  await shot(page, "review-it-1120");

  const ignored = async (why) => {
    assert.deepEqual(sent, [], why);
    assert.equal(await left(page), "3 da rivedere", why);
    assert.equal(await page.locator(".review-known").count(), 0, why);
  };
  for (const key of ["Control+1", "Alt+1", "Meta+1", "Control+Backspace", "0", "Enter", "ArrowLeft"]) {
    await page.keyboard.press(key);
    await ignored(key);
  }
  // a field, an open dialog
  await page.evaluate(() => {
    const field = document.createElement("input");
    field.id = "probe";
    document.querySelector("[data-view=review]").append(field);
    field.focus();
  });
  for (const key of ["1", "Backspace", " "]) await page.keyboard.press(key);
  await page.evaluate(() => document.getElementById("probe").remove());
  await ignored("a field");
  await page.evaluate(() => document.getElementById("name-dialog").showModal());
  for (const key of ["1", "Delete", "ArrowRight"]) await page.keyboard.press(key);
  await page.evaluate(() => {
    document.getElementById("name-dialog").close();
    document.activeElement.blur();
  });
  await ignored("a dialog");

  // Space and → skip: the second photo, with its confirmed number, then the third, then the first again.
  await page.keyboard.press(" ");
  assert.equal(await page.locator(".review-known").textContent(), "Già confermati: #7");
  await page.keyboard.press("ArrowRight");
  assert.deepEqual(await page.locator(".review-pick").allTextContents(), ["1#108"]);
  await page.keyboard.press(" ");
  assert.equal((await page.locator(".review-pick").allTextContents()).length, 9);
  assert.deepEqual(sent, []);

  await page.keyboard.press("9");
  await page.waitForFunction(() => document.querySelector(".review-left").textContent === "2 da rivedere");
  assert.deepEqual(sent.shift(), ["confirm", {event_id: event, asset_id: review[0], number: candidates[0][8]}]);
  // three candidates: 5 does nothing, Delete rejects them all
  await page.keyboard.press("5");
  assert.deepEqual(sent, []);
  await page.keyboard.press("Delete");
  await page.waitForFunction(() => document.querySelector(".review-left").textContent === "1 da rivedere");
  assert.deepEqual(sent.shift(), ["reject", {event_id: event, asset_id: review[1]}]);
  // a lone skip keeps the photo
  await page.keyboard.press(" ");
  assert.equal(await left(page), "1 da rivedere");
  assert.deepEqual(await page.locator(".review-pick").allTextContents(), ["1#108"]);
  await page.keyboard.press("Backspace");
  await page.locator(".review-empty").waitFor();
  assert.deepEqual(sent.shift(), ["reject", {event_id: event, asset_id: review[2]}]);
  await page.keyboard.press("Delete");
  assert.deepEqual(sent, []);
  assert.equal(await page.locator(".review-empty h2").textContent(), "Niente da rivedere");
  await p.check();
  await p.close();
});

test("a held confirmation: a second 1 sends nothing; the badges follow the server's count", async () => {
  const p = await openPage(browser, host, {languages: ["de"]});
  const {page} = p;
  let release;
  const held = new Promise((r) => { release = r; });
  let confirms = 0;
  await page.route((u) => u.pathname === "/api/review/confirm", async (route) => {
    confirms += 1;
    await held;
    await route.continue();
  });
  await openEvent(page, "Gara");
  await more(page, "review");
  await page.locator(".review-pick").first().waitFor();
  await shot(page, "review-de-1120");
  await page.keyboard.press("1");
  await page.keyboard.press("1");
  await page.locator(".review-pick").first().click();
  await page.waitForTimeout(200);
  assert.equal(confirms, 1);
  release();
  await page.waitForFunction(() => document.querySelector(".review-left").textContent === "2 zu prüfen");
  await page.waitForFunction(() => document.getElementById("more-badge").textContent === "2");
  assert.equal(confirms, 1);
  assert.equal(await page.locator("#review-count").textContent(), "2");
  assert.equal(await page.locator("#more-badge").isVisible(), true);
  // an event with nothing to review hides the badge
  await page.locator("#event-home").click();
  await openEvent(page, "Tranquilla");
  await page.waitForFunction(() => document.getElementById("more-badge").hidden);
  await more(page, "review");
  await page.locator(".review-empty").waitFor();
  await shot(page, "review-empty-de-1120");
  await p.check();
  await p.close();
});

test("clean-up: strictness reloads without measuring and restores the preselection; hiding posts the chosen ids", async () => {
  const hostile = '<img src=x onerror="window.__owned=1">';
  for (const languages of [["it"], ["de"]]) {
    const p = await openPage(browser, host, {languages});
    const {page} = p;
    const hides = [];
    page.on("request", (r) => {
      if (new URL(r.url()).pathname === "/api/photos/hide") hides.push(JSON.parse(r.postData()));
    });
    await page.evaluate(({id, name}) => fetch("/api/photos/rename", {method: "POST",
      headers: {"content-type": "application/json", "X-Pellix-Token": document.querySelector('meta[name="pellix-token"]').content},
      body: JSON.stringify({asset_id: id, name})}), {id: confirmed[4], name: hostile});
    await openEvent(page, "Gara");
    await more(page, "cleanup");
    const cards = page.locator(".cleanup-card");
    const ids = () => cards.evaluateAll((els) => els.map((el) => el.dataset.id));
    const chosen = () => page.locator('.cleanup-card .pick[aria-pressed="true"]').count();
    await page.waitForFunction(() => document.querySelectorAll(".cleanup-card").length === 3);
    assert.deepEqual(await ids(), [confirmed[2], confirmed[4], confirmed[5]]);
    assert.equal(await chosen(), 3);
    // the hostile name stays text
    assert.equal(await page.locator(`.cleanup-card[data-id="${confirmed[4]}"] .name`).textContent(), hostile);
    assert.equal(await page.locator(".cleanup-card img").count(), 3);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    if (languages[0] === "it") {
      assert.equal(await page.locator(".cleanup-info").textContent(), "6 di 9 foto controllate");
      assert.deepEqual(await page.locator(`.cleanup-card[data-id="${confirmed[5]}"] .chip`).allTextContents(), ["bruciata"]);
    } else {
      assert.deepEqual(await page.locator(`.cleanup-card[data-id="${confirmed[4]}"] .chip`).allTextContents(), ["zu dunkel"]);
    }
    await shot(page, "cleanup-" + languages[0] + "-1120");

    await page.locator(`.cleanup-card[data-id="${confirmed[2]}"] .pick`).click();
    assert.equal(await chosen(), 2);
    const strict = languages[0] === "it" ? "Severa" : "Streng";
    const gentle = languages[0] === "it" ? "Delicata" : "Sanft";
    const before = p.requests.length;
    await page.locator(".joined button", {hasText: strict}).click();
    await page.waitForFunction(() => document.querySelectorAll(".cleanup-card").length === 4);
    assert.equal(await chosen(), 4);
    await page.locator(".joined button", {hasText: gentle}).click();
    await page.waitForFunction(() => document.querySelectorAll(".cleanup-card").length === 2);
    assert.equal(await chosen(), 2);
    assert.equal(await page.locator(".joined button", {hasText: gentle}).getAttribute("aria-pressed"), "true");
    const later = p.requests.slice(before).map((r) => r.path + r.query);
    assert.deepEqual(later.filter((r) => r.startsWith("/api/cleanup")),
      [`/api/cleanup?event=${event}&strictness=strict`, `/api/cleanup?event=${event}&strictness=gentle`]);
    assert.equal(later.some((r) => r.startsWith("/api/quality")), false);

    // the viewer over the suggestions
    await page.locator(`.cleanup-card[data-id="${confirmed[4]}"] button.thumb`).click();
    await page.locator("#lightbox").waitFor();
    await page.keyboard.press("ArrowRight");
    assert.match(await page.locator(".lb-img").getAttribute("src"), new RegExp(confirmed[5]));
    await page.keyboard.press("Escape");

    await page.locator(`.cleanup-card[data-id="${confirmed[4]}"] .pick`).click();
    const hide = page.locator(".cleanup-head button");
    assert.equal(await hide.textContent(), languages[0] === "it" ? "Nascondi le 1 selezionate" : "Die 1 ausgewählten ausblenden");
    await hide.click();
    await page.locator("#toasts .toast.ok").waitFor();
    assert.deepEqual(hides, [{event_id: event, asset_ids: [confirmed[5]], hidden: true, reason: "pulizia"}]);
    if (languages[0] === "it") {
      assert.equal(await page.locator("#toasts .toast.ok p").textContent(),
        "1 foto nascoste. Le puoi ripristinare da Foto → Nascoste.");
      await page.waitForFunction(() => document.querySelector(".cleanup-info").textContent === "6 di 9 foto controllate · 1 nascoste");
    }
    await page.waitForFunction(() => document.querySelectorAll(".cleanup-card").length === 1);
    assert.equal(await chosen(), 1);
    await shot(page, "cleanup-after-" + languages[0] + "-1120");
    // the toast's action opens the hidden photos
    await page.locator("#toasts .toast.ok button").first().click();
    await page.waitForFunction(() => !document.querySelector("[data-view=photos]").hidden);
    assert.equal(await page.locator("[data-view=photos] .photo-card").count(), 1);
    // bring it back for the next language
    await page.evaluate(({event, id}) => fetch("/api/photos/hide", {method: "POST",
      headers: {"content-type": "application/json", "X-Pellix-Token": document.querySelector('meta[name="pellix-token"]').content},
      body: JSON.stringify({event_id: event, asset_ids: [id], hidden: false})}), {event, id: confirmed[5]});
    // the review keys do nothing while the viewer is open
    await more(page, "review");
    await page.locator(".review-pick").first().waitFor();
    const count = await left(page);
    const decisions = await recordDecisions(page);
    await page.evaluate(() => { document.getElementById("lightbox").hidden = false; });
    for (const key of ["1", "Backspace", " "]) await page.keyboard.press(key);
    await page.evaluate(() => { document.getElementById("lightbox").hidden = true; });
    assert.deepEqual(decisions, []);
    assert.equal(await left(page), count);
    await p.check();
    await p.close();
  }
});
