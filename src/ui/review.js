// Review (uncertain numbers, one photo at a time, by keyboard) and clean-up
// (the quality check's suggestions, preselected for hiding).
const reviewState = { assets: [], busy: false, event: null };

function reviewQuery(eventId) {
  return "/api/review?" + new URLSearchParams({ event: String(eventId) });
}

async function loadReviewCount() {
  const eventId = state.eventId;
  if (eventId === null) {
    setReviewBadges(0);
    return;
  }
  let count = 0;
  try {
    count = Number((await api(reviewQuery(eventId))).count) || 0;
  } catch (e) {
    count = 0;
  }
  if (state.eventId === eventId) setReviewBadges(count);
}

async function loadReview() {
  const eventId = state.eventId;
  reviewState.assets = [];
  reviewState.event = eventId;
  if (eventId !== null) {
    try {
      const answer = await api(reviewQuery(eventId));
      // A list that arrives after another event was opened belongs to that event.
      if (state.eventId !== eventId) return;
      reviewState.assets = Array.isArray(answer.assets) ? answer.assets : [];
    } catch (e) {
      if (state.eventId !== eventId) return;
      fail(e);
    }
  }
  if (state.view === "review") render();
}

function reviewSkip() {
  if (reviewState.assets.length > 1) reviewState.assets.push(reviewState.assets.shift());
  render();
}

// The review list of the open event; a list of another event counts as empty.
function reviewList() {
  return reviewState.event === state.eventId ? reviewState.assets : [];
}

async function reviewAct(number) {
  const item = reviewList()[0];
  if (!item || reviewState.busy) return;
  reviewState.busy = true;
  try {
    const body = { event_id: state.eventId, asset_id: item.id };
    if (number === null || number === undefined) await post("/api/review/reject", body);
    else await post("/api/review/confirm", Object.assign(body, { number }));
    reviewState.assets = reviewState.assets.filter((a) => a !== item);
    try {
      await loadAssets();
    } catch (e) {
      fail(e);
    }
    render();
  } catch (e) {
    fail(e);
  } finally {
    reviewState.busy = false;
  }
}

// What a key does on the review card: { confirm: number }, { reject: true },
// { skip: true }, or null when the key is left alone.
function reviewKey(key, candidates) {
  if (/^[1-9]$/.test(key)) {
    const at = Number(key) - 1;
    return at < Math.min(candidates.length, 9) ? { confirm: candidates[at] } : null;
  }
  if (key === "Backspace" || key === "Delete") return { reject: true };
  if (key === " " || key === "ArrowRight") return { skip: true };
  return null;
}

document.addEventListener("keydown", (e) => {
  if (state.view !== "review" || state.rider) return;
  if (e.metaKey || e.ctrlKey || e.altKey) return;
  const from = e.target;
  if (from instanceof Element && from.closest("input, textarea, select, [role=menu]")) return;
  if (document.querySelector("dialog[open]") || lightboxOpen()) return;
  const item = reviewList()[0];
  if (!item) return;
  const action = reviewKey(e.key, item.candidates || []);
  if (!action) return;
  e.preventDefault();
  const focused = document.activeElement;
  if (focused && focused !== document.body && typeof focused.blur === "function") focused.blur();
  if (action.skip) reviewSkip();
  else reviewAct(action.reject ? null : action.confirm);
});

function renderReview() {
  const view = $("[data-view=review]");
  const list = reviewList();
  const head = h("div", { class: "view-head" }, h("div", {},
    h("h1", { class: "view-title", text: "Da rivedere" }),
    h("p", { class: "view-sub", text: "Una foto alla volta: scegli il numero giusto, oppure «Nessuno di questi»." })));
  if (!list.length) {
    view.replaceChildren(head, h("div", { class: "review-card review-empty" },
      h("h2", { text: "Niente da rivedere" }),
      h("p", { text: "Le foto incerte compaiono qui." }),
      h("button", { class: "primary", type: "button", text: "Vai alla galleria", onclick: () => goStep("gallery") })));
    return;
  }
  const item = list[0];
  const numbers = item.numbers || [];
  const candidates = (item.candidates || []).slice(0, 9);
  const picture = "/view/" + encodeURIComponent(item.id) + "?" + new URLSearchParams({ original: "1" });
  view.replaceChildren(head, h("div", { class: "review-card" },
    h("p", { class: "review-left", text: t("{0} da rivedere", list.length) }),
    h("img", { class: "review-img", src: picture, alt: item.filename || "" }),
    numbers.length ? h("p", { class: "review-known", text: t("Già confermati: {0}", numbers.map((n) => "#" + n).join(" ")) }) : null,
    h("div", { class: "review-picks" }, candidates.map((c, i) =>
      h("button", { class: "primary big review-pick", type: "button", onclick: () => reviewAct(c) },
        h("kbd", {}, document.createTextNode(String(i + 1))), document.createTextNode("#" + c)))),
    h("div", { class: "review-more" },
      h("button", { class: "ghost", type: "button", text: "Nessuno di questi", onclick: () => reviewAct(null) }),
      h("button", { class: "ghost", type: "button", text: "Salta", onclick: reviewSkip })),
    h("p", { class: "hint", text: "Tasti: 1-9 sceglie un numero · Backspace: nessuno di questi · Spazio o → : salta" })));
}

