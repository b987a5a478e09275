// Gallery view: the riders by confirmed number with names and covers, the
// people found by their faces, the rider-list import and the shares (this
// computer, a second screen, phones).

// The photo row of a group's cover, when that photo is in the list.
let coverIndex = { assets: null, byId: null };
function coverOf(group) {
  if (!group || group.cover === null || group.cover === undefined) return null;
  if (coverIndex.assets !== state.assets) {
    coverIndex = { assets: state.assets, byId: new Map(state.assets.map((a) => [a.id, a])) };
  }
  return coverIndex.byId.get(group.cover) || null;
}

// A number key as the rider's display number, else the key itself.
function numberOfKey(key) {
  const group = state.groups.find((g) => g.grouping_key === key);
  return group ? group.display_number : key;
}

// The open event's shares: the phones or screen share when it belongs to it.
function eventShare(where) {
  const share = state.shares && state.shares[where];
  if (!share || state.eventId === null || String(share.event_id) !== String(state.eventId)) return null;
  return share;
}

// A rider list's bytes as text: UTF-8 when valid (a byte-order mark dropped),
// else Windows-1252, the usual export of a spreadsheet.
function decodeRiderList(bytes) {
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch (e) {
    return new TextDecoder("windows-1252").decode(bytes);
  }
}

// The lines of a rider-list result: the counts, at most five problems, the rest's count.
function entryResultLines(result) {
  const r = result || {};
  const problems = Array.isArray(r.problems) ? r.problems : [];
  return {
    summary: t("Elenco importato: {0} aggiunti, {1} aggiornati, {2} saltati.", r.added || 0, r.updated || 0, r.skipped || 0),
    problems: problems.slice(0, 5).map((p) => new Finished(String(tr(String(p))))),
    more: problems.length > 5 ? t("…e altri {0} problemi.", problems.length - 5) : null,
  };
}

// ---- the riders

// Keeps the field that has the focus (value, caret) across a redraw of `box`.
function keepGalleryFocus(box, redraw) {
  const active = document.activeElement;
  const key = active && box.contains(active) && active.dataset ? active.dataset.focus : undefined;
  const kept = key ? { value: active.value, start: active.selectionStart, end: active.selectionEnd } : null;
  redraw();
  if (!kept) return;
  const again = Array.from(box.querySelectorAll("[data-focus]")).find((el) => el.dataset.focus === key);
  if (!again) return;
  again.value = kept.value;
  again.focus();
  try { again.setSelectionRange(kept.start, kept.end); } catch (e) { /* not a text field */ }
}

function galleryEmpty(title, text, action) {
  return h("div", { class: "empty" }, h("b", { text: title }), text ? h("p", { text }) : null, action || null);
}

async function saveRiderName(group, field) {
  const name = field.value.trim();
  const before = group.name || "";
  if (name === before) return;
  group.name = name;
  try {
    await post("/api/riders/name", { event_id: state.eventId, grouping_key: group.grouping_key, name });
  } catch (e) {
    group.name = before;
    fail(e);
    return;
  }
  toast(name ? t("#{0} è {1}.", group.display_number, name) : t("Nome tolto da #{0}.", group.display_number), "ok");
  try {
    await loadAssets();
  } catch (e) {
    fail(e);
  }
  if (state.view === "gallery") renderGallery();
}

function riderCell(group) {
  const cover = coverOf(group);
  const extra = typeof riderExtra === "function" ? riderExtra(group) : [group.team, group.class].filter(Boolean).join(" · ");
  const name = h("input", {
    class: "rider-name", type: "text", maxlength: 120, placeholder: t("Nome (facoltativo)"),
    "aria-label": t("Nome del pilota #{0}", group.display_number), value: group.name || "",
    dataset: { focus: "rider:" + group.grouping_key },
    onchange: (e) => saveRiderName(group, e.target),
    onkeydown: (e) => { if (e.key === "Enter") { e.preventDefault(); saveRiderName(group, e.target); } },
  });
  return h("div", { class: "rider-cell" },
    h("button", {
      class: "cover", type: "button", "aria-label": t("Vedi le foto di #{0}", group.display_number),
      onclick: () => jump("photos", "ALL", group.display_number),
    },
    cover && cover.thumb ? h("img", { src: cover.thumb, alt: "", loading: "lazy", draggable: "false" }) : null,
    h("span", { class: "chip plate" }, new Finished("#" + group.display_number))),
    name,
    h("div", { class: "rider-meta" },
      extra ? h("span", { class: "rider-extra" }, new Finished(extra)) : null,
      h("span", { class: "count" }, t("{0} foto", group.photos || 0))));
}

