// The photos view in Chromium against the real server: the full list's
// search, tabs and orders, dragging, numbers typed and assigned in bulk,
// renaming with a hostile name, the keyboard, and the grid that builds only
// the rows near the view.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {startHost, launchBrowser, openPage, shots, started} from "../kit.mjs";

let host;
let browser;

before(async () => {
  // Each test changes only its own event.
  host = await startHost({events: [
    {name: "Gara", photos: {CONFIRMED: 8, REVIEW_REQUIRED: 2, UNKNOWN: 1, ERROR: 1, HIDDEN: 2}, numbers: 8},
    {name: "Lunga", photos: {CONFIRMED: 600}, numbers: 40},
    {name: "Ordine", photos: {CONFIRMED: 5, HIDDEN: 2}},
    {name: "Numeri", photos: {CONFIRMED: 4, REVIEW_REQUIRED: 1}},
    {name: "Controllo", photos: {CONFIRMED: 9, REVIEW_REQUIRED: 2, UNKNOWN: 1}, numbers: 4,
     riders: [{number: "3", name: "Mario Rossi", team: "Blu", class: "Pro"}, {number: "1", name: "Ada"}]},
  ]});
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
});

// Calls the server from the page with its token.
function call(page, path, body) {
  return page.evaluate(async ({path, body, token}) => {
    const r = await fetch(path, {method: body ? "POST" : "GET", body: body ? JSON.stringify(body) : undefined,
      headers: {"X-Pellix-Token": token, "content-type": "application/json"}});
    return {status: r.status, body: await r.json()};
  }, {path, body, token: host.token});
}

// Opens the page on the event and shows its full photo list.
async function fullList(options = {}, eventIndex = 0) {
  const p = await openPage(browser, host, {storage: {event: host.events[eventIndex].id}, ...options});
  await p.page.evaluate(() => document.querySelector('[data-more="all"]').click());
  await p.page.locator(".photo-grid .photo-card").first().waitFor();
  return p;
}

const cardIds = (page) => page.$$eval(".photo-grid .photo-card", (cards) => cards.map((c) => c.dataset.id));
const tab = (page, name) => page.locator(".photos-toolbar .tab", {hasText: name});

test("search by number, status tabs and orders", async () => {
  const ev = host.events[0];
  const [first, second, third] = ev.assets;
  const p = await fullList();
  const {page} = p;
  // 7, 07 and 007 are one number for the search; a candidate counts too
  for (const [id, n] of [[first, "07"], [second, "007"], [third, "7"]]) {
    assert.equal((await call(page, "/api/assign", {event_id: ev.id, asset_id: id, numbers: [n]})).status, 200);
  }
  await page.reload();
  await started(page);
  await page.evaluate(() => document.querySelector('[data-more="all"]').click());
  const search = page.getByRole("searchbox", {name: "Cerca un numero"});
  const sevens = (await call(page, "/api/assets?event=" + ev.id)).body.assets
    .filter((a) => !a.hidden && a.numbers.some((n) => /^0*7$/.test(n))).map((a) => a.id);
  assert.equal(sevens.length, 4); // the seed's own 7 too
  for (const id of [first, second, third]) assert.ok(sevens.includes(id));
  await search.fill("#007");
  await page.waitForFunction(() => document.querySelectorAll(".photo-grid .photo-card").length === 4);
  assert.deepEqual((await cardIds(page)).sort(), sevens.sort());
  const review = ev.assets[8];
  const candidate = (await call(page, "/api/assets?event=" + ev.id)).body.assets.find((a) => a.id === review).review_numbers[0];
  await search.fill(candidate);
  await page.waitForFunction(() => document.querySelectorAll(".photo-grid .photo-card").length === 1);
  assert.deepEqual(await cardIds(page), [review]);
  await search.fill("");

  // tabs with their counts; "Non leggibili" only while a photo is unreadable or it is the filter
  const texts = await page.$$eval(".photos-toolbar .tab", (b) => b.map((x) => x.textContent));
  assert.deepEqual(texts, ["Tutte12", "Confermate8", "Da verificare2", "Senza numero1", "Da leggere0", "Non leggibili1",
    "Nascoste2"]);
  await tab(page, "Nascoste").click();
  assert.deepEqual((await cardIds(page)).sort(), ev.assets.slice(12).sort());
  await tab(page, "Non leggibili").click();
  const unreadable = ev.assets[11];
  assert.deepEqual(await cardIds(page), [unreadable]);
  await page.locator(`.photo-card[data-id="${unreadable}"] .numbers-form input`).fill("5");
  await page.locator(`.photo-card[data-id="${unreadable}"] .numbers-form button`).click();
  await page.getByText("Nessuna foto con questo filtro.").waitFor();
  assert.equal(await tab(page, "Non leggibili").getAttribute("aria-pressed"), "true");
  await tab(page, "Tutte").click();
  assert.equal(await tab(page, "Non leggibili").count(), 0);

  // orders: the chosen one is the server's, by name, sharpest first
  const server = (await call(page, "/api/assets?event=" + ev.id)).body.assets.filter((a) => !a.hidden);
  assert.deepEqual(await cardIds(page), server.map((a) => a.id));
  await page.getByLabel("Ordine", {exact: true}).selectOption("name");
  const byName = server.slice().sort((a, b) => new Intl.Collator("it", {numeric: true})
    .compare(a.display_name || a.filename, b.display_name || b.filename));
  assert.deepEqual(await cardIds(page), byName.map((a) => a.id));
  assert.equal(await page.locator(".photo-card[draggable=true]").count(), 0);
  await page.getByLabel("Ordine", {exact: true}).selectOption("manual");
  await p.check();
  await p.close();
});

