// Events home and import: event tiles, the name and where dialogs, the import view,
// the shell's drag and drop callbacks and the read-now dialog.
const NEW_EVENT = "__new__";
const TILE_KIND = { "Vuoto": "", "Da leggere": "warn", "Da controllare": "warn", "Pronto": "ok" };

function tileState(event) {
  if (!Number(event.photos)) return "Vuoto";
  if (Number(event.unread_photos)) return "Da leggere";
  if (Number(event.review_photos)) return "Da controllare";
  return "Pronto";
}

// Grid of the home tiles for a number of events: the new tile's spans, and the span of the
// last event's tile that fills the free cells of the last row.
function homeLayout(count) {
  if (count === 0) return { columns: 1, rows: 1, large: true, newColumns: 1, newRows: 1, lastColumns: 1 };
  if (count === 1) return { columns: 2, rows: 1, large: true, newColumns: 1, newRows: 1, lastColumns: 1 };
  if (count === 2) return { columns: 2, rows: 2, large: true, newColumns: 1, newRows: 2, lastColumns: 1 };
  const rows = Math.max(2, Math.ceil((count + 4) / 4));
  const free = rows * 4 - 4 - count;
  return { columns: 4, rows, large: false, newColumns: 2, newRows: 2, lastColumns: 1 + Math.max(0, free) };
}

// The name a dropped path suggests: its last part, or its folder's when it names a file.
function suggestedName(paths) {
  const first = paths && paths.length ? String(paths[0]) : "";
  const parts = first.split(/[\\/]/).filter((p) => p !== "");
  if (parts.length > 1 && /\.[\p{L}\p{N}]{2,4}$/u.test(parts[parts.length - 1])) parts.pop();
  return parts.length ? parts[parts.length - 1] : "";
}

function currentEvent() {
  return state.events.find((e) => String(e.id) === String(state.eventId)) || null;
}

// The name dialog: answers the trimmed name, or nothing when cancelled or empty.
function askName(title, value, buttonText, withDiscipline) {
  const dialog = $("#name-dialog");
  const field = $("#name-input");
  // One question at a time: a second ask while the dialog shows answers nothing.
  if (dialog.open) return Promise.resolve(null);
  $("#name-title").textContent = shown(title);
  $("#name-ok").textContent = shown(buttonText);
  $("#name-discipline-row").hidden = !withDiscipline;
  $("#name-discipline").value = "moto";
  field.value = value === undefined || value === null ? "" : String(value);
  dialog.returnValue = "";
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => {
      const name = field.value.trim();
      resolve(dialog.returnValue === "ok" && name ? name : null);
    }, { once: true });
    dialog.showModal();
    field.focus();
    field.select();
  });
}

async function createEvent(name, discipline) {
  const answer = await post("/api/events", { name, discipline: discipline || $("#name-discipline").value || "moto" });
  return answer.id;
}

async function openEvent(id, view) {
  state.eventId = id;
  state.people = null;
  const entryResult = $("#entry-result");
  if (entryResult) entryResult.hidden = true;
  store.set("event", String(id));
  state.selected.clear();
  state.selecting = false;
  state.cleanup = null;
  await refresh();
  show(view || firstOpenStep());
}

function todayText() {
  return new Date().toLocaleDateString(LOCALE, { day: "numeric", month: "long" });
}

async function newEvent() {
  const name = await askName(t("Nome dell'evento"), t("Evento del {0}", todayText()), t("Crea e apri"), true);
  if (!name) return;
  let id;
  try {
    id = await createEvent(name);
  } catch (e) {
    fail(e);
    return;
  }
  await openEvent(id, "import");
}

// Starts the import of dropped paths into an event; answers whether the job started.
async function importInto(id, paths) {
  try {
    await post("/api/import", { event_id: id, paths });
  } catch (e) {
    fail(e);
    return false;
  }
  await openEvent(id, "import");
  followJob();
  return true;
}

async function dropOnNew(paths) {
  const name = await askName(t("Nome dell'evento"), suggestedName(paths), t("Crea e importa"), true);
  if (!name) return;
  try {
    const id = await createEvent(name);
    await importInto(id, paths);
  } catch (e) {
    fail(e);
  } finally {
    try {
      await loadEvents();
      if (state.view === "home") renderHome();
    } catch (e) {
      fail(e);
    }
  }
}