function renderRiders(box) {
  keepGalleryFocus(box, () => {
    box.replaceChildren();
    if (!state.groups.length) {
      box.append(galleryEmpty(t("Nessun numero confermato ancora"), t("Leggi i numeri o assegnali a mano nelle foto."),
        h("button", { class: "primary", type: "button", text: t("Leggi i numeri"), onclick: () => goStep("numbers") })));
      return;
    }
    box.append(h("div", { class: "rider-grid" }, state.groups.map(riderCell)));
  });
}

// ---- the people

let peopleLoad = null;  // {eventId, promise} of the load in flight
let peopleFoldOpen = false;
let draggedPerson = null;

function loadPeople() {
  const eventId = state.eventId;
  if (eventId === null) {
    state.people = null;
    return Promise.resolve();
  }
  if (peopleLoad && peopleLoad.eventId === eventId) return peopleLoad.promise;
  const promise = (async () => {
    try {
      const answer = await api("/api/people?" + new URLSearchParams({ event: String(eventId) }));
      if (state.eventId !== eventId) return;
      state.people = Array.isArray(answer.people) ? answer.people : [];
      if (answer.pending && !state.job) {
        await post("/api/faces/scan", { event_id: eventId });
        followJob();
      }
    } catch (e) {
      if (state.eventId === eventId && !state.people) state.people = [];
      fail(e);
    } finally {
      if (peopleLoad && peopleLoad.promise === promise) peopleLoad = null;
    }
    if (state.view === "gallery" && state.eventId === eventId) renderGallery();
  })();
  peopleLoad = { eventId, promise };
  return promise;
}

function openPerson(person) {
  jump("photos");
  state.person = person.id;
  render();
}

async function reloadAfterPeople() {
  try {
    await loadAssets();
  } catch (e) {
    fail(e);
  }
  await loadPeople();
}

async function linkPerson(person, key, yes) {
  try {
    await post("/api/people/link", { person_id: person.id, grouping_key: key, yes });
  } catch (e) {
    fail(e);
    if (state.view === "gallery") renderGallery();
    return;
  }
  await reloadAfterPeople();
  if (!yes) return;
  const now = (state.people || []).find((p) => p.id === person.id);
  toast(t("Le foto di questa persona sono ora anche in #{0}.", numberOfKey(now && now.grouping_key ? now.grouping_key : key)), "ok");
}

async function renamePerson(person, field) {
  const name = field.value.trim();
  if (name === (person.name || "")) return;
  try {
    await post("/api/people/name", { person_id: person.id, name });
    person.name = name;
  } catch (e) {
    fail(e);
  }
}

async function mergePeople(from, into) {
  try {
    await post("/api/people/merge", { from, into });
  } catch (e) {
    fail(e);
    return;
  }
  toast(t("Unite: è la stessa persona."), "ok");
  await reloadAfterPeople();
}

function personCell(person) {
  const accepts = (e) => draggedPerson !== null && draggedPerson !== person.id &&
    Array.from(e.dataTransfer ? e.dataTransfer.types : []).includes("text/person");
  const cell = h("div", {
    class: "person-cell", dataset: { person: person.id },
    ondragover: (e) => { if (accepts(e)) { e.preventDefault(); cell.classList.add("drop-ok"); } },
    ondragleave: () => cell.classList.remove("drop-ok"),
    ondrop: (e) => {
      cell.classList.remove("drop-ok");
      const from = e.dataTransfer ? e.dataTransfer.getData("text/person") : "";
      if (!from) return;
      e.preventDefault();
      if (from === person.id) return;
      mergePeople(from, person.id);
    },
  });
  const face = h("button", {
    class: "face", type: "button", draggable: "true", "aria-label": t("Vedi le foto di questa persona"),
    onclick: () => openPerson(person),
    ondragstart: (e) => {
      draggedPerson = person.id;
      e.dataTransfer.setData("text/person", person.id);
      e.dataTransfer.effectAllowed = "move";
    },
    ondragend: () => { draggedPerson = null; },
  }, h("img", { src: person.face, alt: "", loading: "lazy", draggable: "false" }));
  const name = h("input", {
    class: "person-name", type: "text", maxlength: 120, placeholder: t("Nome"), "aria-label": t("Nome della persona"),
    value: person.name || "", dataset: { focus: "pname:" + person.id },
    onchange: (e) => renamePerson(person, e.target),
  });
  const number = h("input", {
    class: "person-number", type: "text", maxlength: 8, placeholder: t("Numero di gara"), "aria-label": t("Numero di gara"),
    value: person.grouping_key ? numberOfKey(person.grouping_key) : "", dataset: { focus: "pnum:" + person.id },
    onchange: (e) => {
      const typed = e.target.value.trim();
      if (typed) linkPerson(person, typed, true);
    },
  });
  cell.append(face, name, number, h("span", { class: "count" }, t("{0} foto", person.photos || 0)));
  if (person.suggestion) {
    cell.append(h("div", { class: "suggest" },
      h("span", { text: t("È il pilota #{0}?", numberOfKey(person.suggestion)) }),
      h("button", { class: "primary", type: "button", text: t("Sì"), onclick: () => linkPerson(person, person.suggestion, true) }),
      h("button", { type: "button", text: t("No"), onclick: () => linkPerson(person, person.suggestion, false) })));
  }
  return cell;
}

