// Shared page machinery: elements, storage, server calls, the app bridge,
// messages, the state record and its loaders.
const TOKEN = (document.querySelector('meta[name="pellix-token"]') || { content: "" }).content;

const $ = (selector) => document.querySelector(selector);
const $$ = (selector) => Array.from(document.querySelectorAll(selector));

const TRANSLATED_ATTRIBUTES = ["title", "aria-label", "placeholder"];
function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [name, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (name === "class") el.className = v;
    else if (name === "text") el.textContent = shown(v);
    else if (name.startsWith("on")) el.addEventListener(name.slice(2), v);
    else if (name === "dataset") Object.assign(el.dataset, v);
    else if (name === "value") el.value = v;
    else el.setAttribute(name, v === true ? "" : TRANSLATED_ATTRIBUTES.includes(name) ? shown(v) : String(v));
  }
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(shown(c)));
  }
  return el;
}

const store = {
  get(key) {
    try { return window.localStorage.getItem("pellix." + key); } catch (e) { return null; }
  },
  set(key, value) {
    try { window.localStorage.setItem("pellix." + key, value); } catch (e) { /* not remembered */ }
  },
};

function apiError(message, status) {
  const e = new Error(String(message));
  e.status = status;
  return e;
}

async function api(path, options) {
  const opts = Object.assign({}, options || {});
  opts.headers = Object.assign({ "X-Pellix-Token": TOKEN }, opts.headers || {});
  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    pellixLog("fetch failed " + path + " " + e);
    throw apiError(tr("Pellix non risponde. Chiudi e riapri l'app."), 0);
  }
  let body = {};
  try {
    const text = await res.text();
    body = text ? JSON.parse(text) : {};
  } catch (e) {
    body = {};
  }
  if (body === null || typeof body !== "object") body = {};
  if (res.status < 200 || res.status > 299) {
    throw apiError(tr(typeof body.error === "string" && body.error ? body.error : "Richiesta non riuscita."), res.status);
  }
  return body;
}

