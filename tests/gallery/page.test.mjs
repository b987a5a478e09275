// The gallery page in headless Chromium at a phone's size, against the real
// gallery server run by the gallery host on a seeded library.
import {test, before, after} from "node:test";
import assert from "node:assert/strict";
import {spawn} from "node:child_process";
import {createInterface} from "node:readline";
import {chromium} from "playwright-core";

const HOST = process.env.PELLIX_GALLERY_HOST;
const CHROMIUM = process.env.PELLIX_CHROMIUM || "/usr/bin/chromium";

let host;
let lines;
let url;
let browser;

function nextLine() {
  return new Promise((resolve, reject) => {
    lines.once("line", resolve);
    host.once("exit", (code) => reject(new Error("gallery host exited with " + code)));
  });
}

before(async () => {
  assert.ok(HOST, "PELLIX_GALLERY_HOST names the gallery host");
  host = spawn(HOST, [], {stdio: ["pipe", "pipe", "inherit"]});
  lines = createInterface({input: host.stdout});
  url = await nextLine();
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/g\/[0-9a-f]{32}\/$/);
  browser = await chromium.launch({executablePath: CHROMIUM, args: ["--no-sandbox"]});
});

after(async () => {
  if (browser) await browser.close();
  if (host) {
    host.stdin.end("quit\n");
    await new Promise((resolve) => host.once("exit", resolve));
  }
});

// A phone page with the given preferred languages, watching for CSP
// violations and script errors.
async function phone(languages, {clock = false} = {}) {
  const context = await browser.newContext({viewport: {width: 390, height: 844}, hasTouch: true, isMobile: true});
  await context.addInitScript((langs) => {
    Object.defineProperty(navigator, "languages", {get: () => langs});
    Object.defineProperty(navigator, "language", {get: () => langs[0]});
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective));
  }, languages);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" && !/Failed to load resource/.test(m.text())) errors.push(m.text());
  });
  if (clock) await page.clock.install();
  return {context, page, errors};
}

async function open(page) {
  await page.goto(url);
  await page.locator("#groups .cell").first().waitFor();
}

async function clean(p) {
  assert.deepEqual(await p.page.evaluate(() => window.__violations), []);
  assert.deepEqual(p.errors, []);
  await p.context.close();
}

test("languages, counts and server texts shown as text", async () => {
  const cases = [
    {langs: ["it-IT"], lang: "it", heading: "Trova le tue foto", title: "Le tue foto", counts: ["3 foto", "1 foto"]},
    {langs: ["pt-BR", "fr-FR"], lang: "fr", heading: "Trouvez vos photos", title: "Vos photos",
      counts: ["3 photos", "1 photo"]},
    {langs: ["pt-PT"], lang: "en", heading: "Find your photos", title: "Your photos", counts: ["3 photos", "1 photo"]},
    {langs: ["de-DE"], lang: "de", heading: "Finde deine Fotos", title: "Deine Fotos", counts: ["3 Fotos", "1 Foto"]},
    {langs: ["nl"], lang: "nl", heading: "Vind je foto's", title: "Jouw foto's", counts: ["3 foto's", "1 foto"]},
  ];
  for (const c of cases) {
    const p = await phone(c.langs);
    await open(p.page);
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), c.lang, c.langs.join());
    assert.equal(await p.page.title(), c.title);
    assert.equal(await p.page.locator("h1").textContent(), c.heading);
    const captions = await p.page.locator("#groups .cell").allTextContents();
    assert.equal(captions.length, 3);
    const of = (plate) => captions.find((text) => text.startsWith(plate));
    assert.ok(of("#46").endsWith(c.counts[0]), of("#46"));
    assert.ok(of("#7").endsWith(c.counts[1]), of("#7"));
    await clean(p);
  }

  const p = await phone(["it"]);
  await open(p.page);
  const page = p.page;
  assert.equal(await page.locator("#studio").textContent(), "Studio <i>Foto</i>");
  assert.equal(await page.locator("#event").textContent(), "Gara <script>alert(1)</script>");
  assert.deepEqual(await page.locator("#groups .plate").allTextContents(), ["#7", "#46", "#A12"]);
  const rider = page.locator("#groups .cell").nth(1);
  assert.ok((await rider.textContent()).includes("Mario <img src=x onerror=alert(1)>"));
  assert.ok((await rider.textContent()).includes("Team A · Pro"));
  assert.equal(await page.locator("img[src=x], i, b, script:not(body > script)").count(), 0);
  assert.deepEqual(await page.locator("#contact p").allTextContents(),
    ["Grazie a tutti <b>piloti</b>!", "Anna Bianchi · anna@example.it · foto.example.it"]);
  const prefix = new URL(url).pathname.replace(/\/$/, "");
  const src = await rider.locator("img").getAttribute("src");
  assert.match(src, new RegExp("^" + prefix + "/img/[0-9a-f-]{36}\\?s=thumb$"));
  // The cover is served by the gallery itself.
  assert.ok(await rider.locator("img").evaluate((i) => i.decode().then(() => i.naturalWidth > 0)));
  await clean(p);
});

