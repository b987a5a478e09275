// The photos view on one event of 20,000 photos, in headless Chromium against
// the real server (tests/ui/ui_host). Prints, beside the peer (fetch and
// JSON.parse of the same photo list in the same page):
//   (a) a click on "Tutte le foto e ricerca" to the first thumbnail row painted
//   (b) the longest task of a photo-list reload during a job
//   (c) a search, a status tab and the orders, each to the next frame
//   (d) /thumbs/ requests after the first paint and after a scroll to the end
//   (e) a reorder of all ids by dragging a card, to the server's answer
//   (f) a click on the gallery pill to the first row of covers painted
//   (g) the rider kiosk's first screen: a reload with the kiosk on (started
//       with a PIN through the API) to the first row of number cells painted,
//       beside fetch and JSON.parse of the kiosk's own list as well
// Needs PELLIX_UI_HOST (scripts/run-benches sets it from the build folder).
import {startHost, launchBrowser, openPage, fake} from "../tests/ui/kit.mjs";

const PHOTOS = 20000;
const SEED = {events: [{name: "Gara", numbers: 300,
  photos: {CONFIRMED: 15000, REVIEW_REQUIRED: 2500, UNKNOWN: 1500, UNANALYZED: 400, ERROR: 300, HIDDEN: 300}}]};

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (v) => v.toFixed(0) + " ms";
const verdict = (ok) => (ok ? "ok" : "MISSED");


// fetch and JSON.parse of the photo list of `query` (the event's by default).
async function peer(page, eventId, token, query = {event: eventId}) {
  return page.evaluate(async ({query, token}) => {
    const t0 = performance.now();
    const res = await fetch("/api/assets?" + new URLSearchParams(query), {headers: {"X-Pellix-Token": token}});
    const text = await res.text();
    const t1 = performance.now();
    const list = JSON.parse(text);
    const t2 = performance.now();
    return {ms: t2 - t0, parse: t2 - t1, bytes: text.length, rows: list.assets.length};
  }, {query, token});
}

// An init script: window.__painted(selector) resolves a frame after the first
// row of the shown cells matching `selector` (those at the top of the highest
// one) all show their thumbnail loaded.
function paintedHelper() {
  window.__painted = async (selector) => {
    const end = performance.now() + 30000;
    for (;;) {
      const cells = [...document.querySelectorAll(selector)].filter((c) => c.getClientRects().length > 0);
      const tops = cells.map((c) => c.getBoundingClientRect().top);
      const first = Math.min(...tops);
      const row = cells.filter((c, i) => tops[i] === first);
      const imgs = row.map((c) => c.querySelector("img")).filter(Boolean);
      if (imgs.length && imgs.length === row.length && imgs.every((i) => i.complete && i.naturalWidth > 0)) break;
      if (performance.now() > end) throw new Error("not painted: " + selector + " (" + cells.length + " cells)");
      await new Promise((r) => requestAnimationFrame(r));
    }
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  };
}

// From a click on `target` to the first row of `cells` painted.
async function clickToPainted(page, target, cells) {
  return page.evaluate(async ({target, cells}) => {
    const t0 = performance.now();
    document.querySelector(target).click();
    await window.__painted(cells);
    return performance.now() - t0;
  }, {target, cells});
}

// (a): from the click to a frame after the first row's thumbnails have loaded.
const openAll = (page) => clickToPainted(page, '[data-more="all"]', ".photo-grid .photo-card");