function renderPeople(box) {
  keepGalleryFocus(box, () => {
    box.replaceChildren();
    if (state.people === null) {
      box.append(galleryEmpty(t("Cerco le persone nelle foto…")));
      loadPeople();
      return;
    }
    if (!state.people.length) {
      if (state.job) box.append(galleryEmpty(t("Cerco le persone nelle foto…")));
      else box.append(galleryEmpty(t("Nessuna persona trovata"), athletes
        ? t("Qui compaiono i volti delle foto dell'evento.")
        : t("Qui compaiono i volti delle foto nel paddock, nei box e sul podio. Chi ha il casco non si vede.")));
      return;
    }
    const often = state.people.filter((p) => (p.photos || 0) >= 2);
    const once = state.people.filter((p) => (p.photos || 0) < 2);
    box.append(h("p", { class: "hint", text: t("Volti trovati su questo computer. Trascina un volto su un altro se è la stessa persona.") }));
    box.append(often.length ? h("div", { class: "people-grid" }, often.map(personCell))
      : galleryEmpty(t("Nessuno compare in più di una foto.")));
    if (once.length) {
      const fold = h("details", { class: "people-fold", ontoggle: () => { peopleFoldOpen = fold.open; } },
        h("summary", { text: t("Altre persone ({0})", once.length) }),
        h("div", { class: "people-grid" }, once.map(personCell)));
      fold.open = peopleFoldOpen;
      box.append(fold);
    }
  });
}

// ---- the view

function galleryTab(key, label, count) {
  return h("button", {
    type: "button", class: "tab", "aria-pressed": state.galleryTab === key ? "true" : "false",
    onclick: () => { state.galleryTab = key; renderGallery(); },
  }, h("span", { text: label }), count === null ? null : h("span", { class: "count" }, new Finished(String(count))));
}

function renderGallery() {
  renderShares();
  const section = $(".gallery-view");
  const tabs = $("#gallery-tabs");
  const riders = $("#gallery-riders");
  const people = $("#gallery-people");
  const onPeople = state.galleryTab === "people";
  // show() places the rider-list card before the tabs; it hides on the people tab
  $("#rider-card").hidden = onPeople;

  const kiosk = section.querySelector('[data-share="rider"]');
  kiosk.disabled = !state.groups.length || !!state.job;

  const seenTwice = state.people === null ? null : state.people.filter((p) => (p.photos || 0) >= 2).length;
  tabs.replaceChildren(galleryTab("riders", t("Piloti"), state.groups.length), galleryTab("people", t("Persone"), seenTwice));

  const review = state.assets.filter((a) => !a.hidden && a.status === "REVIEW_REQUIRED").length;
  const notice = $("#gallery-notice");
  notice.hidden = review === 0;
  if (review) {
    notice.replaceChildren(
      h("span", { text: review === 1
        ? t("{0} foto aspetta che tu confermi il numero: finché non lo fai non sono nella galleria.", review)
        : t("{0} foto aspettano che tu confermi il numero: finché non lo fai non sono nella galleria.", review) }),
      h("button", { type: "button", text: t("Controlla"), onclick: () => goStep("photos") }));
  }

  riders.hidden = onPeople;
  people.hidden = !onPeople;
  if (onPeople) renderPeople(people);
  else renderRiders(riders);
}

// ---- shares