test("searching, titles and the viewer", async () => {
  const p = await phone(["it"]);
  const page = p.page;
  await open(page);
  await page.fill("#number", "   ");
  await page.press("#number", "Enter");
  await page.waitForTimeout(200);
  assert.equal(await page.locator("#home").isVisible(), true);

  await page.fill("#number", "#46 ");
  await page.press("#number", "Enter");
  await page.locator("#rider").waitFor();
  assert.equal(await page.locator("#rider-title").textContent(), "#46 · Mario <img src=x onerror=alert(1)> · Team A · Pro");
  assert.equal(await page.locator("#photos .cell").count(), 3);
  assert.equal(await page.locator("#no-photos").isVisible(), false);

  await page.locator("#photos .cell").first().click();
  assert.equal(await page.locator("#viewer").isVisible(), true);
  assert.equal(await page.locator("#position").textContent(), "1 di 3");
  const big = await page.locator("#big").getAttribute("src");
  assert.match(big, /\/img\/[0-9a-f-]{36}$/);
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.locator("#position").textContent(), "3 di 3");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.locator("#position").textContent(), "2 di 3");
  await page.locator("#next").click();
  assert.equal(await page.locator("#position").textContent(), "3 di 3");
  await page.locator("#prev").click();
  assert.equal(await page.locator("#position").textContent(), "2 di 3");

  // Swipes: 40 px changes nothing, 60 px to the left is the next photo, to the right the previous.
  const swipe = (dx) => page.evaluate((dx) => {
    const stage = document.getElementById("stage");
    const touch = (x) => new Touch({identifier: 1, target: stage, clientX: x, clientY: 300});
    stage.dispatchEvent(new TouchEvent("touchstart", {changedTouches: [touch(200)], touches: [touch(200)], bubbles: true}));
    stage.dispatchEvent(new TouchEvent("touchend", {changedTouches: [touch(200 + dx)], bubbles: true}));
  }, dx);
  await swipe(-40);
  assert.equal(await page.locator("#position").textContent(), "2 di 3");
  await swipe(-60);
  assert.equal(await page.locator("#position").textContent(), "3 di 3");
  await swipe(60);
  assert.equal(await page.locator("#position").textContent(), "2 di 3");
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#viewer").isVisible(), false);
  await page.locator("#photos .cell").first().click();
  await page.locator("#close").click();
  assert.equal(await page.locator("#viewer").isVisible(), false);

  await page.locator("#back").click();
  assert.equal(await page.locator("#home").isVisible(), true);
  assert.equal(await page.inputValue("#number"), "");

  // Typed in another case: the group's name, the number as typed.
  await page.fill("#number", "a12");
  await page.press("#number", "Enter");
  await page.locator("#rider").waitFor();
  assert.equal(await page.locator("#rider-title").textContent(), "#a12 · Luca");
  await page.locator("#photos .cell").first().click();
  assert.equal(await page.locator("#prev").isVisible(), false);
  assert.equal(await page.locator("#next").isVisible(), false);
  await page.keyboard.press("ArrowRight");
  assert.equal(await page.locator("#position").textContent(), "1 di 1");
  await page.keyboard.press("Escape");

  await page.locator("#back").click();
  await page.fill("#number", "999");
  await page.press("#number", "Enter");
  await page.locator("#no-photos").waitFor();
  assert.equal(await page.locator("#no-photos").textContent(), "Nessuna foto per questo numero.");
  await clean(p);
});

test("refresh only while the number grid shows", async () => {
  const p = await phone(["en"], {clock: true});
  const page = p.page;
  await open(page);
  await page.locator("#groups .cell").nth(1).click();
  await page.locator("#rider").waitFor();
  host.stdin.write("add 77\n");
  assert.equal(await nextLine(), "ok");
  await page.clock.runFor(20_000);
  await page.waitForTimeout(300);
  assert.equal(await page.locator("#groups .cell").count(), 3);
  await page.locator("#back").click();
  await page.clock.runFor(20_000);
  await page.waitForFunction(() => document.querySelectorAll("#groups .cell").length === 4);
  assert.ok((await page.locator("#groups").textContent()).includes("#77"));
  await clean(p);
});

test("a failed first load shows the empty note", async () => {
  const p = await phone(["es-ES"]);
  await p.page.route("**/api/groups", (route) => route.abort());
  await p.page.goto(url);
  await p.page.locator("#no-groups").waitFor();
  assert.equal(await p.page.locator("#no-groups").textContent(), "Las fotos aún no están listas. Vuelve pronto.");
  assert.equal(await p.page.getAttribute("#number", "aria-label"), "Dorsal");
  assert.equal(await p.page.locator("#back").textContent(), "← Todos los dorsales");
  await clean(p);
});

test("the violation watch sees what the page's policy blocks", async () => {
  const p = await phone(["it"]);
  await open(p.page);
  await p.page.evaluate(() => new Promise((resolve) => {
    const i = new Image();
    i.onerror = resolve;
    i.src = "data:image/gif;base64,R0lGODlhAQABAAAAACw=";
  }));
  await p.page.waitForFunction(() => window.__violations.length > 0);
  assert.deepEqual(await p.page.evaluate(() => window.__violations), ["img-src"]);
  await p.context.close();
});
