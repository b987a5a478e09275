// The browser test kit: the real server on a seeded library (ui_host), the
// page in headless Chromium, and what the page did.
//
//   const host = await startHost({events: [{name: "Gara", photos: {CONFIRMED: 3}}]});
//   const browser = await launchBrowser();
//   const p = await openPage(browser, host, {languages: ["de"]});
//   ... p.page (playwright Page), p.sent(), p.logs(), p.errors ...
//   await shots(p.page, "numbers-de");   // ui-shots/numbers-de-1120.png and -800.png
//   await p.check();                     // no page errors, console errors, CSP violations or error logs
//   await p.close(); await browser.close(); await host.stop();
// Helpers below: fake (page.route JSON doubles), toasts, shownViews, goTo
// (open a view as a user can), eventually, shot/shots.
//
// The seed is ui_host's JSON (see tests/ui/ui_host.cpp): events with photo
// counts per status, riders, settings, a folder of JPEGs to import.
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {spawn} from "node:child_process";
import {createInterface} from "node:readline";
import {chromium} from "playwright-core";

export const HOST = process.env.PELLIX_UI_HOST;
export const CHROMIUM = process.env.PELLIX_CHROMIUM || "/usr/bin/chromium";
export const SHOTS = process.env.PELLIX_UI_SHOTS || path.join(os.tmpdir(), "pellix-ui-shots");
export const WIDTH = 1120;
export const HEIGHT = 780;

// Starts ui_host with the seed. Answers {url, token, dir, folder, events, stop()};
// events[i] is {id, name, assets: [photo ids in seed order]}.
export async function startHost(seed = {}) {
  assert.ok(HOST, "PELLIX_UI_HOST names the ui_host program");
  const child = spawn(HOST, [JSON.stringify(seed)], {stdio: ["pipe", "pipe", "inherit"]});
  const lines = createInterface({input: child.stdout});
  const exited = new Promise((resolve) => child.once("exit", resolve));
  const got = [];
  await new Promise((resolve, reject) => {
    lines.on("line", (line) => {
      got.push(line);
      if (got.length === 2) resolve();
    });
    exited.then((code) => reject(new Error("ui_host exited with " + code)));
  });
  const info = JSON.parse(got[1]);
  return {
    url: got[0],
    ...info,
    async stop() {
      child.stdin.end("quit\n");
      await exited;
    },
  };
}

export function launchBrowser() {
  return chromium.launch({executablePath: CHROMIUM, args: ["--no-sandbox"]});
}

// Opens the page of the host (or a URL). Options:
//   languages  the browser's preferred languages (default ["it"])
//   width, height  the viewport (default 1120x780)
//   app        define window.ipc.postMessage as the app window does (default true);
//              its messages are recorded
//   storage    local storage entries set before the first load, keys without "pellix."
//   clock      install playwright's fake clock before the page loads
//   before     async (page) => {...} run before the first navigation (page.route doubles)
//   wait       wait for the start-up log "started" / "start failed" (default: when app)
// Answers {context, page, errors, requests, sent(), logs(), violations(), check(), close()}.
export async function openPage(browser, host, options = {}) {
  const {languages = ["it"], width = WIDTH, height = HEIGHT, app = true, storage = {}, clock = false, before} = options;
  const wait = options.wait ?? app;
  const context = await browser.newContext({viewport: {width, height}, locale: languages[0]});
  await context.addInitScript(({languages, app, storage}) => {
    Object.defineProperty(navigator, "languages", {get: () => languages});
    Object.defineProperty(navigator, "language", {get: () => languages[0]});
    window.__violations = [];
    document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
    // Storage is seeded once per context, so a reload keeps what the page wrote.
    try {
      if (!sessionStorage.getItem("__seeded")) {
        for (const [k, v] of Object.entries(storage)) localStorage.setItem("pellix." + k, v);
        sessionStorage.setItem("__seeded", "1");
      }
    } catch (e) { /* no storage */ }
    if (app) {
      const sent = [];
      Object.defineProperty(window, "__ipc", {value: sent});
      window.ipc = {postMessage: (m) => sent.push(String(m))};
    }
  }, {languages, app, storage});
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  page.on("pageerror", (e) => errors.push("pageerror " + String(e)));
  page.on("console", (m) => {
    if (m.type() === "error" && !/Failed to load resource/.test(m.text())) errors.push("console " + m.text());
  });
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.pathname.startsWith("/api/")) requests.push({method: r.method(), path: u.pathname, query: u.search, headers: r.headers(), body: r.postData()});
  });
  if (clock) await page.clock.install();
  if (before) await before(page);
  await page.goto(typeof host === "string" ? host : host.url);
  if (wait) await started(page);
  const all = () => page.evaluate(() => (window.__ipc ? window.__ipc.slice() : []));
  return {
    context,
    page,
    errors,
    requests,
    // Every message the page posted to the app, in order.
    all,
    // The messages other than log lines.
    sent: async () => (await all()).filter((m) => !m.startsWith("log:")),
    // The log lines, without "log:".
    logs: async () => (await all()).filter((m) => m.startsWith("log:")).map((m) => m.slice(4)),
    violations: () => page.evaluate(() => window.__violations.slice()),
    // Asserts a clean run: no script errors, CSP violations or error log lines.
    async check() {
      assert.deepEqual(errors, [], "page errors");
      assert.deepEqual(await page.evaluate(() => window.__violations.slice()), [], "CSP violations");
      const bad = (await all()).filter((m) => /^log:(error |rejection |top-level |start failed)/.test(m));
      assert.deepEqual(bad, [], "error log lines");
    },
    close: () => context.close(),
  };
}