function renderShares(shares) {
  if (shares && typeof shares === "object") state.shares = shares;
  const phones = eventShare("phones");
  const screen = eventShare("screen");
  const card = $("#phones-card");
  card.hidden = !phones || !!state.phonesHidden;
  if (phones) {
    const src = "/gallery-qr.svg?" + new URLSearchParams({ u: phones.url });
    const qr = $("#phones-qr");
    if (qr.getAttribute("src") !== src) qr.setAttribute("src", src);
    $("#phones-url").textContent = phones.url;
  }
  const chip = (label, title, where, onclick) => h("span", { class: "share-chip", dataset: { where } },
    h("button", { type: "button", class: "chip-main", title, onclick }, h("span", { class: "dot ok" }), h("span", { text: label })),
    h("button", { type: "button", class: "ghost chip-stop", title: t("Ferma"), "aria-label": t("Ferma {0}", label),
      onclick: (e) => busy(e.currentTarget, () => stopShare(where)) }, new Finished("✕")));
  $("#share-chips").replaceChildren(...[
    phones ? chip(t("Telefoni"), t("Mostra il codice QR"), "phones", () => { state.phonesHidden = false; renderShares(); }) : null,
    screen ? chip(t("Secondo schermo"), t("Galleria aperta sull'altro monitor"), "screen", () => {}) : null,
  ].filter(Boolean));
}

async function startPhones() {
  if (state.eventId === null) return;
  state.phonesHidden = false;
  if (eventShare("phones")) {
    renderShares();
    return;
  }
  renderShares(await post("/api/gallery/start", { event_id: state.eventId, where: "phones" }));
  toast(t("Galleria sui telefoni attiva. Se il computer chiede di accettare connessioni in entrata, rispondi sì."), "ok");
}

async function startScreen() {
  if (state.eventId === null) return;
  const answer = await post("/api/gallery/start", { event_id: state.eventId, where: "screen" });
  renderShares(answer);
  const url = answer.screen && answer.screen.url;
  if (url && !sendToApp("gallery-window:" + url)) window.open(url, "_blank", "noopener");
  toast(t("Galleria aperta sull'altro schermo. Chiudi quella finestra per fermarla."), "ok");
}

async function stopShare(where) {
  if (where === "screen") sendToApp("gallery-window-close");
  renderShares(await post("/api/gallery/stop", { where }));
  toast(where === "phones" ? t("Condivisione fermata: il codice non funziona più.") : t("Galleria chiusa sul secondo schermo."), "ok");
}

async function loadShares() {
  try {
    renderShares(await api("/api/gallery"));
  } catch (e) {
    // the last known shares stay
  }
}

window.pellixGalleryClosed = async function () {
  try {
    renderShares(await post("/api/gallery/stop", { where: "screen" }));
  } catch (e) {
    // the window is gone either way
  }
};

// ---- the rider list

function showEntryResult(result) {
  const box = $("#entry-result");
  const lines = entryResultLines(result);
  box.replaceChildren(...[h("p", { text: lines.summary }),
    lines.problems.length ? h("ul", {}, lines.problems.map((p) => h("li", { text: p }))) : null,
    lines.more ? h("p", { text: lines.more }) : null].filter(Boolean));
  box.hidden = false;
}

async function importRiderList(file) {
  const eventId = state.eventId;
  if (eventId === null) {
    toast(t("Apri prima un evento."), "error");
    return;
  }
  const text = decodeRiderList(new Uint8Array(await file.arrayBuffer()));
  const answer = await post("/api/entry-list", { event_id: eventId, csv: text });
  try {
    await loadAssets();
  } catch (e) {
    fail(e);
  }
  render();
  showEntryResult(answer);
}

// ---- wiring of the static markup

function wireGallery() {
  const btn = $("#share-btn");
  const menu = $("#share-menu");
  const setMenu = (open) => {
    menu.hidden = !open;
    btn.setAttribute("aria-expanded", open ? "true" : "false");
  };
  btn.addEventListener("click", () => setMenu(menu.hidden));
  document.addEventListener("click", (e) => {
    const outside = !btn.contains(e.target) && !menu.contains(e.target);
    if (!menu.hidden && (outside || e.target.closest("[data-share]"))) setMenu(false);
  });
  const actions = {
    rider: () => startRider(),
    screen: startScreen,
    phones: startPhones,
  };
  for (const entry of menu.querySelectorAll("[data-share]")) {
    entry.addEventListener("click", () => { setMenu(false); busy(null, actions[entry.dataset.share]); });
  }
  $("#phones-close").textContent = "×";
  $("#phones-close").addEventListener("click", () => { state.phonesHidden = true; renderShares(); });
  $("#phones-stop").addEventListener("click", (e) => busy(e.currentTarget, () => stopShare("phones")));
  const file = $("#rider-list-file");
  $("#rider-list-btn").addEventListener("click", () => file.click());
  file.addEventListener("change", () => {
    const chosen = file.files && file.files[0];
    file.value = "";
    if (chosen) busy($("#rider-list-btn"), () => importRiderList(chosen));
  });
}
if ($("#share-btn")) wireGallery();