test("dragging a card posts the whole order, hidden photos included", async () => {
  const ev = host.events[2];
  const hiddenIds = ev.assets.slice(5);
  const p = await fullList({}, 2);
  const {page} = p;
  const before = await cardIds(page);
  assert.equal(await page.locator(".photo-card[draggable=true]").count(), before.length);
  assert.equal(await page.getByText("Trascina una foto per cambiare l'ordine in cui la vedono i piloti.").count(), 1);
  const [moving, target] = [before[0], before[3]];
  const answered = page.waitForResponse((r) => r.url().endsWith("/api/photos/order"));
  await page.dragAndDrop(`.photo-card[data-id="${moving}"] .thumb`, `.photo-card[data-id="${target}"] .thumb`);
  const response = await answered;
  assert.equal(response.status(), 200);
  const ids = response.request().postDataJSON().asset_ids;
  assert.equal(ids.length, ev.assets.length);
  for (const hidden of hiddenIds) assert.ok(ids.includes(hidden));
  assert.equal(ids.indexOf(moving), ids.indexOf(target) - 1);
  const all = (await call(page, "/api/assets?event=" + ev.id)).body.assets;
  assert.deepEqual(all.map((a) => a.id), ids);
  assert.deepEqual(await cardIds(page), ids.filter((id) => !hiddenIds.includes(id)));
  await page.getByText("Ordine salvato: i piloti vedranno le foto in quest'ordine.").waitFor();
  // a card dropped on itself changes nothing
  let orders = 0;
  page.on("request", (r) => { if (r.url().endsWith("/api/photos/order")) orders += 1; });
  await page.dragAndDrop(`.photo-card[data-id="${target}"] .thumb`, `.photo-card[data-id="${target}"] .numbers-form`);
  await page.waitForTimeout(200);
  assert.equal(orders, 0);
  await p.check();
  await p.close();
});

