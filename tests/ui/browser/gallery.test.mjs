// The gallery view in Chromium against the real server: riders with covers
// and names, people (count, fold, numbers, suggestions, merging by drag),
// the face scan started once, the shares on loopback and the rider-list import.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {startHost, launchBrowser, openPage, shots, fake} from "../kit.mjs";

const HOSTILE = "<img src=x onerror=window.__pwned=1>";

// Photos 0..5 are confirmed and cycle through the numbers; 6 waits for review; 7 and 8 have no number.
const event = (name, extra = {}) => ({
  name, discipline: "moto", collapse_leading_zeros: true, photos: {CONFIRMED: 6, REVIEW_REQUIRED: 1, UNKNOWN: 2},
  numbers: ["07", "12", "3"], riders: [{number: "3", name: "Luca", team: "Rosso", class: "Pro"}], ...extra,
});
const people = [
  {name: "Anna", photos: [0, 3]},      // on both photos of #07: asked "#07?"
  {photos: [1, 4]},                    // on both photos of #12: asked "#12?"
  {name: HOSTILE, photos: [2, 7]},     // on one photo of #3 only: no question
  {photos: [8]}, {photos: [6]},        // seen once
];

let host;
let browser;

before(async () => {
  host = await startHost({events: [
    event("Riders"), event("People", {people}), event("Merge", {people}), event("Scan", {people, pending: 2}),
    event("Shares"), event("Other"), event("Lists", {riders: []}), event("Bilder", {people}),
    {name: "Unread", discipline: "running", photos: {UNKNOWN: 2}},
  ]});
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (host) await host.stop();
});

const eventId = (name) => host.events.find((e) => e.name === name).id;

// The page with the event open from its tile, on the gallery step.
async function gallery(name, options = {}) {
  const p = await openPage(browser, host, options);
  await openGalleryStep(p.page, name);
  return p;
}

async function openGalleryStep(page, name) {
  await page.locator(".event-tile", {has: page.locator(".tile-name", {hasText: new RegExp("^" + name + "$")})}).click();
  await page.locator(".step-pill").nth(3).click();
  await page.locator(".gallery-view").waitFor();
}

async function peopleTab(page) {
  await page.locator("#gallery-tabs .tab").nth(1).click();
  await page.locator("#gallery-people .person-cell").first().waitFor();
}

// The server's API from the test, with the run's token.
async function call(path, body) {
  const res = await fetch(host.url.replace(/\/$/, "") + path, body === undefined ? {headers: {"X-Pellix-Token": host.token}}
    : {method: "POST", headers: {"X-Pellix-Token": host.token, "content-type": "application/json"}, body: JSON.stringify(body)});
  return res.json();
}

const toast = (page, text) => page.locator("#toasts .toast", {hasText: text}).waitFor();
const posted = (p, path) => p.requests.filter((r) => r.method === "POST" && r.path === path).length;
const cell = (page, number) => page.locator("#gallery-riders .rider-cell",
  {has: page.locator(".chip.plate", {hasText: new RegExp("^#" + number + "$")})});
const person = (page, id) => page.locator(`#gallery-people .person-cell[data-person="${id}"]`);

// The bodies of the POST requests to `path` made while `run` runs.
async function bodies(page, path, run) {
  const seen = [];
  const listener = (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === path) seen.push(r.postDataJSON());
  };
  page.on("request", listener);
  try {
    await run();
  } finally {
    page.off("request", listener);
  }
  return seen;
}

// The server's people of an event by name ("" for none), each {id, suggestion, ...}.
async function peopleOf(name) {
  const answer = await call("/api/people?" + new URLSearchParams({event: eventId(name)}));
  return answer.people;
}

