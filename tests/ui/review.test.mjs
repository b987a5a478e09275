import test from "node:test";
import assert from "node:assert/strict";
import { loadPage } from "./load.mjs";

const plain = (v) => JSON.parse(JSON.stringify(v));

const EXPOSE = ", state, reviewState, reviewKey, reviewAct, reviewSkip, loadReview, loadReviewCount, loadCleanup," +
  " cleanupList, cleanupInfo, lightboxKey, lightboxRows, setFail: (f) => { fail = f; }";

// The viewer and review scripts over a fetch whose answers the test releases
// one by one: `pending` holds each call with its resolve function.
function page({ languages = ["en"] } = {}) {
  const pending = [], errors = [], redraws = [], badges = [];
  const extra = {
    pellixLog() {},
    document: {
      querySelector: (s) => (s === "#review-count" || s === "#more-badge"
        ? { set textContent(v) { badges.push([s, v]); }, set hidden(v) { badges.push([s, v]); } } : null),
      addEventListener() {},
    },
    fetch: (path, options) => new Promise((resolve) => {
      pending.push({ path, options, body: options && options.body ? JSON.parse(options.body) : undefined,
        answer: (status, body) => resolve({ status, text: async () => JSON.stringify(body) }) });
    }),
    render: () => redraws.push("render"),
  };
  const p = loadPage({ languages, files: ["translate.js", "frame.js", "viewer.js", "review.js"], extra, expose: EXPOSE });
  p.setFail((e) => errors.push(e.message));
  return { p, pending, errors, redraws, badges };
}
const settle = () => new Promise((r) => setTimeout(r, 0));

test("review keys: digits within and past the candidates, reject, skip, other keys", () => {
  const { p } = page();
  const three = ["12", "21", "7"];
  const twelve = Array.from({ length: 12 }, (_, i) => String(100 + i));
  const rows = [
    ["1", three, { confirm: "12" }], ["3", three, { confirm: "7" }], ["4", three, null], ["5", three, null],
    ["9", twelve, { confirm: "108" }], ["0", twelve, null],
    ["Backspace", three, { reject: true }], ["Delete", three, { reject: true }], ["Delete", [], { reject: true }],
    [" ", three, { skip: true }], ["ArrowRight", three, { skip: true }],
    ["ArrowLeft", three, null], ["Enter", three, null], ["a", three, null], ["F1", three, null], ["11", twelve, null],
  ];
  for (const [key, candidates, want] of rows) assert.deepEqual(plain(p.reviewKey(key, candidates)), want, key);
});

test("viewer keys: the viewer and a side-panel field", () => {
  const { p } = page();
  const rows = [
    ["Escape", false, "close"], ["ArrowLeft", false, "prev"], ["ArrowRight", false, "next"], ["a", false, null],
    ["Escape", true, "focus"], ["ArrowLeft", true, null], ["ArrowRight", true, null], ["Enter", true, null],
  ];
  for (const [key, field, want] of rows) assert.equal(p.lightboxKey(key, field), want, key + " " + field);
});

test("viewer rows after a change: fresh rows by id, vanished rows kept, index follows the photo", () => {
  const { p } = page();
  const list = [{ id: "a", hidden: false }, { id: "b", hidden: false }, { id: "c", hidden: false }];
  // b was hidden (still listed, fresh), c left the list
  const fresh = [{ id: "b", hidden: true }, { id: "a", hidden: false, look: "auto" }];
  const { rows, index } = p.lightboxRows(list, fresh, "b");
  assert.deepEqual(plain(rows), [{ id: "a", hidden: false, look: "auto" }, { id: "b", hidden: true }, { id: "c", hidden: false }]);
  assert.equal(index, 1);
  assert.equal(p.lightboxRows(list, fresh, "gone").index, 0);
});