// Waits for the start-up sequence's last log line (app mode only).
export async function started(page) {
  await page.waitForFunction(() => window.__ipc && window.__ipc.some((m) => /^log:(started|start failed)/.test(m)));
}

// Answers a route of the page with JSON: `answer` is a body, or a function of
// (request, count) giving a body or {status, body}; count starts at 1.
export async function fake(page, pathname, answer) {
  let count = 0;
  await page.route((u) => u.pathname === pathname, async (route) => {
    count += 1;
    let a = typeof answer === "function" ? await answer(route.request(), count) : answer;
    if (!(a && typeof a === "object" && "status" in a && "body" in a)) a = {status: 200, body: a};
    await route.fulfill({status: a.status, contentType: "application/json",
      body: typeof a.body === "string" ? a.body : JSON.stringify(a.body)});
  });
}

// A screenshot of the viewport at its width (or the given one) as SHOTS/name.png.
export async function shot(page, name, {width, fullPage = false} = {}) {
  fs.mkdirSync(SHOTS, {recursive: true});
  const old = page.viewportSize();
  if (width && width !== old.width) await page.setViewportSize({width, height: old.height});
  const file = path.join(SHOTS, name + ".png");
  await page.screenshot({path: file, fullPage});
  if (width && width !== old.width) await page.setViewportSize(old);
  return file;
}

// Screenshots at 1120 and 800 px wide: SHOTS/name-1120.png and name-800.png.
export async function shots(page, name) {
  return [await shot(page, name + "-1120", {width: WIDTH}), await shot(page, name + "-800", {width: 800})];
}

// The messages shown, oldest first: {kind: "info" | "ok" | "error", text, action}.
export function toasts(page) {
  return page.evaluate(() => [...document.querySelectorAll("#toasts .toast")].map((box) => ({
    kind: ["info", "ok", "error"].find((k) => box.classList.contains(k)),
    text: box.querySelector("p").textContent,
    action: (box.querySelector("button:not(.toast-close)") || {textContent: null}).textContent,
  })));
}

// The sections shown (normally one).
export function shownViews(page) {
  return page.evaluate(() => [...document.querySelectorAll("[data-view]")].filter((s) => !s.hidden).map((s) => s.dataset.view));
}

// Opens a view of the open event the way a user can: a step pill, the
// "Altro" menu's entries ("review", "all", "cleanup", "export"), "settings"
// or "home". Outside the event's views (home, settings) a step is reached
// through the clean-up view, and a menu entry is clicked while hidden.
export async function goTo(page, view) {
  if (view === "home") return page.click("#top-logo");
  if (view === "settings") return page.click('#topbar [data-go="settings"]');
  const inEvent = await page.locator("#steps-row").isVisible();
  if (["import", "numbers", "photos", "gallery"].includes(view)) {
    if (!inEvent) await goTo(page, "cleanup");
    return page.click(`.step-pill[data-step="${view}"]`);
  }
  if (!inEvent) return page.locator(`[data-more="${view}"]`).evaluate((b) => b.click());
  await page.click("#more-btn");
  await page.click(`[data-more="${view}"]`);
}

// Waits (up to `ms`) for a condition of the test process, such as a request seen.
export async function eventually(condition, ms = 2000) {
  for (const end = Date.now() + ms; !(await condition()) && Date.now() < end;) {
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}
