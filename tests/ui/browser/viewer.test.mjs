// The photo viewer in Chromium against the real server: keys from the viewer
// and from a side-panel field, hiding from a filtered list, looks, compare,
// the reveal button, the focus and the picture's address on closing.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {startHost, launchBrowser, openPage, fake, shot} from "../kit.mjs";

let host;
let browser;
let ids;

before(async () => {
  host = await startHost({events: [{name: "Gara", photos: {CONFIRMED: 3, REVIEW_REQUIRED: 1},
    riders: [{number: "1", name: "Mario", team: "Rossi", class: "Pro"}]}]});
  ids = host.events[0].assets;
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
});

// The full photo list of the event, optionally on one status tab.
async function allPhotos(page, tab) {
  await page.locator(".event-tile").first().click();
  await page.locator("#more-btn").click();
  await page.locator('[data-more="all"]').click();
  if (tab) await page.locator(".tab", {hasText: tab}).click();
  await page.locator(".photo-card").first().waitFor();
}

const current = (page) => page.evaluate(() => {
  const src = document.querySelector("#lightbox .lb-img").getAttribute("src");
  return src && decodeURIComponent(src.split("/view/")[1].split("?")[0]);
});
const toastText = (page) => page.locator("#toasts .toast p").last().textContent();
// A POST of the test itself, with the page's token.
const api = (page, path, body) => page.evaluate(({path, body}) => fetch(path, {method: "POST",
  headers: {"content-type": "application/json", "X-Pellix-Token": document.querySelector('meta[name="pellix-token"]').content},
  body: JSON.stringify(body)}).then((r) => r.json()), {path, body});
const posts = (p) => p.requests.filter((r) => r.method === "POST").map((r) => r.path);

test("keys: both ends, a side-panel field, Escape twice, the focus back on the card", async () => {
  const p = await openPage(browser, host);
  const {page} = p;
  await allPhotos(page);
  await page.locator(`.photo-card[data-id="${ids[0]}"] button.thumb`).click();
  const box = page.locator("#lightbox");
  await box.waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), "lightbox");
  const rows = [
    ["ArrowLeft", ids[0]], ["ArrowRight", ids[1]], ["ArrowRight", ids[2]], ["ArrowRight", ids[3]],
    ["ArrowRight", ids[3]], ["ArrowLeft", ids[2]],
  ];
  for (const [key, want] of rows) {
    await page.keyboard.press(key);
    assert.equal(await current(page), want, key);
  }
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.locator(".lb-next").isDisabled(), true);
  assert.equal(await page.locator(".lb-prev").isDisabled(), false);

  // In the numbers field the arrows move the caret; Escape leaves the field, a second closes.
  const field = page.locator(".lb-panel input").nth(1);
  await field.fill("46, 93");
  await field.press("ArrowLeft");
  await field.press("ArrowLeft");
  assert.equal(await field.evaluate((el) => el.selectionStart), 4);
  assert.equal(await current(page), ids[3]);
  await field.press("Escape");
  assert.equal(await box.isVisible(), true);
  assert.equal(await page.evaluate(() => document.activeElement.id), "lightbox");
  await page.keyboard.press("Escape");
  assert.equal(await box.isVisible(), false);
  assert.equal(await page.evaluate(() => document.querySelector("#lightbox .lb-img").getAttribute("src")), null);
  assert.equal(await page.evaluate(() => document.activeElement.closest("[data-id]").dataset.id), ids[0]);
  assert.deepEqual(posts(p), []);
  await p.check();
  await p.close();
});

