// Navigation, steps and job following.
//
// The views' renderers and loaders live in their own files; callView and
// callIf call them only when their file defines them.
// Elements of other files it moves: the rider-list card "rider-card", after
// the import view's "discipline-card" or before the gallery's "gallery-tabs".
const VIEW_NAME = {
  home: "Eventi", import: "Importa", numbers: "Leggi i numeri", photos: "Controlla", gallery: "Galleria",
  cleanup: "Pulizia", export: "Esporta", settings: "Impostazioni", review: "Da rivedere",
};
const STEPS = [
  { key: "import", label: "Importa" },
  { key: "numbers", label: "Leggi i numeri" },
  { key: "photos", label: "Controlla" },
  { key: "gallery", label: "Galleria" },
];
const PAGES = ["settings"];
const JOB_LABEL = {
  import: "Importazione", analyze: "Lettura dei numeri", quality: "Controllo della qualità",
  model: "Download del lettore per leggere senza Internet", check: "Prova velocità", cloud: "Rilettura online",
  export: "Esportazione", xmp: "Parole chiave XMP", faces: "Ricerca delle persone",
};
const EVENT_VIEWS = ["import", "numbers", "photos", "gallery", "cleanup", "export", "review"];
const JOB_POLL_MS = 600;
const JOB_RELOAD_MS = 2500;

// The section of a view.
function viewSection(view) {
  return $$("[data-view]").find((s) => s.dataset.view === view) || null;
}

function openEventRow() {
  return state.events.find((e) => String(e.id) === String(state.eventId)) || null;
}

// A count from a report field that is a number or a list.
function howMany(v) {
  return Array.isArray(v) ? v.length : Number(v) || 0;
}

function counts() {
  const c = { ALL: 0, CONFIRMED: 0, REVIEW_REQUIRED: 0, UNKNOWN: 0, UNANALYZED: 0, ERROR: 0, HIDDEN: 0 };
  for (const a of state.assets) {
    if (a.hidden) {
      c.HIDDEN += 1;
      continue;
    }
    c.ALL += 1;
    if (Object.prototype.hasOwnProperty.call(c, a.status) && a.status !== "ALL" && a.status !== "HIDDEN") c[a.status] += 1;
  }
  return c;
}

function stepStates() {
  const c = counts();
  const allRead = c.ALL > 0 && c.UNANALYZED === 0;
  const done = {
    import: c.ALL + c.HIDDEN > 0,
    numbers: allRead,
    photos: allRead && c.REVIEW_REQUIRED === 0,
    gallery: false,
  };
  const note = {
    import: c.ALL ? t("{0} foto", c.ALL) : null,
    numbers: c.UNANALYZED ? t("{0} da leggere", c.UNANALYZED) : null,
    photos: c.REVIEW_REQUIRED ? t("{0} da controllare", c.REVIEW_REQUIRED) : null,
    gallery: state.groups.length ? t("{0} piloti", state.groups.length) : null,
  };
  const open = STEPS.findIndex((s) => !done[s.key]);
  const current = state.back && state.back.view === "gallery" ? "gallery"
    : STEPS.some((s) => s.key === state.view) ? state.view : null;
  return STEPS.map((s, i) => ({
    key: s.key,
    label: s.label,
    number: i + 1,
    done: done[s.key],
    note: note[s.key],
    reachable: i <= open || (s.key === "gallery" && c.ALL > 0),
    state: s.key === current ? "now" : done[s.key] ? "done" : "todo",
  }));
}

function firstOpenStep() {
  const s = stepStates().find((x) => x.reachable && !x.done && x.key !== "gallery");
  return s ? s.key : "gallery";
}

function closeMore() {
  $("#more-menu").hidden = true;
  $("#more-btn").setAttribute("aria-expanded", "false");
}

function callIf(fn, ...args) {
  if (typeof fn !== "function") return;
  Promise.resolve().then(() => fn(...args)).catch(fail);
}

