// The rider kiosk's first screen on a 20,000-photo event in Chromium: from the
// click on "← Tutti i numeri" to the number cells painted, beside a peer that
// fetches the same list and paints the same cells with plain DOM calls.
// Prints the median of five runs of each and of the list answer alone; the
// kiosk should stay within twice the peer and under 1,000 ms.
import {startHost, launchBrowser, openPage} from "../tests/ui/kit.mjs";

const PHOTOS = 20000;
const NUMBERS = 400;
const RUNS = 5;
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const host = await startHost({events: [{name: "Gara grande", photos: {CONFIRMED: PHOTOS}, numbers: NUMBERS}]});
const browser = await launchBrowser();
try {
  const start = await fetch(host.url + "api/rider/start", {method: "POST",
    headers: {"content-type": "application/json", "X-Pellix-Token": host.token},
    body: JSON.stringify({event_id: host.events[0].id, pin: "2468"})});
  if (!start.ok) throw new Error("rider lock: " + (await start.text()));
  const p = await openPage(browser, host);
  const {page} = p;
  await page.locator("#rider-cells .rider-cell").first().waitFor();

  const kiosk = [];
  for (let i = 0; i < RUNS; ++i) {
    await page.fill("#rider-number", "7");
    await page.click("#rider-search button");
    await page.locator("#rider-photos").waitFor({state: "visible"});
    kiosk.push(await page.evaluate(() => new Promise((resolve) => {
      const t0 = performance.now();
      document.querySelector("#rider-all").click();
      const done = () => requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - t0)));
      const poll = () => {
        const box = document.querySelector("#rider-cells");
        if (!box.hidden && box.querySelector(".rider-cell")) done();
        else requestAnimationFrame(poll);
      };
      poll();
    })));
  }

  const peer = [];
  for (let i = 0; i < RUNS; ++i) {
    peer.push(await page.evaluate(async (token) => {
      const t0 = performance.now();
      const answer = await (await fetch("/api/assets?event=rider&number=", {headers: {"X-Pellix-Token": token}})).json();
      const byId = new Map(answer.assets.map((a) => [a.id, a]));
      const box = document.createElement("div");
      box.className = "rider-cells";
      for (const g of answer.groups) {
        if (!(g.photos > 0 && byId.has(g.cover))) continue;
        const b = document.createElement("button");
        const img = document.createElement("img");
        img.src = byId.get(g.cover).thumb;
        img.loading = "lazy";
        const plate = document.createElement("span");
        plate.textContent = "#" + g.display_number;
        const count = document.createElement("span");
        count.textContent = g.photos + " foto";
        b.append(img, plate, count);
        box.append(b);
      }
      document.body.append(box);
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const ms = performance.now() - t0;
      box.remove();
      return ms;
    }, host.token));
  }
  // the list answer alone, which both include
  const fetchOnly = [];
  for (let i = 0; i < RUNS; ++i) {
    fetchOnly.push(await page.evaluate(async (token) => {
      const t0 = performance.now();
      await (await fetch("/api/assets?event=rider&number=", {headers: {"X-Pellix-Token": token}})).json();
      return performance.now() - t0;
    }, host.token));
  }
  const k = median(kiosk), q = median(peer);
  console.log(`kiosk first screen, ${PHOTOS} photos, ${NUMBERS} numbers: click to cells painted ${k.toFixed(0)} ms (median of ${RUNS})`);
  console.log(`peer (same list, plain DOM cells): ${q.toFixed(0)} ms; ratio ${(k / q).toFixed(2)}`);
  console.log(`of which the server's list answer, fetched and parsed: ${median(fetchOnly).toFixed(0)} ms`);
  console.log(k < 1000 && k <= 2 * q ? "within 2x the peer and under 1,000 ms" : "OVER the target (2x the peer, 1,000 ms)");
  await p.close();
} finally {
  await browser.close();
  await host.stop();
}