test("riders: covers, names saved on change and on Enter, hostile names stay text", async () => {
  const p = await gallery("Riders");
  const {page} = p;
  const cells = page.locator("#gallery-riders .rider-cell");
  const groups = (await call("/api/assets?" + new URLSearchParams({event: eventId("Riders")}))).groups;
  assert.deepEqual(await cells.locator(".chip.plate").allTextContents(), groups.map((g) => "#" + g.display_number));
  assert.equal(await cells.locator(".cover img").count(), 3);
  for (const img of await cells.locator(".cover img").all()) assert.match(await img.getAttribute("src"), /^\/thumbs\//);
  assert.match(await cell(page, "3").textContent(), /Rosso · Pro.*2 foto/);
  assert.equal(await cell(page, "3").locator("input.rider-name").inputValue(), "Luca");
  assert.match(await page.locator("#gallery-notice").textContent(), /^1 foto aspetta che tu confermi il numero/);
  await shots(page, "gallery-riders-it");

  const name07 = cell(page, "07").locator("input.rider-name");
  const name12 = cell(page, "12").locator("input.rider-name");
  const saved = await bodies(page, "/api/riders/name", async () => {
    await name07.fill("  Mario Rossi ");
    await name07.press("Enter");
    await toast(page, "#07 è Mario Rossi.");
    await name07.blur();  // the change event that follows has nothing new to save
    await name12.fill(HOSTILE);
    await name12.press("Tab");
    await toast(page, "#12 è " + HOSTILE + ".");
    await name07.fill("");
    await name07.press("Enter");
    await toast(page, "Nome tolto da #07.");
  });
  assert.deepEqual(saved.map((b) => [b.event_id, b.grouping_key, b.name]),
    [[eventId("Riders"), "7", "Mario Rossi"], [eventId("Riders"), "12", HOSTILE], [eventId("Riders"), "7", ""]]);

  await page.reload();
  await openGalleryStep(page, "Riders");
  assert.equal(await name12.inputValue(), HOSTILE);
  assert.equal(await name07.inputValue(), "");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator("img[src='x']").count(), 0);
  await p.check();
  await p.close();
});

test("this computer asks for the kiosk PIN; a cover opens its number's photos with a way back, the gallery pill current", async () => {
  const p = await gallery("Riders");
  const {page} = p;
  await page.locator("#share-btn").click();
  await page.locator('#share-menu [data-share="rider"]').click();
  await page.locator("#pin-dialog[open]").waitFor();
  assert.equal(await page.locator("#pin-title").textContent(), "Galleria pilota");
  await page.locator("#pin-dialog button", {hasText: "Annulla"}).click();
  await page.locator("#pin-dialog[open]").waitFor({state: "detached"});
  assert.equal(posted(p, "/api/rider/start"), 0);
  await cell(page, "12").locator("button.cover").click();
  await page.locator('[data-view="photos"]').waitFor();
  assert.equal(await page.locator("#back-row").isVisible(), true);
  assert.equal(await page.locator("#back").textContent(), "← Torna a Galleria");
  assert.match(await page.locator(".step-pill.now").textContent(), /Galleria/);
  await page.locator("#back").click();
  await page.locator(".gallery-view").waitFor();
  await p.check();
  await p.close();
});

test("without confirmed numbers: the empty box, no kiosk; outside the app the screen opens in a tab", async () => {
  const p = await gallery("Unread", {app: false});
  const {page} = p;
  await page.locator("#gallery-riders .empty").waitFor();
  assert.match(await page.locator("#gallery-riders").textContent(),
    /^Nessun numero confermato ancoraLeggi i numeri o assegnali a mano nelle foto\.Leggi i numeri$/);
  assert.equal(await page.locator("#gallery-notice").isVisible(), false);
  await page.locator("#share-btn").click();
  assert.equal(await page.locator('#share-menu [data-share="rider"]').isDisabled(), true);
  // an athletes' event
  assert.equal(await page.locator("#share-btn").textContent(), "Mostra agli atleti ▾");
  const [tab] = await Promise.all([page.waitForEvent("popup"), page.locator('#share-menu [data-share="screen"]').click()]);
  await tab.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/g\/[0-9a-f]{32}\/$/);
  await tab.close();
  await page.locator("#share-chips .chip-stop").click();
  await toast(page, "Galleria chiusa sul secondo schermo.");
  await page.locator("#gallery-riders button", {hasText: "Leggi i numeri"}).click();
  await page.locator('[data-view="numbers"]').waitFor();
  await p.check();
  await p.close();
});

