// Photos view: the check step (attention mode) and the full photo list with
// filters, orders, renaming, numbers, selection, bulk actions and dragging.
const STATUS = {
  CONFIRMED: "Confermata",
  REVIEW_REQUIRED: "Da verificare",
  UNKNOWN: "Senza numero",
  UNANALYZED: "Da leggere",
  ERROR: "Non leggibile",
};
const ENHANCE = "auto";
const STATUS_TABS = [
  ["ALL", "Tutte"], ["CONFIRMED", "Confermate"], ["REVIEW_REQUIRED", "Da verificare"],
  ["UNKNOWN", "Senza numero"], ["UNANALYZED", "Da leggere"], ["ERROR", "Non leggibili"], ["HIDDEN", "Nascoste"],
];
const SORTS = [["manual", "Ordine scelto"], ["name", "Nome"], ["sharp", "Più nitide prima"]];
const SCENES = [["race", "In gara"], ["pack", "In gruppo"], ["people", "Persone"]];
// The bulk bar's actions: label, route, body and the message for the count.
const BULK_ACTIONS = [
  ["Nascondi", "/api/photos/hide", { hidden: true }, "{0} foto nascoste. Le trovi in «Nascoste»."],
  ["Mostra", "/api/photos/hide", { hidden: false }, "{0} foto di nuovo visibili."],
  ["✨ Migliora", "/api/photos/look", { look: ENHANCE }, "{0} foto migliorate."],
  ["Togli miglioramento", "/api/photos/look", { look: "" }, "Miglioramento tolto da {0} foto."],
];

function presetName(look) {
  if (look === ENHANCE) return "Migliorata";
  const preset = (state.presets || []).find((p) => p && p.id === look);
  return preset && preset.name ? preset.name : look;
}

function nameOf(photo) {
  return photo.display_name || photo.filename || "Foto";
}