function post(path, body) {
  return api(path, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
}

function inApp() {
  return !!(window.ipc && typeof window.ipc.postMessage === "function");
}
function sendToApp(text) {
  if (!inApp()) return false;
  window.ipc.postMessage(text);
  return true;
}
sendToApp("lang:" + lang);

function toast(text, kind, action) {
  const k = kind || "info";
  const box = h("div", { class: "toast " + k, role: k === "error" ? "alert" : "status" });
  const close = () => box.remove();
  box.append(h("p", { text }));
  if (action) {
    box.append(h("button", { class: k === "error" ? "primary" : "ghost", type: "button", text: action.label,
      onclick: () => { close(); action.run(); } }));
  }
  box.append(h("button", { class: "ghost toast-close", type: "button", "aria-label": "Chiudi", onclick: close }, "✕"));
  const area = $("#toasts");
  area.append(box);
  if (k !== "error") setTimeout(close, action ? 9000 : 4500);
  while (area.children.length > 4) area.firstElementChild.remove();
  return box;
}

function fail(error) {
  const message = error && error.message !== undefined ? error.message : String(error);
  return toast(message instanceof Finished ? message : new Finished(String(message)), "error");
}

async function busy(button, work) {
  if (button) button.disabled = true;
  try {
    return await work();
  } catch (e) {
    fail(e);
    return undefined;
  } finally {
    if (button) button.disabled = false;
  }
}

function armed(button, label, run) {
  if (button.classList.contains("armed")) {
    clearTimeout(button.armedTimer);
    button.textContent = button.armedText;
    button.classList.remove("armed");
    run();
    return;
  }
  button.armedText = button.textContent;
  button.classList.add("armed");
  button.textContent = shown(label);
  button.armedTimer = setTimeout(() => {
    button.textContent = button.armedText;
    button.classList.remove("armed");
  }, 5000);
}

function dateText(value) {
  return new Date(value).toLocaleDateString(LOCALE, { day: "numeric", month: "long", year: "numeric" });
}
function sizeText(bytes) {
  return (Number(bytes) / 1e9).toLocaleString(LOCALE, { maximumFractionDigits: 1 }) + " GB";
}

const state = {
  view: "home",
  events: [],
  eventId: null,
  assets: [],
  groups: [],
  stats: {},
  settings: null,
  presets: null,
  libraryPath: undefined,
  version: undefined,
  model: { ready: true, engine: true, bytes: 0 },
  online: undefined,
  filter: "ALL",
  search: "",
  scene: "",
  person: "",
  sort: "manual",
  selecting: false,
  selected: new Set(),
  showAll: false,
  galleryTab: "riders",
  people: null,
  strictness: "normal",
  cleanup: null,
  rider: false,
  riderNumber: "",
  studio: {},
  job: false,
  back: null,
  pageBack: null,
  shares: undefined,
  phonesHidden: undefined,
};

async function loadEvents() {
  const answer = await api("/api/events");
  state.events = Array.isArray(answer.events) ? answer.events : [];
  const has = (id) => state.events.some((e) => String(e.id) === String(id));
  if (state.eventId === null || !has(state.eventId)) {
    const stored = store.get("event");
    if (stored !== null && has(stored)) state.eventId = state.events.find((e) => String(e.id) === stored).id;
    else state.eventId = state.events.length ? state.events[0].id : null;
  }
}

function setReviewBadges(n) {
  for (const el of [$("#review-count"), $("#more-badge")]) {
    if (!el) continue;
    el.textContent = String(n);
    el.hidden = !n;
  }
}

// Loads of the photo list are numbered: an answer older than one already kept
// is dropped too (a job's reload that overtakes the reload after an action).
let assetsAsked = 0;
let assetsKept = 0;
async function loadAssets() {
  const eventId = state.eventId;
  const ticket = ++assetsAsked;
  if (eventId === null) {
    assetsKept = ticket;
    state.assets = [];
    state.groups = [];
    state.stats = {};
    setReviewBadges(0);
    return;
  }
  const answer = await api("/api/assets?" + new URLSearchParams({ event: String(eventId) }));
  // A late answer for an event that is no longer open is dropped.
  if (state.eventId !== eventId || ticket < assetsKept) return;
  assetsKept = ticket;
  loadReviewCount();
  state.assets = Array.isArray(answer.assets) ? answer.assets : [];
  state.groups = Array.isArray(answer.groups) ? answer.groups : [];
  state.stats = answer.stats && typeof answer.stats === "object" ? answer.stats : {};
  const ids = new Set(state.assets.map((a) => a.id));
  for (const id of Array.from(state.selected)) if (!ids.has(id)) state.selected.delete(id);
}

async function loadModel() {
  try {
    state.model = await api("/api/model");
  } catch (e) {
    // the last known state stays
  }
}

async function loadSettings() {
  const answer = await api("/api/settings");
  state.settings = answer.settings || {};
  state.presets = answer.presets || [];
  state.libraryPath = answer.library_path;
  state.version = answer.version;
}

async function refresh() {
  try {
    await loadEvents();
    await loadAssets();
  } catch (e) {
    fail(e);
  }
  render();
}

// Callbacks of the app window: a picked folder, and files dragged over and dropped on the window.
window.pellixDragging = function (on) {
  if (state.view === "home" && !state.rider) {
    $("#drop-overlay").hidden = true;
    $("#home-tiles").classList.toggle("dragging", !!on);
    if (!on) lightTile(null);
    return;
  }
  const visible = !!on && !state.rider;
  const event = currentEvent();
  if (visible) {
    $("#drop-target").replaceChildren(
      h("p", { class: "drop-title", text: "Rilascia per importare" }),
      h("p", { class: "drop-line", text: event ? t("nell'evento «{0}». Cartelle e foto, anche RAW.", event.name) : t("Apri prima un evento.") }));
  }
  $("#drop-overlay").hidden = !visible;
  $("#import-drop").classList.toggle("lit", visible);
};

window.pellixDragOver = function (x, y) {
  if (state.view !== "home" || state.rider) return;
  lightTile(dropTargetAt(x, y));
};

window.pellixDropped = function (paths, x, y) {
  clearDragMarks();
  if (state.rider || !Array.isArray(paths) || paths.length === 0) return;
  if (state.job) {
    toast("Aspetta che finisca il lavoro in corso.", "info");
    return;
  }
  if (state.view === "home") {
    const target = dropTargetAt(x, y);
    const mark = target ? target.dataset.dropEvent : null;
    const event = state.events.find((e) => String(e.id) === mark);
    if (mark === NEW_EVENT) dropOnNew(paths);
    else if (event) importInto(event.id, paths);
    else askWhere(paths);
    return;
  }
  if (state.eventId === null) {
    toast("Apri prima un evento.", "error");
    return;
  }
  startImport({ paths });
};

window.pellixSetFolder = function (path) {
  $("#import-path").value = path;
  startImport({ path });
};