test("people: the count and the fold, yes and no, a typed 7 shown as the rider's 07", async () => {
  const p = await gallery("People");
  const {page} = p;
  const tab = page.locator("#gallery-tabs .tab").nth(1);
  assert.equal(await tab.locator(".count").count(), 0);  // not loaded yet
  await peopleTab(page);
  assert.equal(await tab.locator(".count").textContent(), "3");
  assert.equal(await tab.getAttribute("aria-pressed"), "true");
  assert.equal(await page.locator("#rider-list").isVisible(), false);
  const fold = page.locator("#gallery-people details.people-fold");
  assert.equal(await fold.locator("summary").textContent(), "Altre persone (2)");
  assert.equal(await fold.evaluate((d) => d.open), false);
  assert.equal(await page.locator("#gallery-people > .people-grid .person-cell").count(), 3);
  assert.equal(await fold.locator(".person-cell").count(), 2);

  const listed = await peopleOf("People");
  const anna = listed.find((x) => x.name === "Anna");
  const twelve = listed.find((x) => x.suggestion === "12");
  const hostile = listed.find((x) => x.name === HOSTILE);
  assert.equal(await person(page, anna.id).locator(".suggest span").textContent(), "È il pilota #07?");
  assert.equal(await person(page, hostile.id).locator("input.person-name").inputValue(), HOSTILE);
  assert.equal(await person(page, hostile.id).locator(".suggest").count(), 0);
  await shots(page, "gallery-people-it");

  const links = await bodies(page, "/api/people/link", async () => {
    await person(page, anna.id).locator("button", {hasText: "No"}).click();
    await person(page, anna.id).locator(".suggest").waitFor({state: "detached"});
    await person(page, twelve.id).locator("button", {hasText: "Sì"}).click();
    await toast(page, "Le foto di questa persona sono ora anche in #12.");
    const number = person(page, hostile.id).locator("input.person-number");
    await number.fill("7");
    await number.press("Tab");
    await toast(page, "Le foto di questa persona sono ora anche in #07.");
  });
  assert.deepEqual(links.map((b) => [b.person_id, b.grouping_key, b.yes]),
    [[anna.id, "7", false], [twelve.id, "12", true], [hostile.id, "7", true]]);
  assert.equal(await person(page, twelve.id).locator("input.person-number").inputValue(), "12");
  assert.equal(await person(page, hostile.id).locator("input.person-number").inputValue(), "07");
  assert.equal(await person(page, anna.id).locator("input.person-number").inputValue(), "");

  const named = await bodies(page, "/api/people/name", async () => {
    await person(page, anna.id).locator("input.person-name").fill(" Anna B. ");
    await Promise.all([page.waitForResponse((r) => new URL(r.url()).pathname === "/api/people/name"),
      person(page, anna.id).locator("input.person-name").press("Tab")]);
  });
  assert.deepEqual(named, [{person_id: anna.id, name: "Anna B."}]);
  assert.equal((await peopleOf("People")).find((x) => x.id === anna.id).name, "Anna B.");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await p.check();
  await p.close();
});

test("merging: a face dropped on another person; its own cell and a drag from a field do nothing", async () => {
  const p = await gallery("Merge");
  const {page} = p;
  await peopleTab(page);
  const listed = await peopleOf("Merge");
  const anna = listed.find((x) => x.name === "Anna");
  const hostile = listed.find((x) => x.name === HOSTILE);
  const face = (id) => `#gallery-people .person-cell[data-person="${id}"] button.face`;
  const at = (id) => `#gallery-people .person-cell[data-person="${id}"] .count`;
  const merges = await bodies(page, "/api/people/merge", async () => {
    await page.dragAndDrop(face(anna.id), at(anna.id));
    await page.dragAndDrop(`#gallery-people .person-cell[data-person="${anna.id}"] input.person-name`, at(hostile.id));
    await page.waitForTimeout(300);
    assert.equal(posted(p, "/api/people/merge"), 0);
    await page.dragAndDrop(face(hostile.id), at(anna.id));
    await toast(page, "Unite: è la stessa persona.");
  });
  assert.deepEqual(merges, [{from: hostile.id, into: anna.id}]);
  await person(page, hostile.id).waitFor({state: "detached"});
  assert.equal(await person(page, anna.id).locator(".count").textContent(), "4 foto");
  assert.equal(await page.locator("#gallery-tabs .tab").nth(1).locator(".count").textContent(), "2");
  await p.check();
  await p.close();
});

