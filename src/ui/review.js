// Review (uncertain numbers, one photo at a time, by keyboard) and clean-up
// (the quality check's suggestions, preselected for hiding).
const reviewState = { assets: [], busy: false };
const STRICTNESS = [["gentle", "Delicata"], ["normal", "Normale"], ["strict", "Severa"]];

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

async function reviewAct(number) {
  const item = reviewState.assets[0];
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
  const item = reviewState.assets[0];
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
  const view = $('[data-view=review]');
  const list = reviewState.assets;
  const head = [
    h("h1", {}, "Da rivedere"),
    h("p", { class: "lead" }, "Una foto alla volta: scegli il numero giusto, oppure «Nessuno di questi»."),
  ];
  if (!list.length) {
    view.replaceChildren(...head, h("div", { class: "card review-card review-empty" },
      h("h2", {}, "Niente da rivedere"),
      h("p", {}, "Le foto incerte compaiono qui."),
      h("button", { class: "primary", type: "button", onclick: () => goStep("gallery") }, "Vai alla galleria")));
    return;
  }
  const item = list[0];
  const numbers = item.numbers || [];
  const candidates = (item.candidates || []).slice(0, 9);
  const picture = "/view/" + encodeURIComponent(item.id) + "?" + new URLSearchParams({ original: "1" });
  view.replaceChildren(...head, h("div", { class: "card review-card" },
    h("p", { class: "review-left" }, t("{0} da rivedere", list.length)),
    h("img", { class: "review-img", src: picture, alt: item.filename || "" }),
    numbers.length ? h("p", { class: "review-known" }, t("Già confermati: {0}", numbers.map((n) => "#" + n).join(" "))) : null,
    h("div", { class: "review-picks" }, candidates.map((c, i) =>
      h("button", { class: "primary big review-pick", type: "button", onclick: () => reviewAct(c) },
        h("kbd", {}, document.createTextNode(String(i + 1))), document.createTextNode("#" + c)))),
    h("div", { class: "review-more" },
      h("button", { class: "ghost", type: "button", onclick: () => reviewAct(null) }, "Nessuno di questi"),
      h("button", { class: "ghost", type: "button", onclick: reviewSkip }, "Salta")),
    h("p", { class: "hint" }, "Tasti: 1-9 sceglie un numero · Backspace: nessuno di questi · Spazio o → : salta")));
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

function hideChosen(c, button) {
  const ids = c.suggestions.filter((s) => c.chosen.has(s.id)).map((s) => s.id);
  return busy(button, async () => {
    const answer = await post("/api/photos/hide",
      { event_id: c.event, asset_ids: ids, hidden: true, reason: "pulizia" });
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

function cleanupCard(c, s, rows, viewerList) {
  const row = rows.get(s.id);
  const name = row ? shown(nameOf(row)) : String(s.id);
  const chosen = c.chosen.has(s.id);
  const pick = h("button", {
    class: "pick" + (chosen ? " on" : ""), type: "button", "aria-pressed": chosen ? "true" : "false",
    title: chosen ? "Tieni questa foto" : "Scarta questa foto",
    "aria-label": chosen ? t("Tieni {0}", name) : t("Scarta {0}", name),
    onclick: () => {
      if (c.chosen.has(s.id)) c.chosen.delete(s.id);
      else c.chosen.add(s.id);
      renderCleanup();
    },
  }, chosen ? "✓" : "");
  const at = viewerList.indexOf(row);
  const thumb = row
    ? h("button", { class: "thumb", type: "button", "aria-label": t("Apri {0}", name),
      onclick: () => openLightbox(viewerList, at) },
      row.thumb ? h("img", { src: row.thumb, alt: "", loading: "lazy", draggable: "false" })
        : h("span", { class: "no-thumb" }, "Nessuna anteprima"))
    : h("div", { class: "thumb" });
  return h("div", { class: "photo-card cleanup-card" + (chosen ? " selected" : "") },
    h("div", { class: "cleanup-thumb" }, thumb, pick),
    h("div", { class: "cleanup-reasons" }, (s.reasons || []).map((r) => h("span", { class: "chip bad" }, r))),
    h("div", { class: "photo-name", title: row ? row.filename || "" : "" }, document.createTextNode(name)));
}

function renderCleanup() {
  const view = $('[data-view=cleanup]');
  const c = cleanupList();
  const measure = h("button", { class: "primary", type: "button", disabled: !state.assets.length || !!state.job,
    onclick: (e) => busy(e.currentTarget, async () => {
      await post("/api/quality", { event_id: state.eventId });
      followJob();
    }) }, "Controlla la qualità");
  const levels = h("div", { class: "joined", role: "group", "aria-label": "Severità" }, STRICTNESS.map(([key, label]) =>
    h("button", { type: "button", "aria-pressed": state.strictness === key ? "true" : "false",
      onclick: () => {
        state.strictness = key;
        renderCleanup();
        loadCleanup();
      } }, label)));
  const parts = [
    h("h1", {}, "Pulizia"),
    h("p", { class: "lead" }, "Trova le foto mosse, troppo scure o bruciate, confrontandole con il resto dell'evento. Prima vedi l'elenco, poi decidi: le foto nascoste non vengono cancellate e puoi ripristinarle."),
    h("div", { class: "card cleanup-tools" },
      h("span", { class: "label" }, "Severità"), levels, measure,
      h("span", { class: "cleanup-info" }, new Finished(cleanupInfo(c)))),
  ];
  if (c && !c.measured) {
    parts.push(h("div", { class: "empty" }, "Premi «Controlla la qualità». Ci vuole qualche secondo ogni cento foto."));
  } else if (c && !c.suggestions.length) {
    parts.push(h("div", { class: "empty" }, h("p", {}, "Nessuna foto da scartare con questa severità."),
      c.hidden ? h("button", { type: "button", onclick: () => jump("photos", "HIDDEN") }, "Rivedi le nascoste") : null));
  } else if (c) {
    const rows = new Map(state.assets.map((a) => [a.id, a]));
    const viewerList = c.suggestions.map((s) => rows.get(s.id)).filter(Boolean);
    const hide = h("button", { class: "primary", type: "button", disabled: !c.chosen.size,
      onclick: (e) => hideChosen(c, e.currentTarget) }, t("Nascondi le {0} selezionate", c.chosen.size));
    parts.push(
      h("div", { class: "card cleanup-head" },
        h("p", {}, t("{0} foto sembrano da scartare. Apri una foto per guardarla da vicino; togli la spunta a quelle che vuoi tenere.", c.suggestions.length)),
        hide),
      h("div", { class: "grid cleanup-grid" }, c.suggestions.map((s) => cleanupCard(c, s, rows, viewerList))));
  }
  view.replaceChildren(...parts);
}