function askWhere(paths) {
  const dialog = $("#where-dialog");
  const close = () => dialog.close();
  const choose = (run) => () => { close(); run(); };
  // A later drop replaces the question of an earlier one.
  if (dialog.open) close();
  dialog.replaceChildren(
    h("h2", { text: "In quale evento?" }),
    h("p", { text: "Dove metto queste foto?" }),
    h("div", { class: "where-list" },
      state.events.map((e) => h("button", { type: "button", text: e.name, onclick: choose(() => importInto(e.id, paths)) }))),
    h("div", { class: "dialog-buttons" },
      h("button", { type: "button", text: "Annulla", onclick: close }),
      h("button", { type: "button", class: "primary", text: "＋ Nuovo evento", onclick: choose(() => dropOnNew(paths)) })));
  dialog.showModal();
}

function closeTileMenus() {
  for (const m of $$(".tile-menu")) m.remove();
}

async function renameEvent(event) {
  const name = await askName(t("Rinomina l'evento"), event.name, t("Salva"), false);
  if (!name || name === event.name) return;
  try {
    await post("/api/events/rename", { event_id: event.id, name });
  } catch (e) {
    fail(e);
    return;
  }
  await refresh();
  renderHome();
  toast("Evento rinominato.", "ok");
}

async function removeEvent(event) {
  try {
    await post("/api/events/delete", { event_id: event.id });
  } catch (e) {
    fail(e);
    return;
  }
  if (String(state.eventId) === String(event.id)) state.eventId = null;
  await refresh();
  renderHome();
  toast("Evento tolto dalla libreria. Le foto sul disco restano dove sono.", "ok");
}

function tileMenu(event) {
  const remove = h("button", { type: "button", role: "menuitem", class: "danger", text: "Togli dalla libreria" });
  remove.addEventListener("click", () => armed(remove, t("Conferma: togli l'evento"), () => {
    closeTileMenus();
    removeEvent(event);
  }));
  return h("div", { class: "menu tile-menu", role: "menu" },
    h("button", { type: "button", role: "menuitem", text: "Rinomina",
      onclick: () => { closeTileMenus(); renameEvent(event); } }),
    remove);
}

// Enter or Space on the element itself runs the action.
function pressKeys(el, run) {
  el.addEventListener("keydown", (e) => {
    if (e.target !== el || (e.key !== "Enter" && e.key !== " ")) return;
    e.preventDefault();
    run();
  });
}

function eventTile(event) {
  const kind = TILE_KIND[tileState(event)];
  const more = h("button", { type: "button", class: "ghost tile-more", "aria-haspopup": "menu",
    "aria-label": t("Altro su {0}", event.name) }, "⋯");
  const tile = h("div", { class: "tile event-tile" + (event.cover ? " covered" : ""), role: "button", tabindex: "0",
    dataset: { dropEvent: String(event.id) } },
    event.cover ? h("img", { class: "tile-cover", src: String(event.cover), alt: "", loading: "lazy", draggable: "false" }) : null,
    h("div", { class: "tile-body" },
      h("h2", { class: "tile-name", text: event.name }),
      h("div", { class: "tile-chips" },
        h("span", { class: "chip" + (kind ? " " + kind : ""), text: tileState(event) }),
        h("span", { class: "chip", text: t("{0} foto", Number(event.photos) || 0) }),
        Number(event.riders) ? h("span", { class: "chip", text: t("{0} piloti", Number(event.riders)) }) : null),
      h("p", { class: "tile-date", text: t("Creato il {0}", dateText(event.created_at)) })),
    more);
  more.addEventListener("click", (e) => {
    e.stopPropagation();
    const open = tile.querySelector(".tile-menu");
    closeTileMenus();
    if (!open) tile.append(tileMenu(event));
  });
  tile.addEventListener("click", (e) => {
    if (e.target.closest(".tile-menu, .tile-more")) return;
    openEvent(event.id);
  });
  pressKeys(tile, () => openEvent(event.id));
  return tile;
}

function newTile() {
  const tile = h("div", { class: "tile new-tile", role: "button", tabindex: "0", dataset: { dropEvent: NEW_EVENT } },
    h("span", { class: "new-title", text: "＋ Nuovo evento" }),
    h("span", { class: "new-line", text: "trascina qui le foto per cominciare da zero" }));
  tile.addEventListener("click", () => newEvent());
  pressKeys(tile, () => newEvent());
  return tile;
}

function renderHome() {
  const box = $("#home-tiles");
  if (!box) return;
  const events = state.events;
  const layout = homeLayout(events.length);
  const tiles = [newTile(), ...events.map(eventTile)];
  box.className = "home-tiles" + (layout.large ? " large" : "") + (events.length ? "" : " empty");
  box.style.gridTemplateColumns = events.length ? "repeat(" + layout.columns + ", minmax(0, 1fr))" : "minmax(0, 52rem)";
  box.style.gridTemplateRows = events.length ? "repeat(" + layout.rows + ", minmax(11rem, 1fr))" : "minmax(16rem, 30rem)";
  tiles[0].style.gridColumn = "span " + layout.newColumns;
  tiles[0].style.gridRow = "span " + layout.newRows;
  if (layout.lastColumns > 1) tiles[tiles.length - 1].style.gridColumn = "span " + layout.lastColumns;
  box.replaceChildren(...tiles);
}