test("numbers typed in a card and assigned in bulk; the bulk run stops at a refused number", async () => {
  const ev = host.events[3];
  const p = await fullList({languages: ["de"]}, 3);
  const {page} = p;
  const id = ev.assets[4];
  const field = page.locator(`.photo-card[data-id="${id}"] .numbers-form input`);
  await field.fill("46, #93 12");
  await field.press("Enter");
  await page.getByText("Nummer gespeichert: #46 #93 #12. Ein neues Lesen ändert sie nicht.").waitFor();
  const row = (await call(page, "/api/assets?event=" + ev.id)).body.assets.find((a) => a.id === id);
  assert.deepEqual(row.numbers, ["12", "46", "93"]);
  // the card shows what was stored, the focus still in its field
  assert.equal(await field.inputValue(), "12, 46, 93");
  assert.equal(await page.locator(`.photo-card[data-id="${id}"] .chip.plate`).count(), 3);
  assert.equal(await page.evaluate(() => document.activeElement.closest(".photo-card")?.dataset.id), id);

  // nothing typed: the message, nothing sent
  await field.fill(" # ");
  await field.press("Enter");
  await page.getByText("Schreib mindestens eine Nummer.", {exact: false}).waitFor();

  // three selected, the second refused by the server: the first keeps its number, the third is not sent
  await page.getByRole("button", {name: "Auswählen", exact: true}).click();
  const picked = [ev.assets[0], ev.assets[1], ev.assets[2]];
  for (const a of picked) await page.locator(`.photo-card[data-id="${a}"] .thumb`).click();
  assert.equal(await page.locator(".bulk-count").textContent(), "3 ausgewählt");
  const sent = [];
  await page.route((u) => u.pathname === "/api/assign", async (route) => {
    const body = route.request().postDataJSON();
    sent.push(body.asset_id);
    if (sent.length === 2) {
      await route.fulfill({status: 400, contentType: "application/json",
        body: JSON.stringify({error: "«77» non è un numero di gara: da 1 a 4 cifre, con al massimo una lettera."})});
    } else {
      await route.continue();
    }
  });
  await page.getByLabel("Nummer für die ausgewählten Fotos").fill("77");
  await page.getByRole("button", {name: "Zuweisen"}).click();
  await page.getByText("„77“ ist keine Startnummer", {exact: false}).waitFor();
  assert.deepEqual(sent, picked.slice(0, 2));
  const after = (await call(page, "/api/assets?event=" + ev.id)).body.assets;
  assert.deepEqual(after.find((a) => a.id === picked[0]).numbers, ["77"]);
  assert.notDeepEqual(after.find((a) => a.id === picked[2]).numbers, ["77"]);
  assert.equal(await page.locator(".bulk-count").textContent(), "3 ausgewählt");
  assert.equal(await page.locator(".photo-card.is-selected").count(), 3);
  await p.check();
  await p.close();
});

test("a hostile name is shown as text; renaming back to empty restores the file name", async () => {
  const ev = host.events[3];
  const p = await fullList({}, 3);
  const {page} = p;
  const id = ev.assets[3];
  const hostile = "<img src=x onerror=window.__pwned=1>";
  await page.locator(`.photo-card[data-id="${id}"] .pencil`).click();
  const field = page.getByRole("textbox", {name: "Nuovo nome"});
  await field.fill(hostile);
  await field.press("Enter");
  await page.getByText("Foto rinominata.").waitFor();
  const name = page.locator(`.photo-card[data-id="${id}"] .name`);
  assert.equal(await name.textContent(), hostile);
  assert.equal(await page.locator(`.photo-card[data-id="${id}"] .thumb`).getAttribute("aria-label"), "Apri " + hostile);
  assert.equal(await page.locator(".photo-grid img:not([loading=lazy])").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.locator(`.photo-card[data-id="${id}"] .pencil`).click();
  await page.getByRole("textbox", {name: "Nuovo nome"}).fill("");
  await page.getByRole("textbox", {name: "Nuovo nome"}).press("Enter");
  await page.getByText("Torna il nome del file.").waitFor();
  assert.equal(await name.textContent(), id + ".jpg");
  // Escape closes an open rename form without sending
  await page.locator(`.photo-card[data-id="${id}"] .pencil`).click();
  await page.keyboard.press("Escape");
  assert.equal(await page.getByRole("textbox", {name: "Nuovo nome"}).count(), 0);
  await p.check();
  await p.close();
});

test("keyboard: selection and the focus in a rebuilt card", async () => {
  const p = await fullList({}, 3);
  const {page} = p;
  await page.getByRole("button", {name: "Seleziona", exact: true}).focus();
  await page.keyboard.press("Enter");
  const first = page.locator(".photo-grid .photo-card .thumb").first();
  await first.focus();
  assert.match(await first.getAttribute("aria-label"), /^Seleziona /);
  await page.keyboard.press("Space");
  assert.equal(await page.locator(".bulk-count").textContent(), "1 selezionate");
  // the focus stays on the card's button, rebuilt with its new state
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute("aria-pressed")), "true");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.className), "ghost pencil");
  await page.getByRole("button", {name: "Fine selezione"}).click();
  assert.equal(await page.locator(".bulkbar").isHidden(), true);
  assert.equal(await page.locator(".photo-card.is-selected").count(), 0);
  await p.check();
  await p.close();
});