test("a photo hidden from a filtered list stays until closing; look messages by changed; compare sends nothing", async () => {
  const p = await openPage(browser, host, {languages: ["en"]});
  const {page} = p;
  await api(page, "/api/photos/look", {event_id: host.events[0].id, asset_ids: [ids[2]], look: "bw"});
  await allPhotos(page, "Confirmed");
  assert.equal(await page.locator(".photo-card").count(), 3);
  await page.locator(`.photo-card[data-id="${ids[1]}"] button.thumb`).click();
  const hide = page.locator(".lb-panel button", {hasText: "Hide"});
  await hide.click();
  await page.locator(".lb-panel button", {hasText: "Show again"}).waitFor();
  assert.equal(await toastText(page), "Photo hidden: neither the riders nor the export will see it.");
  assert.equal(await current(page), ids[1]);
  await page.keyboard.press("ArrowRight");
  assert.equal(await current(page), ids[2]);
  await page.keyboard.press("ArrowLeft");
  assert.equal(await current(page), ids[1]);
  assert.match(await page.locator(".lb-badges").textContent(), /Hidden/);
  await page.locator(".lb-panel button", {hasText: "Show again"}).click();
  await page.locator(".lb-panel button", {hasText: "Hide"}).waitFor();
  assert.equal(await toastText(page), "Photo visible again.");

  // The look's message follows `changed`; the page is redrawn from the list.
  for (const [changed, message] of [[0, "This photo is already fine: no difference."], [1, "Photo improved."]]) {
    const look = (u) => u.pathname === "/api/photos/look";
    await page.route(look, (route) => route.fulfill({
      status: 200, contentType: "application/json", body: JSON.stringify({changed})}));
    await page.locator(".lb-panel button", {hasText: "✨ Improve this photo"}).click();
    await page.waitForFunction((m) => document.querySelector("#toasts").textContent.includes(m), message);
    await page.unroute(look);
  }
  // A photo with a look: compare flips only the picture, removal says so.
  await page.keyboard.press("ArrowRight");
  const compare = page.locator(".lb-panel button", {hasText: "See the original"});
  await compare.waitFor();
  const before = posts(p).length;
  const src = await page.locator(".lb-img").getAttribute("src");
  assert.match(src, /\?look=bw$/);
  await compare.click();
  assert.equal(await page.locator(".lb-img").getAttribute("src"), src + "&original=1");
  assert.equal(await page.locator(".lb-panel button", {hasText: "See with the effect"}).count(), 1);
  assert.equal(await page.locator(".lb-panel button", {hasText: "Remove improvement"}).count(), 1);
  assert.equal(posts(p).length, before);
  await page.locator(".lb-panel button", {hasText: "Remove improvement"}).click();
  await page.locator(".lb-panel button", {hasText: "✨ Improve this photo"}).waitFor();
  assert.equal(await toastText(page), "Improvement removed.");
  assert.equal(await compare.isVisible(), false);
  await shot(page, "viewer-en-800", {width: 800});
  await page.keyboard.press("Escape");
  // nothing stayed hidden: the three confirmed photos are all in the grid
  assert.equal(await page.locator(".photo-card").count(), 3);
  assert.deepEqual(posts(p).filter((x) => x !== "/api/photos/look"), ["/api/photos/hide", "/api/photos/hide"]);
  await p.check();
  await p.close();
});

test("hiding for good: the filtered grid loses the photo once the viewer closes", async () => {
  const p = await openPage(browser, host);
  const {page} = p;
  await allPhotos(page, "Confermate");
  await page.locator(`.photo-card[data-id="${ids[2]}"] button.thumb`).click();
  await page.locator(".lb-panel button", {hasText: "Nascondi"}).click();
  await page.locator(".lb-panel button", {hasText: "Mostra di nuovo"}).waitFor();
  assert.equal(await page.locator(".lb-next").isDisabled(), true);
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowRight");
  assert.equal(await current(page), ids[2]);
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => document.querySelectorAll(".photo-card").length === 2);
  // put it back for the other tests
  await api(page, "/api/photos/hide", {event_id: host.events[0].id, asset_ids: [ids[2]], hidden: false});
  await p.check();
  await p.close();
});

test("reveal: only in the app window, its failure translated", async () => {
  const plain = await openPage(browser, host, {app: false, wait: false});
  await plain.page.locator(".event-tile").first().waitFor();
  await allPhotos(plain.page);
  await plain.page.locator("button.thumb").first().click();
  assert.equal(await plain.page.locator(".lb-panel button", {hasText: "Mostra nel gestore dei file"}).isVisible(), false);
  await plain.close();

  for (const [languages, button, message] of [
    [["en"], "Show in file manager", "File Explorer did not open: boom"],
    [["de"], "Im Dateimanager zeigen", null],
  ]) {
    const p = await openPage(browser, host, {languages, before: (page) => fake(page, "/api/reveal",
      {status: 400, body: {error: "Esplora risorse non si è aperto: boom"}})});
    const {page} = p;
    await allPhotos(page);
    await page.locator("button.thumb").first().click();
    await page.locator(".lb-panel button", {hasText: button}).click();
    await page.locator("#toasts .toast.error").waitFor();
    const text = await page.locator("#toasts .toast.error p").textContent();
    if (message) assert.equal(text, message);
    else assert.doesNotMatch(text, /Esplora risorse/);
    assert.equal(await page.locator("#lightbox").isVisible(), true);
    await shot(page, "viewer-" + languages[0] + "-reveal-800", {width: 800});
    await p.close();
  }
});