// Clean-up list of the open event at the current strictness, every suggestion
// chosen. An answer is kept only while its event and strictness still hold.
async function loadCleanup() {
  const eventId = state.eventId;
  if (eventId === null) {
    state.cleanup = null;
    render();
    return;
  }
  const strictness = state.strictness;
  try {
    const answer = await api("/api/cleanup?" + new URLSearchParams({ event: String(eventId), strictness }));
    if (state.eventId !== eventId || state.strictness !== strictness) return;
    const suggestions = Array.isArray(answer.suggestions) ? answer.suggestions : [];
    state.cleanup = {
      event: eventId,
      measured: Number(answer.measured) || 0,
      total: Number(answer.total) || 0,
      hidden: Number(answer.hidden) || 0,
      suggestions,
      chosen: new Set(suggestions.map((s) => s.id)),
    };
  } catch (e) {
    if (state.eventId !== eventId) return;
    fail(e);
  }
  render();
}

// The clean-up list of the open event; a list of another event counts as none.
function cleanupList() {
  const c = state.cleanup;
  return c && c.event === state.eventId ? c : null;
}

function cleanupInfo(c) {
  if (!c || !c.measured) return "";
  return String(t("{0} di {1} foto controllate", c.measured, c.total)) +
    (c.hidden ? " · " + t("{0} nascoste", c.hidden) : "");
}

function hideChosen(button) {
  const c = cleanupList();
  if (!c) return undefined;
  const ids = c.suggestions.filter((s) => c.chosen.has(s.id)).map((s) => s.id);
  if (!ids.length) return undefined;
  return busy(button, async () => {
    const answer = await post("/api/photos/hide", { event_id: c.event, asset_ids: ids, hidden: true, reason: "pulizia" });
    const n = typeof answer.changed === "number" ? answer.changed : ids.length;
    try {
      await loadAssets();
    } catch (e) {
      fail(e);
    }
    await loadCleanup();
    toast(t("{0} foto nascoste. Le puoi ripristinare da Foto → Nascoste.", n), "ok",
      { label: "Vedi nascoste", run: () => jump("photos", "HIDDEN") });
  });
}

function measureQuality(button) {
  return busy(button, async () => {
    await post("/api/quality", { event_id: state.eventId });
    followJob();
  });
}

// The view's elements, made once; the suggestions sit in the shared photo grid.
let cleanupUi = null;
let cleanupGrid = null;

function buildCleanupUi(section) {
  const ui = {};
  const level = (key, label) => h("button", { type: "button", text: label, dataset: { strictness: key },
    onclick: () => {
      state.strictness = key;
      renderCleanup();
      loadCleanup();
    } });
  ui.levels = h("div", { class: "joined", role: "group", "aria-label": "Severità" },
    level("gentle", t("Delicata")), level("normal", t("Normale")), level("strict", t("Severa")));
  ui.measure = h("button", { class: "primary", type: "button", text: "Controlla la qualità",
    onclick: () => measureQuality(ui.measure) });
  ui.info = h("span", { class: "cleanup-info" });
  ui.empty = h("div", { class: "empty", hidden: true });
  ui.line = h("p");
  ui.hide = h("button", { class: "primary", type: "button", onclick: () => hideChosen(ui.hide) });
  ui.head = h("div", { class: "cleanup-head", hidden: true }, ui.line, ui.hide);
  ui.grid = h("div", { class: "cleanup-grid" });
  section.replaceChildren(
    h("div", { class: "view-head" }, h("div", {},
      h("h1", { class: "view-title", text: "Pulizia" }),
      h("p", { class: "view-sub", text: "Trova le foto mosse, troppo scure o bruciate, confrontandole con il resto dell'evento. Prima vedi l'elenco, poi decidi: le foto nascoste non vengono cancellate e puoi ripristinarle." }))),
    h("div", { class: "cleanup-tools" }, h("span", { class: "label", text: "Severità" }), ui.levels, ui.measure, ui.info),
    ui.empty, ui.head, ui.grid);
  return ui;
}