test("review answers: one confirmation while busy, a refusal keeps the photo first, skips", async () => {
  const { p, pending, errors } = page({ languages: ["it"] });
  p.state.eventId = "ev1";
  p.reviewState.event = "ev1";
  p.reviewState.assets = [{ id: "p1", candidates: ["12"] }, { id: "p2", candidates: ["3"] }];
  const first = p.reviewAct("12");
  const second = p.reviewAct("12");
  await second;
  assert.equal(pending.length, 1);
  assert.equal(pending[0].path, "/api/review/confirm");
  assert.deepEqual(pending[0].body, { event_id: "ev1", asset_id: "p1", number: "12" });
  pending[0].answer(200, { ok: true });
  await settle();
  assert.equal(pending[1].path, "/api/assets?event=ev1"); // the photos reload
  pending[1].answer(200, { assets: [] });
  await first;
  assert.deepEqual(plain(p.reviewState.assets.map((a) => a.id)), ["p2"]);
  assert.equal(p.reviewState.busy, false);

  const refused = p.reviewAct(null);
  await settle();
  const reject = pending.find((c) => c.path === "/api/review/reject");
  assert.deepEqual(reject.body, { event_id: "ev1", asset_id: "p2" });
  reject.answer(400, { error: "Questa foto non ha candidati da scartare." });
  await refused;
  assert.deepEqual(errors, ["Questa foto non ha candidati da scartare."]);
  assert.deepEqual(plain(p.reviewState.assets.map((a) => a.id)), ["p2"]);
  assert.equal(p.reviewState.busy, false);

  p.reviewSkip();
  assert.deepEqual(plain(p.reviewState.assets.map((a) => a.id)), ["p2"]);
  // the list of an event that is no longer open answers nothing
  p.state.eventId = "ev2";
  const sent = pending.length;
  await p.reviewAct("3");
  assert.equal(pending.length, sent);
  p.state.eventId = "ev1";
  p.reviewState.assets = [{ id: "x" }, { id: "y" }, { id: "z" }];
  p.reviewSkip();
  assert.deepEqual(plain(p.reviewState.assets.map((a) => a.id)), ["y", "z", "x"]);
});

test("late review and clean-up lists of another event are dropped; the count follows the open event", async () => {
  const { p, pending, badges } = page();
  p.state.eventId = "A";
  p.state.view = "review";
  const review = p.loadReview();
  const cleanup = p.loadCleanup();
  const count = p.loadReviewCount();
  assert.deepEqual(pending.map((c) => c.path),
    ["/api/review?event=A", "/api/cleanup?event=A&strictness=normal", "/api/review?event=A"]);
  p.state.eventId = "B";
  pending[0].answer(200, { assets: [{ id: "a1", candidates: ["5"] }], count: 1 });
  pending[1].answer(200, { measured: 3, total: 3, hidden: 0, suggestions: [{ id: "a1", reasons: ["troppo scura"] }] });
  pending[2].answer(200, { count: 4 });
  await Promise.all([review, cleanup, count]);
  assert.deepEqual(plain(p.reviewState.assets), []);
  assert.equal(p.state.cleanup, null);
  assert.deepEqual(badges, []);

  // for the open event the list is kept, all suggestions chosen
  const again = p.loadCleanup();
  pending.at(-1).answer(200, { measured: 3, total: 4, hidden: 1, suggestions: [{ id: "b1", reasons: [] }, { id: "b2", reasons: [] }] });
  await again;
  assert.deepEqual(plain([...p.cleanupList().chosen]), ["b1", "b2"]);
  // a list kept for B is none once A is open again
  p.state.eventId = "A";
  assert.equal(p.cleanupList(), null);

  const counted = p.loadReviewCount();
  pending.at(-1).answer(200, { count: 4 });
  await counted;
  assert.deepEqual(badges, [["#review-count", "4"], ["#review-count", false], ["#more-badge", "4"], ["#more-badge", false]]);
  const failed = p.loadReviewCount();
  pending.at(-1).answer(400, { error: "Evento non trovato." });
  await failed;
  assert.deepEqual(badges.slice(4), [["#review-count", "0"], ["#review-count", true], ["#more-badge", "0"], ["#more-badge", true]]);
});

test("strictness: a change while a list is loading keeps only the answer of the last choice", async () => {
  const { p, pending } = page();
  p.state.eventId = "E";
  const gentle = (p.state.strictness = "gentle", p.loadCleanup());
  const strict = (p.state.strictness = "strict", p.loadCleanup());
  assert.deepEqual(pending.map((c) => c.path), ["/api/cleanup?event=E&strictness=gentle", "/api/cleanup?event=E&strictness=strict"]);
  pending[1].answer(200, { measured: 2, total: 2, hidden: 0, suggestions: [{ id: "s", reasons: ["bruciata"] }] });
  pending[0].answer(200, { measured: 2, total: 2, hidden: 0, suggestions: [{ id: "g", reasons: ["bruciata"] }] });
  await Promise.all([gentle, strict]);
  assert.deepEqual(plain(p.cleanupList().suggestions.map((s) => s.id)), ["s"]);
  assert.equal(pending.some((c) => c.path.startsWith("/api/quality")), false);
});

test("clean-up info line", () => {
  const en = page().p;
  const rows = [
    [null, ""],
    [{ measured: 0, total: 5, hidden: 2 }, ""],
    [{ measured: 1, total: 1, hidden: 0 }, "1 of 1 photo checked"],
    [{ measured: 40, total: 52, hidden: 3 }, "40 of 52 photos checked · 3 hidden"],
  ];
  for (const [c, want] of rows) assert.equal(en.cleanupInfo(c), want);
  const it = page({ languages: ["it"] }).p;
  assert.equal(it.cleanupInfo({ measured: 40, total: 52, hidden: 3 }), "40 di 52 foto controllate · 3 nascoste");
});