test("the grid builds the rows near the view; a focused card stays when scrolled away", async () => {
  const ev = host.events[1];
  const p = await fullList({}, 1);
  const {page} = p;
  const built = () => page.locator(".photo-grid .photo-card").count();
  assert.ok(await built() < 150, "cards built: " + await built());
  const height = await page.evaluate(() => document.querySelector(".photo-grid").offsetHeight);
  assert.ok(height > 20000, "the full scroll height " + height);
  const field = page.locator(`.photo-card[data-id="${ev.assets[1]}"] .numbers-form input`);
  await field.click();
  await page.keyboard.type("9");
  await page.evaluate(() => { const m = document.querySelector("#main"); m.scrollTop = m.scrollHeight; });
  const last = ev.assets.at(-1);
  await page.locator(`.photo-card[data-id="${last}"]`).waitFor();
  assert.ok(await built() < 150);
  assert.equal(await page.evaluate(() => document.activeElement.closest(".photo-card")?.dataset.id), ev.assets[1]);
  assert.match(await field.inputValue(), /9$/);
  // the last card sits in the last row of the full height, rows a card's height apart
  const box = await page.evaluate((id) => {
    const card = document.querySelector(`.photo-card[data-id="${id}"]`);
    const r = card.getBoundingClientRect();
    return {bottom: r.bottom, end: card.parentElement.getBoundingClientRect().bottom, height: r.height,
      step: parseFloat(card.style.top) / Math.floor(599 / 5)};
  }, last);
  assert.ok(Math.abs(box.bottom - box.end) < 1, JSON.stringify(box));
  assert.ok(Math.abs(box.step - box.height - 12) < 1, JSON.stringify(box));
  await p.check();
  await p.close();
});

test("attention mode, improve all, and screenshots", async () => {
  for (const languages of [["it"], ["de"]]) {
    const p = await openPage(browser, host, {languages, storage: {event: host.events[4].id}});
    const {page} = p;
    await page.evaluate(() => document.querySelector('[data-more="all"]').click());
    await page.locator('.step-pill[data-step="photos"]').click();
    await page.locator(".photo-grid .photo-card").first().waitFor();
    assert.equal(await page.locator(".photos-toolbar").isHidden(), true);
    assert.equal(await page.locator(".photo-grid .photo-card").count(), 2);
    await shots(page, "photos-attention-" + languages[0]);
    await page.evaluate(() => document.querySelector('[data-more="all"]').click());
    await page.locator(".photos-toolbar").waitFor();
    await shots(page, "photos-all-" + languages[0]);
    if (languages[0] === "it") {
      const improve = page.getByRole("button", {name: "✨ Migliora tutte"});
      const posted = page.waitForRequest((r) => r.url().endsWith("/api/photos/look"));
      await improve.click();
      assert.deepEqual((await posted).postDataJSON().asset_ids, []);
      assert.equal((await posted).postDataJSON().look, "auto");
      await page.getByRole("button", {name: "✨ Togli miglioramento"}).waitFor();
    }
    await page.getByRole("button", {name: languages[0] === "it" ? "Seleziona" : "Auswählen", exact: true}).click();
    await page.locator(".photo-grid .photo-card .thumb").nth(1).click();
    await shots(page, "photos-select-" + languages[0]);
    await p.check();
    await p.close();
  }
});

test("the toolbar stuck at the top shows the round back while a back target exists", async () => {
  const p = await fullList({}, 1);
  const {page} = p;
  const round = page.locator("#toolbar-back");
  const scroll = (y) => page.evaluate((y) => { document.querySelector("#main").scrollTop = y; }, y);
  await scroll(1500);
  await page.waitForFunction(() => document.querySelector(".photos-toolbar").classList.contains("stuck"));
  assert.equal(await round.isHidden(), true); // opened from the menu: no way back
  await scroll(0);
  await page.locator('.step-pill[data-step="numbers"]').click();
  await page.click('[data-view="numbers"] summary');
  await page.click('[data-view="numbers"] [data-status="CONFIRMED"]');
  await page.locator(".photo-grid .photo-card").first().waitFor();
  assert.equal(await round.isHidden(), true);
  await scroll(1500);
  await round.waitFor();
  assert.equal(await round.getAttribute("title"), "Torna a Leggi i numeri");
  assert.equal(await round.getAttribute("aria-label"), "Torna a Leggi i numeri");
  await scroll(0);
  await page.waitForFunction(() => !document.querySelector(".photos-toolbar").classList.contains("stuck"));
  assert.equal(await round.isHidden(), true);
  await scroll(1500);
  await round.click();
  assert.equal(await page.locator('[data-view="numbers"]').isVisible(), true);
  await p.check();
  await p.close();
});