function callView(view) {
  const renderers = {
    home: typeof renderHome === "function" ? renderHome : null,
    import: typeof renderImport === "function" ? renderImport : null,
    numbers: typeof renderNumbers === "function" ? renderNumbers : null,
    photos: typeof renderPhotos === "function" ? renderPhotos : null,
    gallery: typeof renderGallery === "function" ? renderGallery : null,
    cleanup: typeof renderCleanup === "function" ? renderCleanup : null,
    settings: typeof renderSettings === "function" ? renderSettings : null,
    review: typeof renderReview === "function" ? renderReview : null,
    export: typeof renderExport === "function" ? renderExport : null,
  };
  if (renderers[view]) renderers[view]();
}

function placeRiderCard(view) {
  const card = $("#rider-card");
  if (!card) return;
  const anchor = view === "import" ? $("#discipline-card") : view === "gallery" ? $("#gallery-tabs") : null;
  if (!anchor) return;
  if (view === "import") {
    anchor.after(card);
    card.hidden = false;
  } else {
    anchor.before(card);
  }
}

function show(view) {
  state.back = null;
  if (PAGES.includes(view) && !PAGES.includes(state.view)) state.pageBack = state.view;
  state.view = view;
  for (const b of $$('#topbar [data-go="settings"]')) b.setAttribute("aria-current", view === "settings" ? "page" : "false");
  closeMore();
  for (const section of $$("[data-view]")) section.hidden = section.dataset.view !== view;
  $("#main").scrollTop = 0;
  placeRiderCard(view);
  render();
  if (view === "home") {
    loadEvents().then(() => { if (state.view === "home") callView("home"); }).catch(fail);
  } else if (view === "cleanup") {
    callIf(typeof loadCleanup === "function" ? loadCleanup : null);
  } else if (view === "numbers") {
    checkOnline();
  } else if (view === "review") {
    callIf(typeof loadReview === "function" ? loadReview : null);
  }
}

function jump(view, filter, search) {
  const back = { view: state.view, filter: state.filter, search: state.search };
  state.showAll = true;
  state.filter = filter || "ALL";
  state.search = search || "";
  state.person = "";
  show(view);
  if (back.view !== view) state.back = back;
  renderShell();
}

function goStep(key) {
  if (key === "photos") {
    state.showAll = false;
    state.filter = "REVIEW_REQUIRED";
    state.search = "";
  }
  show(key);
}

function goBack() {
  const b = state.back;
  if (!b) return;
  state.filter = b.filter;
  state.search = b.search;
  state.person = "";
  show(b.view);
}

function backLabel(form) {
  return t(form, tr(VIEW_NAME[state.back.view] || state.back.view));
}

function renderSteps() {
  $("#steps").replaceChildren(...stepStates().map((s) => h("li", {},
    h("button", {
      type: "button", class: "step-pill " + s.state, disabled: !s.reachable && s.state !== "now",
      "aria-current": s.state === "now" ? "step" : false, dataset: { step: s.key }, onclick: () => goStep(s.key),
    },
    h("span", { class: "step-mark", "aria-hidden": "true" }, s.done ? "✓" : String(s.number)),
    h("span", { class: "step-text" }, h("span", { class: "step-label", text: s.label }),
      s.note ? h("small", { class: "step-note" }, s.note) : null)))));
}

function renderShell() {
  const event = openEventRow();
  const inEvent = EVENT_VIEWS.includes(state.view) && !!event;
  $("#steps-row").hidden = !inEvent;
  $("#top-event").hidden = !inEvent;
  if (inEvent) {
    const name = String(tr(event.name));
    $("#event-name").textContent = name;
    $("#event-name").title = name;
    renderSteps();
  }
  $("#top-back").hidden = !PAGES.includes(state.view);
  $("#back-row").hidden = !state.back;
  if (state.back) $("#back").textContent = String(backLabel("← Torna a {0}"));
  if (typeof syncPhotosToolbar === "function") syncPhotosToolbar();
}