// The page's photo row of a suggestion, or null.
const cleanupRows = { assets: null, byId: new Map() };
function cleanupRow(id) {
  if (cleanupRows.assets !== state.assets) {
    cleanupRows.assets = state.assets;
    cleanupRows.byId = new Map(state.assets.map((a) => [a.id, a]));
  }
  return cleanupRows.byId.get(id) || null;
}

function cleanupCard(s) {
  const c = cleanupList();
  const row = cleanupRow(s.id);
  const name = row ? shown(nameOf(row)) : String(s.id);
  const chosen = !!c && c.chosen.has(s.id);
  const pick = h("button", {
    class: "pick", type: "button", "aria-pressed": String(chosen),
    title: chosen ? t("Tieni questa foto") : t("Scarta questa foto"),
    "aria-label": chosen ? t("Tieni {0}", name) : t("Scarta {0}", name),
    onclick: () => {
      const now = cleanupList();
      if (!now) return;
      if (now.chosen.has(s.id)) now.chosen.delete(s.id);
      else now.chosen.add(s.id);
      renderCleanup();
    },
  }, chosen ? "✓" : "");
  const open = () => {
    const now = cleanupList();
    const list = now ? now.suggestions.map((x) => cleanupRow(x.id)).filter(Boolean) : [row];
    openLightbox(list, Math.max(0, list.findIndex((a) => a.id === s.id)));
  };
  const thumb = row
    ? h("button", { class: "thumb", type: "button", "aria-label": t("Apri {0}", name), onclick: open },
      row.thumb ? h("img", { src: row.thumb, alt: "", loading: "lazy", decoding: "async", draggable: "false" })
        : h("span", { class: "no-thumb", text: "Nessuna anteprima" }))
    : h("div", { class: "thumb" });
  return h("article", { class: "photo-card cleanup-card" + (chosen ? " is-selected" : ""), dataset: { id: s.id } },
    h("div", { class: "thumb-wrap" }, thumb, pick),
    h("div", { class: "cleanup-reasons" }, (s.reasons || []).map((r) => h("span", { class: "chip bad", text: r }))),
    h("div", { class: "name-row" }, h("span", { class: "name", title: new Finished(row ? row.filename || "" : "") },
      document.createTextNode(name))));
}

function renderCleanup() {
  const section = $("[data-view=cleanup]");
  if (!section) return;
  if (!cleanupUi) cleanupUi = buildCleanupUi(section);
  const ui = cleanupUi;
  const c = cleanupList();
  for (const b of ui.levels.children) b.setAttribute("aria-pressed", String(b.dataset.strictness === state.strictness));
  ui.measure.disabled = !state.assets.length || !!state.job;
  ui.info.textContent = cleanupInfo(c);

  let empty = null;
  if (c && !c.measured) {
    empty = [h("p", { text: "Premi «Controlla la qualità». Ci vuole qualche secondo ogni cento foto." })];
  } else if (c && !c.suggestions.length) {
    empty = [h("p", { text: "Nessuna foto da scartare con questa severità." }),
      c.hidden ? h("button", { type: "button", text: "Rivedi le nascoste", onclick: () => jump("photos", "HIDDEN") }) : null];
  }
  ui.empty.hidden = !empty;
  if (empty) ui.empty.replaceChildren(...empty);
  const listed = c && !empty ? c.suggestions : [];
  ui.head.hidden = !listed.length;
  ui.grid.hidden = !listed.length;
  if (listed.length) {
    ui.line.textContent = String(t("{0} foto sembrano da scartare. Apri una foto per guardarla da vicino; togli la spunta a quelle che vuoi tenere.", listed.length));
    ui.hide.textContent = String(t("Nascondi le {0} selezionate", c.chosen.size));
    ui.hide.disabled = !c.chosen.size;
  }
  if (!cleanupGrid) {
    cleanupGrid = makeGrid(ui.grid, {
      key: (s) => s.id,
      card: cleanupCard,
      // A card shows its choice and its photo's name and thumbnail.
      stamp: (s) => {
        const now = cleanupList();
        const row = cleanupRow(s.id);
        return (now && now.chosen.has(s.id) ? "1" : "0") + (row ? JSON.stringify([nameOf(row), row.thumb]) : "");
      },
    });
  }
  cleanupGrid.update(listed);
}