// Numbers as typed: split at commas and white space, one leading "#" dropped.
function parseNumbers(text) {
  return String(text || "").split(/[\s,]+/).map((s) => s.trim().replace(/^#/, "")).filter((s) => s !== "");
}
const plates = (numbers) => numbers.map((n) => "#" + n).join(" ");
const searchKey = (text) => String(text || "").trim().toUpperCase().replace(/^#/, "");
const noZeros = (text) => text.replace(/^0+/, "");

// The sorted copies of the photo list, kept while the list and the order stay.
const sortCache = { assets: null, sort: "", list: [] };
const NAME_ORDER = new Intl.Collator("it", { numeric: true });

function sortedAssets() {
  if (state.sort === "manual") return state.assets;
  if (sortCache.assets !== state.assets || sortCache.sort !== state.sort) {
    let list;
    if (state.sort === "name") {
      const keyed = state.assets.map((a) => ({ a, k: nameOf(a) }));
      keyed.sort((x, y) => NAME_ORDER.compare(x.k, y.k));
      list = keyed.map((x) => x.a);
    } else {
      const sharp = (a) => Number(a.quality && a.quality.sharpness) || 0;
      list = state.assets.slice().sort((x, y) => sharp(y) - sharp(x));
    }
    Object.assign(sortCache, { assets: state.assets, sort: state.sort, list });
  }
  return sortCache.list;
}

function filteredAssets() {
  const filter = state.filter;
  const q = searchKey(state.search);
  const q0 = noZeros(q);
  const matches = (n) => {
    const u = String(n).toUpperCase();
    return u === q || noZeros(u) === q0;
  };
  return sortedAssets().filter((a) => {
    if (filter === "HIDDEN" ? !a.hidden : a.hidden) return false;
    if (filter !== "HIDDEN" && filter !== "ALL" && a.status !== filter) return false;
    if (state.scene && (a.scene || "race") !== state.scene) return false;
    if (state.person && !(a.people || []).includes(state.person)) return false;
    if (q && !(a.numbers || []).some(matches) && !(a.review_numbers || []).some(matches)) return false;
    return true;
  });
}

function canDrag() {
  return state.sort === "manual" && state.filter === "ALL" && !state.search && !state.scene && !state.person &&
    !state.selecting;
}

function riderGroup(number) {
  return state.groups.find((g) => g.display_number === number);
}
function riderName(number) {
  const g = riderGroup(number);
  return g && g.name ? g.name : "";
}
function riderExtra(group) {
  return group ? [group.team, group.class].filter((v) => v).join(" · ") : "";
}
function plateText(number) {
  const name = riderName(number);
  return "#" + number + (name ? " " + name : "");
}

// The badges of a photo as one element; with an id, it takes the place of the
// element with that id in the document.
function badgesFor(photo, id) {
  const box = h("div", { class: "badges", id });
  const numbers = photo.numbers || [];
  for (const n of numbers) box.append(h("span", { class: "chip plate" }, plateText(n)));
  for (const n of numbers) {
    const extra = riderExtra(riderGroup(n));
    if (extra) box.append(h("span", { class: "chip" }, extra));
  }
  if (photo.status !== "CONFIRMED") {
    const kind = { REVIEW_REQUIRED: "warn", UNKNOWN: "bad", ERROR: "bad" }[photo.status] || "";
    const candidates = (photo.review_numbers || []).map((n) => "?" + n).join(" ");
    box.append(h("span", { class: "chip " + kind }, new Finished(tr(STATUS[photo.status] || photo.status) +
      (candidates ? " " + candidates : ""))));
  }
  if (photo.look) box.append(h("span", { class: "chip blue" }, presetName(photo.look)));
  if (photo.hidden) box.append(h("span", { class: "chip", text: "Nascosta" }));
  const old = id ? document.getElementById(id) : null;
  if (old) old.replaceWith(box);
  return box;
}

// The view's elements, made once and updated on every redraw.
let photosUi = null;
let photosGrid = null;

async function photosReload() {
  await loadAssets();
  render();
}

function photoCard(photo, index, list) {
  const name = nameOf(photo);
  const selected = state.selected.has(photo.id);
  const card = h("article", {
    class: "photo-card" + (photo.hidden ? " is-hidden" : "") + (selected ? " is-selected" : ""),
    dataset: { id: photo.id },
  });
  const picture = photo.thumb
    ? h("img", { src: photo.thumb, alt: "", loading: "lazy", decoding: "async", draggable: "false" })
    : h("span", { class: "no-thumb", text: "Nessuna anteprima" });
  const open = h("button", {
    class: "thumb", type: "button",
    "aria-label": state.selecting ? t("Seleziona {0}", name) : t("Apri {0}", name),
    "aria-pressed": state.selecting ? String(selected) : null,
    onclick: () => {
      if (state.selecting) { toggleSelect(photo.id); return; }
      const current = photosGrid ? photosGrid.items : list;
      const at = current.findIndex((a) => a.id === photo.id);
      if (typeof openLightbox === "function") openLightbox(current, at < 0 ? index : at);
    },
  }, picture);
  const thumb = h("div", { class: "thumb-wrap" }, open, badgesFor(photo),
    state.selecting ? h("span", { class: "select-box", "aria-hidden": "true" }, selected ? "✓" : "") : null);
  const pencil = h("button", {
    class: "ghost pencil", type: "button", title: "Rinomina", "aria-label": t("Rinomina {0}", name),
    onclick: () => renameInline(photo, card),
  }, "✎");
  const nameRow = h("div", { class: "name-row" }, h("span", { class: "name", title: new Finished(photo.filename || "") },
    name), pencil);
  const field = h("input", {
    type: "text", value: (photo.numbers || []).join(", "),
    placeholder: (photo.review_numbers || []).length ? new Finished(photo.review_numbers.join(", ")) : "Numero",
    "aria-label": t("Numeri di {0}", name), autocomplete: "off", spellcheck: "false",
  });
  const save = h("button", { type: "submit", text: "Salva" });
  const numbersForm = h("form", { class: "numbers-form", onsubmit: (e) => {
    e.preventDefault();
    saveNumbers(photo, field.value, save);
  } }, field, save);
  card.append(thumb, nameRow, numbersForm);
  enableDrag(card, photo);
  return card;
}

function renameInline(photo, card) {
  const row = card.querySelector(".name-row");
  if (!row) return;
  const field = h("input", {
    type: "text", value: photo.display_name || "", placeholder: new Finished(photo.filename || ""),
    "aria-label": "Nuovo nome", autocomplete: "off",
  });
  const ok = h("button", { type: "submit", text: "OK" });
  const close = () => {
    card.removeAttribute("data-hold");
    if (photosGrid && photosGrid.cardOf(photo.id) === card) photosGrid.refresh(photo.id);
  };
  const form = h("form", {
    class: "name-row rename",
    onsubmit: async (e) => {
      e.preventDefault();
      const name = field.value;
      await busy(ok, async () => {
        await post("/api/photos/rename", { asset_id: photo.id, name });
        card.removeAttribute("data-hold");
        await photosReload();
        // the focus in the form kept the card; it shows the new name now
        if (photosGrid && photosGrid.cardOf(photo.id) === card) photosGrid.refresh(photo.id);
        if (name.trim()) toast("Foto rinominata.", "ok");
    else toast("Torna il nome del file.", "ok");
      });
    },
    onkeydown: (e) => {
      if (e.key === "Escape") { e.preventDefault(); close(); }
    },
  }, field, ok);
  card.setAttribute("data-hold", "");
  row.replaceWith(form);
  field.focus();
  field.select();
}

async function saveNumbers(photo, text, button) {
  const numbers = parseNumbers(text);
  if (!numbers.length) {
    toast("Scrivi almeno un numero. Per una foto senza pilota apri la foto e scegli «Nessun numero».", "error");
    return false;
  }
  const done = await busy(button, async () => {
    await post("/api/assign", { event_id: state.eventId, asset_id: photo.id, numbers });
    await photosReload();
    // the card keeps its focus but shows what was stored
    if (photosGrid) photosGrid.refresh(photo.id);
    toast(t("Numero salvato: {0}. Una nuova lettura non lo cambierà.", plates(numbers)), "ok");
    return true;
  });
  return done === true;
}

function selectionCount() {
  if (photosUi) photosUi.count.textContent = String(t("{0} selezionate", state.selected.size));
}

function toggleSelect(id) {
  if (state.selected.has(id)) state.selected.delete(id); else state.selected.add(id);
  if (photosGrid) photosGrid.refresh(id);
  selectionCount();
}

async function bulk(path, body, message) {
  if (!state.selected.size) {
    toast("Seleziona prima qualche foto toccandole.", "error");
    return;
  }
  const ids = Array.from(state.selected);
  await busy(null, async () => {
    await post(path, Object.assign({}, body, { event_id: state.eventId, asset_ids: ids }));
    state.selected.clear();
    await photosReload();
    toast(t(message, ids.length), "ok");
  });
}

// One assign per selected photo, in order; the first refusal stops the run and
// the selection stays.
async function bulkAssign(field, button) {
  if (!state.selected.size) {
    toast("Seleziona prima qualche foto toccandole.", "error");
    return;
  }
  const numbers = parseNumbers(field.value);
  if (!numbers.length) {
    toast("Scrivi il numero da assegnare.", "error");
    return;
  }
  const ids = Array.from(state.selected);
  await busy(button, async () => {
    for (let i = 0; i < ids.length; i++) {
      try {
        await post("/api/assign", { event_id: state.eventId, asset_id: ids[i], numbers });
      } catch (e) {
        // the photos before this one keep their new numbers
        if (i > 0) await loadAssets().then(render, () => {});
        throw e;
      }
    }
    state.selected.clear();
    field.value = "";
    await photosReload();
    toast(t("{0} assegnato a {1} foto.", plates(numbers), ids.length), "ok");
  });
}

function allEnhanced() {
  const visible = state.assets.filter((a) => !a.hidden);
  return visible.length > 0 && visible.some((a) => a.look);
}

async function enhance(ids, on, button) {
  await busy(button, async () => {
    const answer = await post("/api/photos/look", { event_id: state.eventId, asset_ids: ids, look: on ? ENHANCE : "" });
    const changed = Number(answer.changed) || 0;
    await photosReload();
    if (!on) toast(t("Miglioramento tolto da {0} foto.", changed), "ok");
    else if (changed) toast(t("{0} foto migliorate: luce, contrasto e colori. Gli originali non cambiano.", changed), "ok");
    else toast("Le foto sono già a posto: il miglioramento non cambierebbe nulla.", "ok");
  });
}

// The card being dragged, while a drag runs.
let dragging = null;

function enableDrag(card, photo) {
  if (!canDrag()) return;
  card.draggable = true;
  card.addEventListener("dragstart", (e) => {
    dragging = photo.id;
    card.setAttribute("data-hold", "");
    card.classList.add("dragging");
    if (e.dataTransfer) {
      e.dataTransfer.effectAllowed = "move";
      e.dataTransfer.setData("text/plain", photo.id);
    }
  });
  card.addEventListener("dragend", () => {
    dragging = null;
    card.removeAttribute("data-hold");
    card.classList.remove("dragging");
    for (const el of $$(".photo-card.drop-before")) el.classList.remove("drop-before");
  });
  card.addEventListener("dragover", (e) => {
    if (dragging === null) return;
    e.preventDefault();
    if (dragging !== photo.id) card.classList.add("drop-before");
  });
  card.addEventListener("dragleave", (e) => {
    if (!card.contains(e.relatedTarget)) card.classList.remove("drop-before");
  });
  card.addEventListener("drop", (e) => {
    e.preventDefault();
    card.classList.remove("drop-before");
    const moving = dragging;
    dragging = null;
    if (moving !== null) moveBefore(moving, photo.id);
  });
}

async function moveBefore(moving, target) {
  if (moving === target) return;
  const ids = state.assets.map((a) => a.id);
  const from = ids.indexOf(moving);
  if (from < 0 || !ids.includes(target)) return;
  ids.splice(from, 1);
  ids.splice(ids.indexOf(target), 0, moving);
  const byId = new Map(state.assets.map((a) => [a.id, a]));
  state.assets = ids.map((id) => byId.get(id));
  render();
  try {
    await post("/api/photos/order", { event_id: state.eventId, asset_ids: ids });
    toast("Ordine salvato: i piloti vedranno le foto in quest'ordine.", "ok");
  } catch (e) {
    fail(e);
  }
}

// The toolbar's round back shows while the toolbar is stuck at the top of the
// scrolled main area and a back target exists; the shell calls this on its
// redraws, the main area on every scroll.
function syncPhotosToolbar() {
  if (!photosUi) return;
  const main = $("#main");
  const bar = photosUi.toolbar;
  const stuck = !!main && !bar.hidden && bar.offsetParent !== null && main.scrollTop > 0 &&
    bar.getBoundingClientRect().top <= main.getBoundingClientRect().top + 1;
  bar.classList.toggle("stuck", stuck);
  const back = photosUi.back;
  back.hidden = !(stuck && state.back);
  if (state.back) {
    const label = String(t("Torna a {0}", tr(VIEW_NAME[state.back.view] || state.back.view)));
    back.title = label;
    back.setAttribute("aria-label", label);
  }
}

function buildPhotosUi(section) {
  const ui = {};
  ui.title = h("h1", { class: "view-title" });
  ui.sub = h("p", { class: "view-sub" });
  ui.next = h("button", { class: "primary", type: "button", text: "Avanti: galleria →", onclick: () => goStep("gallery") });
  // The round back of the stuck toolbar.
  ui.back = h("button", { id: "toolbar-back", class: "round ghost", type: "button", hidden: true, onclick: goBack }, "←");
  ui.tabs = h("div", { class: "tabs", role: "group" });
  ui.sort = h("select", { "aria-label": "Ordine", onchange: () => { state.sort = ui.sort.value; render(); } },
    SORTS.map(([v, label]) => h("option", { value: v, text: label })));
  ui.search = h("input", {
    type: "search", placeholder: "Cerca numero", "aria-label": "Cerca un numero", autocomplete: "off", spellcheck: "false",
    oninput: () => { state.search = ui.search.value; render(); },
  });
  ui.selectToggle = h("button", { type: "button", onclick: () => {
    state.selecting = !state.selecting;
    if (!state.selecting) state.selected.clear();
    render();
  } });
  ui.enhanceAll = h("button", {
    type: "button", title: "Migliora automaticamente luce, contrasto e colori. Gli originali non cambiano.",
    onclick: () => enhance([], !allEnhanced(), ui.enhanceAll),
  });
  ui.toolbar = h("div", { class: "toolbar photos-toolbar" }, ui.back, ui.tabs,
    h("label", { class: "sort" }, h("span", { text: "Ordine" }), ui.sort),
    h("span", { class: "search" }, h("span", { class: "hash", "aria-hidden": "true" }, "#"), ui.search),
    h("span", { class: "spacer" }), ui.selectToggle, ui.enhanceAll);
  ui.scenes = h("div", { class: "chips", role: "group", "aria-label": "Filtra per tipo di foto" });
  ui.numbers = h("div", { class: "chips number-chips", role: "group", "aria-label": "Filtra per numero" });
  ui.hint = h("p", { class: "hint photos-hint" });
  ui.empty = h("div", { class: "empty", hidden: true });
  ui.grid = h("div", { class: "photo-grid" });
  ui.count = h("span", { class: "bulk-count" });
  ui.assignField = h("input", {
    type: "text", placeholder: "Numero, es. 46", "aria-label": "Numero da assegnare alle foto selezionate",
    autocomplete: "off",
  });
  ui.assignButton = h("button", { class: "primary", type: "submit", text: "Assegna" });
  const bulkButton = (label, path, body, message) =>
    h("button", { type: "button", text: label, onclick: () => bulk(path, body, message) });
  ui.bulkbar = h("div", { class: "bulkbar", hidden: true },
    ui.count,
    h("button", { type: "button", class: "ghost", text: "Seleziona tutte", onclick: () => {
      for (const a of filteredAssets()) state.selected.add(a.id);
      render();
    } }),
    h("button", { type: "button", class: "ghost", text: "Annulla selezione", onclick: () => {
      state.selected.clear();
      render();
    } }),
    BULK_ACTIONS.map(([label, path, body, message]) => bulkButton(label, path, body, message)),
    h("form", { class: "assign", onsubmit: (e) => { e.preventDefault(); bulkAssign(ui.assignField, ui.assignButton); } },
      ui.assignField, ui.assignButton));
  section.replaceChildren(
    h("div", { class: "view-head" }, h("div", {}, ui.title, ui.sub), ui.next),
    ui.toolbar, ui.scenes, ui.numbers, ui.hint, ui.empty, ui.grid, ui.bulkbar);
  const main = $("#main");
  if (main) main.addEventListener("scroll", syncPhotosToolbar, { passive: true });
  return ui;
}

function pressable(label, pressed, onclick, extra) {
  return h("button", Object.assign({ type: "button", "aria-pressed": String(!!pressed), onclick }, extra || {}), label);
}

function renderPhotos() {
  const section = $('[data-view=photos]');
  if (!section) return;
  if (!photosUi) photosUi = buildPhotosUi(section);
  const ui = photosUi;
  const attention = !state.showAll;
  if (attention) {
    state.filter = "REVIEW_REQUIRED";
    state.search = "";
    state.scene = "";
    state.person = "";
    if (state.selecting) {
      state.selecting = false;
      state.selected.clear();
    }
  }
  const c = counts();
  ui.toolbar.hidden = attention;
  ui.numbers.hidden = attention;
  ui.next.hidden = !attention;

  ui.title.textContent = attention
    ? (c.REVIEW_REQUIRED ? String(t("{0} foto da controllare", c.REVIEW_REQUIRED)) : shown("Tutto controllato"))
    : shown("Tutte le foto");
  if (attention) {
    let sub = c.REVIEW_REQUIRED ? shown("Conferma il numero e vai avanti. Le altre foto sono già a posto.")
      : shown("Non c'è niente da decidere.");
    if (c.UNKNOWN) sub += " " + t("{0} foto senza numero: le trovi in «Altro».", c.UNKNOWN);
    ui.sub.textContent = sub;
  } else {
    ui.sub.textContent = shown("Cerca per numero, rinomina, nascondi e trascina le foto per cambiare l'ordine in cui le vedono i piloti.");
  }

  ui.tabs.replaceChildren(...STATUS_TABS
    .filter(([k]) => k !== "ERROR" || c.ERROR || state.filter === "ERROR")
    .map(([k, label]) => pressable([label, h("span", { class: "count" }, String(c[k] || 0))], state.filter === k,
      () => { state.filter = k; render(); }, { class: "tab" })));
  ui.sort.value = state.sort;
  if (document.activeElement !== ui.search) ui.search.value = state.search;
  ui.selectToggle.textContent = state.selecting ? shown("Fine selezione") : shown("Seleziona");
  ui.enhanceAll.textContent = allEnhanced() ? shown("✨ Togli miglioramento") : shown("✨ Migliora tutte");
  ui.enhanceAll.disabled = !state.assets.length;

  // Scene chips.
  const hasScenes = state.assets.some((a) => a.scene === "pack" || a.scene === "people");
  ui.scenes.hidden = attention || !hasScenes;
  if (hasScenes && !attention) {
    const sceneCount = { race: 0, pack: 0, people: 0 };
    for (const a of state.assets) if (!a.hidden && (a.scene || "race") in sceneCount) sceneCount[a.scene || "race"]++;
    ui.scenes.replaceChildren(...SCENES.filter(([k]) => sceneCount[k]).map(([k, label]) =>
      pressable([label, h("span", { class: "count" }, String(sceneCount[k]))], state.scene === k, () => {
        state.scene = state.scene === k ? "" : k;
        render();
      }, { class: "chip-button" })));
  }

  // Number chips.
  if (!attention) {
    const chips = [];
    if (state.person) {
      const person = (state.people || []).find((p) => p && p.id === state.person);
      chips.push(pressable([person && person.name ? person.name : new Finished(shown("Questa persona")), " ✕"], true,
        () => { state.person = ""; render(); }, { class: "chip-button", title: "Mostra tutte le foto" }));
    }
    chips.push(pressable(new Finished(shown("Tutti")), !state.search && !state.person, () => {
      state.search = "";
      state.person = "";
      render();
    }, { class: "chip-button" }));
    const q = searchKey(state.search);
    for (const g of state.groups) {
      const number = String(g.display_number);
      const pressed = q !== "" && q === number.toUpperCase();
      chips.push(pressable([h("b", {}, "#" + number), g.name ? " " + g.name : null,
        h("small", {}, String(g.photos))], pressed, () => {
        state.search = pressed ? "" : number;
        render();
      }, { class: "chip-button number-chip", title: t("{0} foto", g.photos) }));
    }
    ui.numbers.replaceChildren(...chips);
  }

  const list = filteredAssets();
  ui.hint.textContent = canDrag() && list.length >= 2
    ? shown("Trascina una foto per cambiare l'ordine in cui la vedono i piloti.")
    : state.selecting ? shown("Tocca le foto per selezionarle.") : "";
  ui.hint.hidden = !ui.hint.textContent;

  // Grid or the empty box.
  let empty = null;
  if (state.eventId === null) {
    empty = [h("p", { text: "Nessun evento aperto" }),
      h("button", { type: "button", text: "Vai agli eventi", onclick: () => show("home") })];
  } else if (!state.assets.length) {
    empty = [h("p", { text: "Nessuna foto in questo evento" }),
      h("button", { type: "button", class: "primary", text: "Importa foto", onclick: () => goStep("import") })];
  } else if (!list.length) {
    empty = [h("p", {
      text: new Finished(attention ? shown("Nessuna foto da controllare.") : shown("Nessuna foto con questo filtro.")),
    })];
  }
  ui.empty.hidden = !empty;
  if (empty) ui.empty.replaceChildren(...empty);
  ui.grid.hidden = !!empty;
  const cards = empty ? [] : list;
  if (!photosGrid) {
    photosGrid = makeGrid(ui.grid, {
      key: (a) => a.id,
      card: photoCard,
      // Cards show the selection and whether they can be dragged.
      stamp: (a) => (state.selecting ? (state.selected.has(a.id) ? "S" : "s") : "") + (canDrag() ? "d" : ""),
    });
  }
  // Rider names and look names come from the groups and the settings.
  const outside = JSON.stringify([state.groups, state.presets]);
  photosGrid.update(cards);
  if (photosGrid.outside !== outside) {
    if (photosGrid.outside !== undefined) photosGrid.refresh();
    photosGrid.outside = outside;
  }
  ui.bulkbar.hidden = !state.selecting;
  selectionCount();
  syncPhotosToolbar();
}