async function main() {
  const host = await startHost(SEED);
  const browser = await launchBrowser();
  const ev = host.events[0];
  const thumbs = [];
  try {
    const p = await openPage(browser, host, {storage: {event: ev.id}, before: (pg) => pg.addInitScript(paintedHelper)});
    const {page} = p;
    page.on("request", (r) => { if (new URL(r.url()).pathname.startsWith("/thumbs/")) thumbs.push(r.url()); });
    await page.waitForFunction(() => document.querySelector('[data-view="home"]') && !document.querySelector('[data-view="home"]').hidden);

    const peers = [];
    for (let i = 0; i < 3; i++) peers.push(await peer(page, ev.id, host.token));
    const peerMs = median(peers.map((x) => x.ms));

    // (a), the first time on a fresh grid, then twice more from the home view
    const opens = [await openAll(page)];
    await page.waitForTimeout(1500);
    const thumbsBefore = thumbs.length;
    // (d) a scroll to the end
    const endCards = await page.evaluate(async () => {
      const main = document.querySelector("#main");
      main.scrollTop = main.scrollHeight;
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return document.querySelectorAll(".photo-grid .photo-card").length;
    });
    await page.waitForTimeout(1500);
    const thumbsAfter = thumbs.length;
    const distinct = new Set(thumbs).size;
    await page.evaluate(() => { document.querySelector("#main").scrollTop = 0; });

    for (let i = 0; i < 2; i++) {
      await page.evaluate(() => document.querySelector("#top-logo").click());
      await page.waitForTimeout(300);
      opens.push(await openAll(page));
    }

    // (c) search, tab and orders, each to the next frame
    const timed = (action) => page.evaluate(async (action) => {
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const search = document.querySelector(".photos-toolbar input[type=search]");
      const sort = document.querySelector(".photos-toolbar select");
      const tab = (label) => [...document.querySelectorAll(".photos-toolbar .tab")].find((b) => b.firstChild.textContent === label);
      const t0 = performance.now();
      if (action.search !== undefined) { search.value = action.search; search.dispatchEvent(new Event("input")); }
      if (action.tab) tab(action.tab).click();
      if (action.sort) { sort.value = action.sort; sort.dispatchEvent(new Event("change")); }
      await frame();
      return {ms: performance.now() - t0, cards: document.querySelectorAll(".photo-grid .photo-card").length};
    }, action);
    const steps = [
      ["search \"7\"", {search: "7"}], ["search cleared", {search: ""}],
      ["tab \"Confermate\"", {tab: "Confermate"}], ["tab \"Tutte\"", {tab: "Tutte"}],
      ["order \"Nome\"", {sort: "name"}], ["order \"Più nitide prima\"", {sort: "sharp"}],
      ["order \"Ordine scelto\"", {sort: "manual"}],
    ];
    const stepTimes = [];
    for (const [label, action] of steps) stepTimes.push([label, (await timed(action)).ms]);

    // (e) drag the last card before the one two to its left: the whole order is posted
    const [moving, target] = await page.evaluate(() => {
      const cards = [...document.querySelectorAll(".photo-grid .photo-card")].sort((a, b) =>
        (parseFloat(a.style.top) - parseFloat(b.style.top)) || (parseFloat(a.style.left) - parseFloat(b.style.left)));
      return [cards.at(-1).dataset.id, cards.at(-3).dataset.id];
    });
    const answered = page.waitForResponse((r) => r.url().endsWith("/api/photos/order"), {timeout: 60000});
    const t0 = Date.now();
    await page.dragAndDrop(`.photo-card[data-id="${moving}"] .thumb`, `.photo-card[data-id="${target}"] .thumb`);
    const response = await answered;
    const reorderMs = Date.now() - t0;
    const posted = response.request().postDataJSON().asset_ids.length;
    const accepted = response.status() === 200 && (await response.json()).ok === true;
    const order = await page.evaluate(async ({eventId, token}) => {
      const r = await fetch("/api/assets?" + new URLSearchParams({event: eventId}), {headers: {"X-Pellix-Token": token}});
      return (await r.json()).assets.map((a) => a.id);
    }, {eventId: ev.id, token: host.token});
    const stored = order.indexOf(moving) === order.indexOf(target) - 1;

    // (f) the gallery step, each time from the numbers step
    const galleryCells = "#gallery-riders .rider-cell";
    const galleries = [];
    for (let i = 0; i < 3; i++) {
      await page.evaluate(() => document.querySelector('.step-pill[data-step="numbers"]').click());
      await page.waitForTimeout(300);
      galleries.push(await clickToPainted(page, '.step-pill[data-step="gallery"]', galleryCells));
    }
    const galleryCount = await page.locator(galleryCells).count();
    await p.close();

    // (b) a page that follows a running job reloads the list every 2.5 s
    const q = await openPage(browser, host, {storage: {event: ev.id}, before: async (pg) => {
      await fake(pg, "/api/job", {running: true, kind: "analyze", done: 10, total: PHOTOS, report: null, error: null});
      await pg.addInitScript(paintedHelper);
      await pg.addInitScript(() => {
        window.__long = [];
        new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__long.push(e.duration); })
          .observe({type: "longtask", buffered: true});
      });
    }});
    let reloads = 0;
    q.page.on("request", (r) => { if (new URL(r.url()).pathname === "/api/assets") reloads += 1; });
    await openAll(q.page);
    await q.page.evaluate(() => { window.__long.length = 0; });
    reloads = 0;
    await q.page.waitForTimeout(6000);
    const longest = await q.page.evaluate(() => Math.max(0, ...window.__long));
    await q.close();

    // (g) the kiosk on, then the page reloaded three times: each from the
    // navigation's start to the first row of number cells painted
    const k = await openPage(browser, host, {storage: {event: ev.id}, before: (pg) => pg.addInitScript(paintedHelper)});
    const kiosk = k.page;
    const call = (path, body) => kiosk.evaluate(({path, body, token}) => fetch(path, {method: "POST",
      headers: {"content-type": "application/json", "X-Pellix-Token": token}, body: JSON.stringify(body)})
      .then((r) => r.status), {path, body, token: host.token});
    const riderStarted = await call("/api/rider/start", {event_id: ev.id, pin: "2468"});
    if (riderStarted !== 200) throw new Error("the kiosk did not start: " + riderStarted);
    const kioskCells = "#rider-cells .rider-cell";
    const kiosks = [];
    for (let i = 0; i < 3; i++) {
      await kiosk.reload({waitUntil: "commit"});
      kiosks.push(await kiosk.evaluate(async (cells) => { await window.__painted(cells); return performance.now(); }, kioskCells));
    }
    const kioskCount = await kiosk.locator(kioskCells).count();
    const riderPeers = [];
    for (let i = 0; i < 3; i++) riderPeers.push(await peer(kiosk, ev.id, host.token, {event: "rider", number: ""}));
    const riderPeerMs = median(riderPeers.map((x) => x.ms));
    await call("/api/rider/stop", {pin: "2468"});
    await k.close();

    const openMs = opens[0];
    const openMedian = median(opens);
    const byteMb = (peers[0].bytes / 1e6).toFixed(1);
    console.log(`page-photos: one event of ${PHOTOS} photos (${peers[0].rows} listed, ${byteMb} MB of JSON)`);
    console.log(`  peer: fetch + JSON.parse of GET /api/assets ${ms(peerMs)} (median of 3; ` +
      `JSON.parse alone ${ms(median(peers.map((x) => x.parse)))})`);
    console.log(`  (a) "Tutte le foto e ricerca" to the first thumbnail row painted: ${ms(openMs)} first, ` +
      `${ms(openMedian)} median of 3; peer ${ms(peerMs)}; target <= ${ms(2 * peerMs)} and < 1000 ms: ` +
      verdict(openMs <= 2 * peerMs && openMs < 1000));
    console.log(`  (b) longest task during a job's reloads: ${ms(longest)} over ${reloads} reloads; ` +
      `peer ${ms(peerMs)}; target < 300 ms: ${verdict(longest < 300 && reloads >= 2)}`);
    for (const [label, t] of stepTimes) {
      console.log(`  (c) ${label}: ${ms(t)}; target < 300 ms: ${verdict(t < 300)}`);
    }
    console.log(`  (d) /thumbs/ requests after the first paint: ${thumbsBefore}; target <= 100: ${verdict(thumbsBefore <= 100)}`);
    console.log(`      after a scroll to the end: ${thumbsAfter - thumbsBefore} more for the ${endCards} cards built ` +
      `there (${distinct} distinct in all): ${verdict(thumbsAfter - thumbsBefore <= endCards)}`);
    console.log(`  (e) reorder of ${posted} ids by dragging: answered in ${ms(reorderMs)}, ` +
      `${accepted ? "accepted" : "REFUSED"}, ${stored ? "stored" : "NOT STORED"}: ${verdict(accepted && stored && posted === PHOTOS)}`);
    console.log(`  (f) the gallery pill to the first row of covers painted (${galleryCount} numbers): ${ms(galleries[0])} first, ` +
      `${ms(median(galleries))} median of 3; peer ${ms(peerMs)}; target <= ${ms(2 * peerMs)} and < 1000 ms: ` +
      verdict(galleries[0] <= 2 * peerMs && galleries[0] < 1000));
    console.log(`  (g) kiosk reload to the first row of ${kioskCount} number cells painted: ${ms(kiosks[0])} first, ` +
      `${ms(median(kiosks))} median of 3; peer ${ms(peerMs)}; target <= ${ms(2 * peerMs)} and < 1000 ms: ` +
      verdict(kiosks[0] <= 2 * peerMs && kiosks[0] < 1000));
    console.log(`      the kiosk's own list (${riderPeers[0].rows} photos, ${(riderPeers[0].bytes / 1e6).toFixed(1)} MB): ` +
      `fetch + JSON.parse ${ms(riderPeerMs)} (median of 3); 2 x that ${ms(2 * riderPeerMs)}: ` +
      verdict(kiosks[0] <= 2 * riderPeerMs));
  } finally {
    await browser.close();
    await host.stop();
  }
}

await main();
