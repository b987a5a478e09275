import test from "node:test";
import assert from "node:assert/strict";
import { loadPage } from "./load.mjs";

// Objects of the page's realm, compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

const EXPOSE = ", api, post, inApp, sendToApp, sizeText, dateText, loadEvents, loadAssets, state";

// A page whose fetch answers from `answer(path, options)`; calls, logs and app messages recorded.
function page({ languages = ["en"], answer = () => ({ status: 200, body: "{}" }), ipc = true } = {}) {
  const calls = [], logs = [], sent = [];
  const extra = {
    pellixLog: (m) => logs.push(m),
    document: {
      querySelector: (s) => (s === 'meta[name="pellix-token"]' ? { content: "tok123" } : null),
      addEventListener() {},
    },
    fetch: async (path, options) => {
      calls.push({ path, options });
      const a = answer(path, options);
      if (a instanceof Error) throw a;
      return { status: a.status, text: async () => a.body };
    },
  };
  if (ipc) extra.window = { ipc: { postMessage: (m) => sent.push(m) } };
  const p = loadPage({ languages, files: ["translate.js", "frame.js", "review.js"], extra, expose: EXPOSE });
  return { p, calls, logs, sent };
}

test("the app bridge: lang is sent inside the app, nothing outside", () => {
  const inside = page({ languages: ["de"] });
  assert.deepEqual(inside.sent, ["lang:de"]);
  assert.equal(inside.p.inApp(), true);
  assert.equal(inside.p.sendToApp("pick-folder"), true);
  assert.deepEqual(inside.sent, ["lang:de", "pick-folder"]);
  const outside = page({ ipc: false });
  assert.equal(outside.p.inApp(), false);
  assert.equal(outside.p.sendToApp("pick-folder"), false);
});

test("api: token header, answers and errors", async () => {
  const routes = {
    "/api/ok": { status: 200, body: '{"a":1}' },
    "/api/empty": { status: 200, body: "" },
    "/api/stale": { status: 403, body: '{"error":"richiesta rifiutata: ricarica la pagina"}' },
    "/api/bare": { status: 400, body: '{"reason":"x"}' },
    "/api/junk": { status: 500, body: "<html>" },
    "/api/down": new TypeError("Failed to fetch"),
  };
  const { p, calls, logs } = page({ answer: (path) => routes[path] });
  assert.deepEqual(plain(await p.api("/api/ok", { headers: { "X-Other": "1" } })), { a: 1 });
  assert.deepEqual(plain(calls[0].options.headers), { "X-Pellix-Token": "tok123", "X-Other": "1" });
  assert.deepEqual(plain(await p.api("/api/empty")), {});
  const rejected = [
    ["/api/stale", "request refused: reload the page", 403],
    ["/api/bare", "Request failed.", 400],
    ["/api/junk", "Request failed.", 500],
    ["/api/down", "Pellix is not answering. Close and reopen the app.", 0],
  ];
  for (const [path, message, status] of rejected) {
    await assert.rejects(p.api(path), (e) => e.message === message && e.status === status, path);
  }
  assert.deepEqual(logs, ["fetch failed /api/down TypeError: Failed to fetch"]);
  await p.post("/api/ok", { name: "x" });
  const last = calls.at(-1).options;
  assert.equal(last.method, "POST");
  assert.equal(last.body, '{"name":"x"}');
  assert.equal(last.headers["content-type"], "application/json");
  assert.equal(last.headers["X-Pellix-Token"], "tok123");
});

test("loaders: open event choice, cleared photos with no event, late answers dropped", async () => {
  let events = [{ id: 4 }, { id: 9 }];
  const { p, calls } = page({
    answer: (path) => {
      if (path === "/api/events") return { status: 200, body: JSON.stringify({ events }) };
      return { status: 200, body: JSON.stringify({ assets: [{ id: 1 }, { id: 2 }], groups: [{ number: "7" }] }) };
    },
  });
  await p.loadEvents();
  assert.equal(p.state.eventId, 4);
  p.state.selected.add(2).add(99);
  await p.loadAssets();
  // the review count starts with every photo load
  assert.deepEqual(calls.slice(-2).map((c) => c.path), ["/api/assets?event=4", "/api/review?event=4"]);
  assert.deepEqual(plain(p.state.assets.map((a) => a.id)), [1, 2]);
  assert.deepEqual(plain([...p.state.selected]), [2]);
  assert.deepEqual(plain(p.state.stats), {});
  // a list that arrives after another event was opened is not kept
  const late = p.loadAssets();
  p.state.eventId = 9;
  p.state.assets = [];
  await late;
  assert.deepEqual(plain(p.state.assets), []);
  events = [];
  await p.loadEvents();
  assert.equal(p.state.eventId, null);
  p.state.assets = [{ id: 1 }];
  p.state.groups = [{ number: "7" }];
  const before = calls.length;
  await p.loadAssets();
  assert.equal(calls.length, before);
  assert.deepEqual(plain([p.state.assets, p.state.groups, p.state.stats]), [[], [], {}]);
});

test("size and date texts follow the page locale", () => {
  const en = page({ languages: ["en"] }).p;
  const de = page({ languages: ["de"] }).p;
  assert.equal(en.sizeText(1_250_000_000), "1.3 GB");
  assert.equal(de.sizeText(1_250_000_000), "1,3 GB");
  assert.equal(en.sizeText(2e9), "2 GB");
  assert.equal(en.dateText("2026-03-07T12:00:00Z"), "7 March 2026");
  assert.equal(de.dateText("2026-03-07T12:00:00Z"), "7. März 2026");
});