function renderImport() {
  const event = currentEvent();
  $("#import-target").textContent = String(event ? t("«{0}»", event.name) : t("un evento (creane uno prima)"));
  const menu = $("#import-discipline");
  menu.value = event && event.discipline ? event.discipline : "moto";
  menu.disabled = !event;
  $("#pick-folder").hidden = !inApp();
  $("#import-next").hidden = !(event && Number(event.photos) > 0) || !!state.job;
}

async function changeDiscipline() {
  const event = currentEvent();
  if (!event) return;
  const discipline = $("#import-discipline").value;
  try {
    await post("/api/event/discipline", { event_id: event.id, discipline });
    event.discipline = discipline;
    toast("Disciplina salvata.", "ok");
  } catch (e) {
    fail(e);
  }
  render();
}

// Starts an import into the open event with a body of `path` or `paths`.
async function startImport(body) {
  if (state.eventId === null) {
    toast("Crea prima un evento, poi importa le foto.", "error", { label: "Crea evento", run: () => show("home") });
    return false;
  }
  try {
    await post("/api/import", Object.assign({ event_id: state.eventId }, body));
  } catch (e) {
    fail(e);
    return false;
  }
  followJob();
  return true;
}

function submitPath(e) {
  e.preventDefault();
  const path = $("#import-path").value.trim();
  if (!path) {
    toast("Scrivi il percorso della cartella, oppure trascinala nella finestra.", "error");
    return;
  }
  startImport({ path });
}

function afterImportPrompt(report) {
  const dialog = $("#read-dialog");
  const count = Number(report && report.assets_created) || 0;
  const event = currentEvent();
  const name = event ? event.name : "";
  const offline = state.online === false;
  const close = () => dialog.close();
  if (dialog.open) close();
  const text = offline
    ? [h("p", { text: "Sei senza Internet: li leggo su questo computer, con meno precisione. Con l'hotspot del telefono ne riconosco circa il doppio." })]
    : [h("p", {}, t("Vuoi che legga ora i numeri di gara? Con Internet li legge online; puoi continuare a usare l'app mentre lavora."),
      state.model && state.model.ready === false ? [" ", t("Per leggere anche senza connessione, scarica il lettore dalla pagina Leggi i numeri.")] : null)];
  dialog.replaceChildren(
    h("h2", { text: count === 1 ? t("{0} foto importata in «{1}»", count, name) : t("{0} foto importate in «{1}»", count, name) }),
    ...text,
    h("div", { class: "dialog-buttons" },
      h("button", { type: "button", text: "Più tardi", onclick: close }),
      offline ? h("button", { type: "button", text: "Usa l'hotspot", onclick: () => { close(); if (typeof openHotspotGuide === "function") openHotspotGuide(); } }) : null,
      h("button", { type: "button", class: "primary", text: "Leggi i numeri ora", autofocus: true,
        onclick: () => { close(); show("numbers"); startReading(true); } })));
  dialog.showModal();
}

// Drag and drop from the shell: lit tiles on home, the overlay elsewhere.
function lightTile(target) {
  for (const tile of $$("[data-drop-event]")) tile.classList.toggle("lit", tile === target);
}

function dropTargetAt(x, y) {
  const el = document.elementFromPoint(Number(x), Number(y));
  return el ? el.closest("[data-drop-event]") : null;
}

function clearDragMarks() {
  $("#drop-overlay").hidden = true;
  const tiles = $("#home-tiles");
  if (tiles) tiles.classList.remove("dragging");
  lightTile(null);
  const zone = $("#import-drop");
  if (zone) zone.classList.remove("lit");
}

// Wiring of the static import view and dialogs; the name dialog's menu copies the import
// view's before the page is translated.
(function setupHome() {
  const menu = $("#import-discipline");
  if (!menu) return;
  $("#name-discipline").replaceChildren(...Array.from(menu.options, (o) => o.cloneNode(true)));
  menu.addEventListener("change", changeDiscipline);
  $("#import-form").addEventListener("submit", submitPath);
  $("#pick-folder").addEventListener("click", () => sendToApp("pick-folder"));
  $("#import-next").addEventListener("click", () => goStep("numbers"));
  $("#name-cancel").addEventListener("click", () => $("#name-dialog").close("cancel"));
  // A click outside the tile menus closes them (the menu buttons keep theirs).
  document.addEventListener("click", (e) => {
    if (!(e.target instanceof Element) || !e.target.closest(".tile-menu")) closeTileMenus();
  });
})();