function render() {
  const event = openEventRow();
  const discipline = (event && event.discipline) || "moto";
  const wanted = !MOTORSPORT.includes(discipline);
  if (wanted !== athletes) {
    athletes = wanted;
    translatePage();
  }
  renderShell();
  callView(state.view);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function showJob(job) {
  $("#job-label").textContent = String(t("{0} in corso…", tr(JOB_LABEL[job.kind] || "Lavoro")));
  const done = Number(job.done) || 0;
  const total = Number(job.total) || 0;
  $("#job-count").textContent = !total ? ""
    : job.kind === "model" ? String(t("{0} di {1}, una volta sola", sizeText(done), sizeText(total)))
    : String(t("{0} di {1} foto", done, total));
  const meter = $("#job-meter");
  meter.classList.toggle("indeterminate", !total);
  meter.firstElementChild.style.width = total ? Math.min(100, (done / total) * 100) + "%" : "";
}

async function followJob() {
  if (state.job) return;
  state.job = true;
  $("#jobbar").hidden = false;
  render();
  let ended = null;
  try {
    let lastReload = Date.now();
    let job = await api("/api/job");
    while (job.running) {
      showJob(job);
      if (Date.now() - lastReload > JOB_RELOAD_MS) {
        lastReload = Date.now();
        try { await loadAssets(); } catch (e) { /* the next reload tries again */ }
        render();
      }
      await sleep(JOB_POLL_MS);
      job = await api("/api/job");
    }
    ended = job;
  } catch (e) {
    fail(e);
  }
  state.job = false;
  $("#jobbar").hidden = true;
  if (!ended) {
    render();
    return;
  }
  await loadModel();
  await refresh();
  if (ended.error) toast(ended.error, "error");
  else if (ended.report) jobDone(ended.kind, ended.report);
}

// "1,5" style seconds: the page locale, at most one decimal.
function secondsText(v) {
  return (Number(v) || 0).toLocaleString(LOCALE, { maximumFractionDigits: 1 });
}

function joined(...parts) {
  return new Finished(parts.filter(Boolean).map(String).join(""));
}

function analyzeDone(r) {
  state.people = null;
  const where = { cloud: "online", mixed: "in parte online, in parte senza Internet", basic: "di base, senza Internet" }[r.reader]
    || "senza Internet";
  const c = r.counts || {};
  const review = Number(c.REVIEW_REQUIRED) || 0;
  const errors = howMany(r.errors);
  const stop = r.stopped && typeof r.stopped === "object" ? r.stopped : {};
  let text = joined(t("Lettura {0} finita: {1} confermate, {2} da verificare, {3} senza numero", tr(where),
    Number(c.CONFIRMED) || 0, review, Number(c.UNKNOWN) || 0), errors && ", " + t("{0} non lette", errors), ".");
  if (stop.kind === "offline" && howMany(r.online) > 0) {
    text = joined(text, " ", tr("La connessione si è interrotta: le altre foto sono state lette su questo computer."));
  } else if (stop.kind === "error") {
    text = joined(text, " ", tr("La lettura online non ha funzionato: le foto sono state lette su questo computer."),
      stop.message ? " " + tr(stop.message) : "");
  }
  if (stop.kind === "offline") checkOnline();
  if (stop.kind === "limit") toast(t("Quota online esaurita: le altre foto sono state lette su questo computer."), "info");
  if (stop.kind === "offline") {
    toast(text, "info", { label: "Guida hotspot", run: () => callIf(typeof openHotspotGuide === "function" ? openHotspotGuide : null) });
    return;
  }
  const action = review ? { label: "Rivedi", run: () => jump("photos", "REVIEW_REQUIRED") }
    : stop.kind === "error" ? { label: "Assistenza", run: () => $("#support-open").click() } : null;
  toast(text, stop.kind === "error" ? "info" : "ok", action);
}

function jobDone(kind, report) {
  const r = report && typeof report === "object" ? report : {};
  const n = (v) => Number(v) || 0;
  if (kind === "import") {
    if (n(r.assets_created) > 0) {
      callIf(typeof afterImportPrompt === "function" ? afterImportPrompt : null, r);
      return;
    }
    if (!n(r.files_seen)) {
      toast("Nessuna foto in questa cartella.");
      return;
    }
    const skipped = howMany(r.skipped_paths);
    const unread = howMany(r.thumbnail_errors) + howMany(r.read_errors);
    toast(joined(t("{0} foto nuove importate", n(r.assets_created)), skipped && ", " + t("{0} già presenti", skipped),
      unread && ", " + tr("alcuni file non letti"), "."));
  } else if (kind === "analyze") {
    analyzeDone(r);
  } else if (kind === "model") {
    loadModel().then(render);
    toast("Lettore dei numeri pronto. Ora misuro quanto è veloce su questo computer.", "ok");
    checkComputer();
  } else if (kind === "check") {
    loadModel().then(render);
    const action = { label: "Leggi i numeri", run: () => goStep("numbers") };
    if (r.slow) {
      toast(t("Senza Internet questo computer legge piano: circa {0} s a foto. Con la connessione le foto si leggono online.",
        secondsText(r.seconds_per_photo)), "info", action);
    } else {
      toast(t("Questo computer legge anche senza Internet: circa {0} s a foto.", secondsText(r.seconds_per_photo)), "ok", action);
    }
  } else if (kind === "faces") {
    callIf(typeof loadPeople === "function" ? loadPeople : null);
    const found = n(r.people_photos);
    if (found === 1) toast("1 foto con persone trovata.", "ok");
    else if (found) toast(t("{0} foto con persone trovate.", found), "ok");
  } else if (kind === "quality") {
    toast(t("Controllo finito su {0} foto.", n(r.measured)), "ok");
    callIf(typeof loadCleanup === "function" ? loadCleanup : null);
  } else if (kind === "cloud") {
    const done = n(r.done);
    const failed = howMany(r.failed);
    toast(joined(done === 1 ? t("Rilettura online: {0} foto riletta", done) : t("Rilettura online: {0} foto rilette", done),
      failed && ", " + t("{0} non riuscite (le riprova la prossima volta)", failed), "."), failed ? "error" : "ok");
  } else if (kind === "export") {
    const errors = Array.isArray(r.errors) ? r.errors : [];
    toast(joined(t("{0} file esportati in {1}", n(r.copied), r.destination === undefined ? "" : String(r.destination)),
      n(r.already) && ", " + t("{0} già presenti", n(r.already)),
      errors.length && ", " + t("{0} non riusciti: {1}", errors.length, tr(String(errors[0]))), "."),
    errors.length ? "error" : "ok");
  } else if (kind === "xmp") {
    const errors = Array.isArray(r.errors) ? r.errors : [];
    toast(joined(t("{0} file .xmp scritti", n(r.written)),
      n(r.skipped) && ", " + t("{0} lasciati com'erano (creati da un altro programma)", n(r.skipped)),
      errors.length && ", " + t("{0} non riusciti: {1}", errors.length, tr(String(errors[0]))), "."),
    errors.length ? "error" : "ok");
  }
}

// The shell's buttons and the one document click listener.
$("#top-logo").addEventListener("click", () => show("home"));
$("#event-home").addEventListener("click", () => show("home"));
$("#top-back").addEventListener("click", () => show(state.pageBack && !PAGES.includes(state.pageBack) ? state.pageBack : "home"));
$("#back").addEventListener("click", goBack);
$("#more-btn").addEventListener("click", () => {
  const menu = $("#more-menu");
  menu.hidden = !menu.hidden;
  $("#more-btn").setAttribute("aria-expanded", String(!menu.hidden));
});
document.addEventListener("click", (ev) => {
  const target = ev.target instanceof Element ? ev.target : null;
  if (!target) return;
  const go = target.closest("[data-go]");
  if (go) goStep(go.dataset.go);
  const more = target.closest("[data-more]");
  if (more) {
    if (more.dataset.more === "all") {
      state.showAll = true;
      state.filter = "ALL";
      state.search = "";
      show("photos");
    } else {
      show(more.dataset.more);
    }
  }
  if (!target.closest("#more-btn") && !target.closest("#more-menu")) closeMore();
});
