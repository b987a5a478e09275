// The photos view on one event of 20,000 photos, in headless Chromium against
// the real server (tests/ui/ui_host). Prints, beside the peer (fetch and
// JSON.parse of the same photo list in the same page):
//   (a) a click on "Tutte le foto e ricerca" to the first thumbnail row painted
//   (b) the longest task of a photo-list reload during a job
//   (c) a search, a status tab and the orders, each to the next frame
//   (d) /thumbs/ requests after the first paint and after a scroll to the end
//   (e) a reorder of all ids by dragging a card, to the server's answer
//   (f) a click on the gallery pill to the first row of covers painted
// Needs PELLIX_UI_HOST (scripts/run-benches sets it from the build folder).
import {startHost, launchBrowser, openPage, fake} from "../tests/ui/kit.mjs";

const PHOTOS = 20000;
const SEED = {events: [{name: "Gara", numbers: 300,
  photos: {CONFIRMED: 15000, REVIEW_REQUIRED: 2500, UNKNOWN: 1500, UNANALYZED: 400, ERROR: 300, HIDDEN: 300}}]};

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (v) => v.toFixed(0) + " ms";
const verdict = (ok) => (ok ? "ok" : "MISSED");


async function peer(page, eventId, token) {
  return page.evaluate(async ({eventId, token}) => {
    const t0 = performance.now();
    const res = await fetch("/api/assets?" + new URLSearchParams({event: eventId}), {headers: {"X-Pellix-Token": token}});
    const text = await res.text();
    const t1 = performance.now();
    const list = JSON.parse(text);
    const t2 = performance.now();
    return {ms: t2 - t0, parse: t2 - t1, bytes: text.length, rows: list.assets.length};
  }, {eventId, token});
}

// (a): from the click to a frame after the first row's thumbnails have loaded.
async function openAll(page) {
  return page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const t0 = performance.now();
    document.querySelector('[data-more="all"]').click();
    for (;;) {
      const row = [...document.querySelectorAll(".photo-grid .photo-card")].filter((c) => c.style.top === "0px");
      const imgs = row.map((c) => c.querySelector("img")).filter(Boolean);
      if (imgs.length && imgs.length === row.length && imgs.every((i) => i.complete && i.naturalWidth > 0)) break;
      await new Promise((r) => requestAnimationFrame(r));
    }
    await frame();
    return performance.now() - t0;
  });
}

// (f): from a click on the gallery pill to a frame after the first row's covers have loaded.
async function openGallery(page) {
  return page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const t0 = performance.now();
    document.querySelectorAll(".step-pill")[3].click();
    for (;;) {
      const cells = [...document.querySelectorAll("#gallery-riders .rider-cell")];
      const row = cells.filter((c) => c.offsetTop === cells[0].offsetTop);
      const imgs = row.map((c) => c.querySelector(".cover img")).filter(Boolean);
      if (imgs.length && imgs.length === row.length && imgs.every((i) => i.complete && i.naturalWidth > 0)) break;
      await new Promise((r) => requestAnimationFrame(r));
    }
    await frame();
    return {ms: performance.now() - t0, cells: document.querySelectorAll("#gallery-riders .rider-cell").length};
  });
}

async function main() {
  const host = await startHost(SEED);
  const browser = await launchBrowser();
  const ev = host.events[0];
  const thumbs = [];
  try {
    const p = await openPage(browser, host, {storage: {event: ev.id}});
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
    const galleries = [];
    for (let i = 0; i < 3; i++) {
      await page.evaluate(() => document.querySelectorAll(".step-pill")[1].click());
      await page.waitForTimeout(300);
      galleries.push(await openGallery(page));
    }
    await p.close();

    // (b) a page that follows a running job reloads the list every 2.5 s
    const q = await openPage(browser, host, {storage: {event: ev.id}, before: async (pg) => {
      await fake(pg, "/api/job", {running: true, kind: "analyze", done: 10, total: PHOTOS, report: null, error: null});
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
    const galleryMs = galleries[0].ms;
    console.log(`  (f) the gallery pill to the first row of covers painted (${galleries[0].cells} numbers): ` +
      `${ms(galleryMs)} first, ${ms(median(galleries.map((g) => g.ms)))} median of 3; peer ${ms(peerMs)}; ` +
      `target <= ${ms(2 * peerMs)} and < 1000 ms: ${verdict(galleryMs <= 2 * peerMs && galleryMs < 1000)}`);
  } finally {
    await browser.close();
    await host.stop();
  }
}

await main();