test("names stay text in the viewer; screenshots in Italian and German", async () => {
  const hostile = '<img src=x onerror="window.__owned=1">';
  for (const languages of [["it"], ["de"]]) {
    const p = await openPage(browser, host, {languages});
    const {page} = p;
    await api(page, "/api/photos/rename", {asset_id: ids[0], name: hostile});
    await allPhotos(page);
    await page.locator(`.photo-card[data-id="${ids[0]}"] button.thumb`).click();
    await page.locator(".lb-img").waitFor();
    assert.equal(await page.locator(".lb-panel input").first().inputValue(), hostile);
    assert.equal(await page.locator(".lb-img").getAttribute("alt"), hostile);
    assert.equal(await page.locator("#lightbox img").count(), 1);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    // the covers of the rider's number
    assert.match(await page.locator(".lb-covers").textContent(), /#1/);
    await page.waitForFunction(() => document.querySelector(".lb-img").complete);
    await shot(page, "viewer-" + languages[0] + "-800", {width: 800});
    await shot(page, "viewer-" + languages[0] + "-1120");
    await p.check();
    await p.close();
  }
});

test("side-panel actions: numbers, a refused number, unlock, no number, cover, rename", async () => {
  const p = await openPage(browser, host);
  const {page} = p;
  await allPhotos(page);
  await page.locator(`.photo-card[data-id="${ids[3]}"] button.thumb`).click();
  const panel = page.locator(".lb-panel");
  const field = panel.locator("input").nth(1);
  const button = (text) => panel.locator("button", {hasText: text});
  const status = () => panel.locator(".lb-status").textContent();
  assert.equal(await field.getAttribute("placeholder"), "103");
  assert.equal(await status(), "Da verificare");
  assert.equal(await button("Rileggi in automatico").isVisible(), false);

  // a number the discipline refuses: the server's message, the field as typed
  await field.fill("123456789");
  await field.press("Enter");
  await page.locator("#toasts .toast.error").waitFor();
  assert.match(await page.locator("#toasts .toast.error p").textContent(), /^«123456789» non è un numero di gara/);
  assert.equal(await field.inputValue(), "123456789");
  await page.locator("#toasts .toast.error .toast-close").click();

  await field.fill("46, #93");
  await field.press("Enter");
  await page.waitForFunction(() => document.querySelector(".lb-status").textContent === "Confermata · scelto da te");
  assert.equal(await toastText(page), "Numero salvato: #46 #93. Una nuova lettura non lo cambierà.");
  assert.equal(await field.inputValue(), "46, 93");
  assert.deepEqual(await panel.locator(".lb-covers .chip").allTextContents(), ["✓ Copertina di #46", "✓ Copertina di #93"]);
  await button("Rileggi in automatico").click();
  await page.waitForFunction(() => document.querySelector(".lb-status").textContent === "Confermata");
  assert.equal(await toastText(page), "La prossima lettura potrà cambiare il numero di questa foto.");
  assert.equal(await button("Rileggi in automatico").isVisible(), false);
  await button("Nessun numero").click();
  await page.waitForFunction(() => document.querySelector(".lb-status").textContent === "Senza numero · scelto da te");
  assert.equal(await toastText(page), "Segnata come foto senza numero.");
  assert.equal(await field.inputValue(), "");
  assert.equal(await panel.locator(".lb-covers > *").count(), 0);

  // the first photo's number on the second too: one of the two offers itself as the cover
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  assert.equal(await current(page), ids[1]);
  await field.fill("1");
  await field.press("Enter");
  await page.waitForFunction(() => document.querySelector(".lb-status").textContent === "Confermata · scelto da te");
  const covers = panel.locator(".lb-covers");
  let offer = covers.locator("button");
  if (!(await offer.count())) {
    await page.keyboard.press("ArrowLeft");
    assert.equal(await current(page), ids[0]);
  }
  assert.equal(await offer.textContent(), "Usa come copertina di #1");
  await offer.click();
  await covers.locator(".chip", {hasText: "✓ Copertina di #1"}).waitFor();
  assert.equal(await toastText(page), "Copertina di #1 cambiata.");

  const name = panel.locator("input").first();
  await name.fill("Arrivo");
  await button("Salva").first().click();
  await page.waitForFunction(() => [...document.querySelectorAll("#toasts p")].some((p) => p.textContent === "Nome salvato."));
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".photo-card .name", {hasText: "Arrivo"}).count(), 1);
  await p.check();
  await p.close();
});