test("photos not yet searched start one face scan; a failing people list is asked once", async () => {
  const scan = await gallery("Scan");
  await Promise.all([scan.page.waitForResponse((r) => new URL(r.url()).pathname === "/api/faces/scan"),
    scan.page.locator("#gallery-tabs .tab").nth(1).click()]);
  for (let i = 0; i < 3; i++) {
    await scan.page.locator("#gallery-tabs .tab").nth(0).click();
    await scan.page.locator("#gallery-tabs .tab").nth(1).click();
  }
  await scan.page.waitForTimeout(1500);
  assert.equal(posted(scan, "/api/faces/scan"), 1);
  assert.equal(scan.requests.filter((r) => r.path === "/api/people").length, 1);
  await scan.close();
  // the job ends before the next page starts
  for (let i = 0; i < 100 && (await call("/api/job")).running; i++) await new Promise((r) => setTimeout(r, 100));

  const broken = await gallery("People", {before: (page) => fake(page, "/api/people", {status: 500, body: {error: "Persona non trovata."}})});
  const {page} = broken;
  await page.locator("#gallery-tabs .tab").nth(1).click();
  await toast(page, "Persona non trovata.");
  for (let i = 0; i < 3; i++) {
    await page.locator("#gallery-tabs .tab").nth(0).click();
    await page.locator("#gallery-tabs .tab").nth(1).click();
  }
  await page.waitForTimeout(800);
  assert.equal(broken.requests.filter((r) => r.path === "/api/people").length, 1);
  assert.match(await page.locator("#gallery-people").textContent(), /Nessuna persona trovata/);
  await broken.check();
  await broken.close();
});

test("shares: another event's phones share, the QR card back from its chip, the second screen", async () => {
  const other = await call("/api/gallery/start", {event_id: eventId("Other"), where: "phones"});
  assert.match(other.phones.url, /^http:\/\/127\.0\.0\.2:\d+\/g\/[0-9a-f]{32}\/$/);
  const p = await gallery("Shares");
  const {page} = p;
  assert.equal(await page.locator("#phones-card").isVisible(), false);
  assert.equal(await page.locator("#share-chips").textContent(), "");

  const menu = async (where) => {
    await page.locator("#share-btn").click();
    await page.locator(`#share-menu [data-share="${where}"]`).click();
  };
  const starts = await bodies(page, "/api/gallery/start", async () => {
    await menu("phones");
    await toast(page, "Galleria sui telefoni attiva. Se il computer chiede");
  });
  assert.deepEqual(starts, [{event_id: eventId("Shares"), where: "phones"}]);
  assert.equal(await page.locator("#share-menu").isVisible(), false);
  const url = await page.locator("#phones-url").textContent();
  assert.match(url, /^http:\/\/127\.0\.0\.2:\d+\/g\/[0-9a-f]{32}\/$/);
  assert.notEqual(url, other.phones.url);
  const qr = page.locator("#phones-qr");
  assert.equal(await qr.getAttribute("src"), "/gallery-qr.svg?" + new URLSearchParams({u: url}));
  await page.waitForFunction(() => document.querySelector("#phones-qr").naturalWidth > 0);
  await shots(page, "gallery-phones-it");
  // after a reload the running share comes from the server
  await page.reload();
  await openGalleryStep(page, "Shares");
  await page.locator("#phones-card").waitFor();
  assert.equal(await page.locator("#phones-url").textContent(), url);

  const again = await bodies(page, "/api/gallery/start", async () => {
    await page.locator("#phones-close").click();
    assert.equal(await page.locator("#phones-card").isVisible(), false);
    await page.locator('#share-chips [data-where="phones"] .chip-main').click();
    assert.equal(await page.locator("#phones-card").isVisible(), true);
    await menu("phones");  // already running: the same link
  });
  assert.deepEqual(again, []);
  assert.equal(await page.locator("#phones-url").textContent(), url);

  await menu("screen");
  await toast(page, "Galleria aperta sull'altro schermo.");
  const screen = (await p.sent()).find((m) => m.startsWith("gallery-window:")).slice("gallery-window:".length);
  assert.match(screen, /^http:\/\/127\.0\.0\.1:\d+\/g\/[0-9a-f]{32}\/$/);
  assert.equal(await page.locator('#share-chips [data-where="screen"]').textContent(), "Secondo schermo✕");
  const atStop = [];
  await page.route((u) => u.pathname === "/api/gallery/stop", async (route) => {
    atStop.push(await p.sent());
    await route.continue();
  });
  await page.locator('#share-chips [data-where="screen"] .chip-stop').click();
  await toast(page, "Galleria chiusa sul secondo schermo.");
  assert.equal(atStop[0].at(-1), "gallery-window-close");
  assert.equal(await page.locator("#share-chips").textContent(), "Telefoni✕");

  // the photographer closes the window
  await menu("screen");
  await page.locator('#share-chips [data-where="screen"]').waitFor();
  const closed = await bodies(page, "/api/gallery/stop", async () => {
    await page.evaluate(() => window.pellixGalleryClosed());
    await page.locator('#share-chips [data-where="screen"]').waitFor({state: "detached"});
  });
  assert.deepEqual(closed, [{where: "screen"}]);
  assert.equal((await p.sent()).filter((m) => m === "gallery-window-close").length, 1);

  await page.locator("#phones-stop").click();
  await toast(page, "Condivisione fermata: il codice non funziona più.");
  assert.equal(await page.locator("#phones-card").isVisible(), false);
  assert.deepEqual(await call("/api/gallery"), {phones: null, screen: null});
  await p.check();
  await p.close();
});

test("rider lists: Windows-1252 with accents, UTF-8 with its mark, over five problems, one file twice", async () => {
  const p = await gallery("Lists");
  const {page} = p;
  const choose = (name, buffer) => page.setInputFiles("#rider-list-file", {name, mimeType: "text/csv", buffer});
  const result = page.locator("#entry-result");
  const cp1252 = Buffer.concat([Buffer.from("numero;nome;squadra\n07;Niccolò Müller;Caffè ", "latin1"), Buffer.from([0x80, 0x0a])]);
  const sent = await bodies(page, "/api/entry-list", async () => {
    await choose("iscritti.csv", cp1252);
    await result.locator("p", {hasText: "Elenco importato: 1 aggiunti"}).waitFor();
    await choose("iscritti.csv", cp1252);
    await result.locator("p", {hasText: "Elenco importato: 0 aggiunti"}).waitFor();
  });
  assert.equal(sent.length, 2);
  assert.equal(await result.textContent(), "Elenco importato: 0 aggiunti, 0 aggiornati, 1 saltati.");
  assert.equal(sent[0].csv, "numero;nome;squadra\n07;Niccolò Müller;Caffè €\n");
  assert.deepEqual(sent[1], sent[0]);
  assert.equal(await cell(page, "07").locator("input.rider-name").inputValue(), "Niccolò Müller");
  assert.match(await cell(page, "07").textContent(), /Caffè €/);

  const bom = Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from("numero;nome\n12;Zoë " + HOSTILE + "\n")]);
  const [withMark] = await bodies(page, "/api/entry-list", async () => {
    await choose("utf8.csv", bom);
    await result.locator("p", {hasText: "Elenco importato: 1 aggiunti"}).waitFor();
  });
  assert.equal(withMark.csv, "numero;nome\n12;Zoë " + HOSTILE + "\n");
  assert.equal(await cell(page, "12").locator("input.rider-name").inputValue(), "Zoë " + HOSTILE);

  const bad = ["numero;nome", "3;Luca", ...["x!", "y?", "--", "ABCDEFGHJ", "%%", "!!", "QQQQ"].map((n) => n + ";Nome")].join("\n");
  const [answer] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === "/api/entry-list").then((r) => r.json()),
    choose("errori.csv", Buffer.from(bad)),
  ]);
  assert.ok(answer.problems.length > 5, JSON.stringify(answer));
  await result.locator("li").nth(4).waitFor();
  assert.equal(await result.locator("li").count(), 5);
  assert.deepEqual(await result.locator("li").allTextContents(), answer.problems.slice(0, 5));
  assert.equal(await result.locator("li").first().textContent(), "riga 3: numero non valido «x!»");
  assert.equal(await result.locator("p").last().textContent(), `…e altri ${answer.problems.length - 5} problemi.`);
  await shots(page, "gallery-riderlist-it");

  await choose("vuoto.csv", Buffer.from(""));
  await toast(page, "Il file è vuoto.");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await p.check();
  await p.close();
});

test("German: riders, people and the phones card", async () => {
  const p = await gallery("Bilder", {languages: ["de-DE"]});
  const {page} = p;
  assert.equal(await page.locator(".gallery-view h1").textContent(), "Galerie");
  assert.equal(await page.locator("#share-btn").textContent(), "Den Fahrern zeigen ▾");
  assert.equal(await cell(page, "07").locator("input.rider-name").getAttribute("aria-label"), "Name von Fahrer #07");
  await shots(page, "gallery-riders-de");
  await peopleTab(page);
  assert.equal(await page.locator("#gallery-people details.people-fold summary").textContent(), "Weitere Personen (2)");
  await shots(page, "gallery-people-de");
  await page.locator("#share-btn").click();
  await shots(page, "gallery-menu-de");
  await page.locator('#share-menu [data-share="phones"]').click();
  await page.locator("#phones-card").waitFor();
  await page.waitForFunction(() => document.querySelector("#phones-qr").naturalWidth > 0);
  await shots(page, "gallery-phones-de");
  await page.locator("#phones-stop").click();
  await toast(page, "Freigabe beendet: Der Code funktioniert nicht mehr.");
  await p.check();
  await p.close();
});
