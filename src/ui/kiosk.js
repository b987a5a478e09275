// Rider kiosk screen: the computer shows only the open event's confirmed
// photos, grouped by number, until the photographer's PIN is typed.

// The PIN dialog: `action` gets the typed PIN; the dialog closes when it
// succeeds, else its message goes into the error line and the field empties.
function askPin(title, message, action) {
  const dialog = $("#pin-dialog");
  if (!dialog.firstChild) {
    const confirm = h("button", { id: "pin-ok", class: "primary", type: "submit", text: "Conferma" });
    dialog.append(h("form", { id: "pin-form", onsubmit: async (e) => {
      e.preventDefault();
      const field = $("#pin-field");
      confirm.disabled = true;
      try {
        await dialog.pinAction(field.value);
        dialog.close();
      } catch (err) {
        $("#pin-error").textContent = err && err.message !== undefined ? err.message : String(err);
        field.value = "";
        field.focus();
      } finally {
        confirm.disabled = false;
      }
    } },
    h("h2", { id: "pin-title" }),
    h("p", { id: "pin-message", class: "muted" }),
    h("label", { class: "field", for: "pin-field" }, h("span", { text: "PIN" }),
      h("input", { id: "pin-field", type: "password", inputmode: "numeric", autocomplete: "off", maxlength: 40 })),
    h("p", { id: "pin-error", class: "error-line", role: "alert" }),
    h("div", { class: "actions" },
      h("button", { type: "button", class: "ghost", text: "Annulla", onclick: () => dialog.close() }), confirm)));
  }
  dialog.pinAction = action;
  $("#pin-title").textContent = shown(title);
  $("#pin-message").textContent = shown(message);
  $("#pin-error").textContent = "";
  $("#pin-field").value = "";
  if (!dialog.open) dialog.showModal();
  $("#pin-field").focus();
}

function startRider() {
  if (state.eventId === null || state.eventId === undefined) {
    toast("Apri prima un evento.", "error");
    return;
  }
  const eventId = state.eventId;
  askPin("Galleria pilota", "Scegli un PIN di 4-8 cifre: ti servirà per tornare al banco.", async (pin) => {
    await post("/api/rider/start", { event_id: eventId, pin });
    enterRider();
  });
}

function closeViewerIfOpen() {
  if (!$("#lightbox").hidden) closeLightbox();
}

// The rider screen's skeleton, built once.
function riderScreen() {
  const screen = $("#rider-screen");
  if (screen.firstChild) return screen;
  const field = h("input", { id: "rider-number", type: "text", class: "mono", placeholder: "46", autocomplete: "off",
    "aria-label": "Numero di gara" });
  screen.append(
    h("div", { class: "rider-top" },
      h("div", { class: "rider-studio" }, h("strong", { id: "rider-studio-name" }),
        h("span", { id: "rider-contacts", class: "muted" })),
      h("span", { id: "rider-event", class: "muted" })),
    h("div", { class: "rider-find" },
      h("h1", { text: "Trova le tue foto" }),
      h("p", { id: "rider-message", class: "muted" }),
      h("form", { id: "rider-search", onsubmit: (e) => {
        e.preventDefault();
        const number = field.value.trim().replace(/^#/, "");
        (number === "" ? riderHome() : riderOpen(number)).catch(fail);
      } }, field, h("button", { class: "primary big", type: "submit", text: "Cerca" })),
      h("p", { id: "rider-result", class: "rider-result" }),
      h("button", { id: "rider-all", class: "ghost", type: "button", hidden: true, text: "← Tutti i numeri",
        onclick: () => { riderHome().catch(fail); } })),
    h("div", { id: "rider-cells", class: "rider-cells" }),
    h("div", { id: "rider-photos", class: "rider-photos", hidden: true }),
    h("button", { id: "rider-exit", class: "ghost rider-exit", type: "button", text: "Fotografo", onclick: leaveRiderAsk }));
  return screen;
}

// The studio block: the studio name, else the photographer, else a plain title;
// the photographer is repeated in the contacts only under a studio name.
function riderHeader(studio) {
  const s = studio || {};
  const text = (v) => (typeof v === "string" ? v.trim() : "");
  const studioName = text(s.studio_name), photographer = text(s.photographer_name);
  const title = studioName || photographer;
  const contacts = [studioName ? photographer : "", text(s.phone), text(s.email), text(s.website)].filter((v) => v);
  return { title, contacts: contacts.join(" · "), message: text(s.rider_message) };
}

async function enterRider() {
  state.rider = true;
  riderShown = true;
  $("#toasts").replaceChildren();
  // The update banner stays away until the next start.
  $("#update-banner").hidden = true;
  sendToApp("fullscreen-on");
  closeViewerIfOpen();
  riderScreen();
  $("#app").hidden = true;
  $("#rider-screen").hidden = false;
  let studio = {};
  try {
    studio = await api("/api/studio");
  } catch (e) {
    studio = {};
  }
  state.studio = studio && typeof studio === "object" ? studio : {};
  const head = riderHeader(state.studio);
  $("#rider-studio-name").textContent = head.title ? head.title : shown("Foto della giornata");
  $("#rider-contacts").textContent = head.contacts;
  $("#rider-message").textContent = head.message ? head.message : shown("Scrivi il tuo numero di gara o toccalo qui sotto.");
  let eventName = "";
  try {
    const answer = await api("/api/events");
    const first = Array.isArray(answer.events) ? answer.events[0] : null;
    eventName = first && typeof first.name === "string" ? first.name : "";
  } catch (e) {
    eventName = "";
  }
  $("#rider-event").textContent = eventName;
  $("#rider-number").value = "";
  try {
    await riderHome();
  } catch (e) {
    fail(e);
  }
}

// The locked event's photos that riders may see, all or one number's.
async function riderFetch(number) {
  const answer = await api("/api/assets?" + new URLSearchParams({ event: "rider", number: String(number || "") }));
  state.assets = Array.isArray(answer.assets) ? answer.assets : [];
  state.groups = Array.isArray(answer.groups) ? answer.groups : [];
  return { assets: state.assets, groups: state.groups };
}

function groupExtra(group) {
  return [group.team, group.class].filter((v) => typeof v === "string" && v !== "").join(" · ");
}

async function riderHome() {
  state.riderNumber = "";
  const { assets, groups } = await riderFetch("");
  const byId = new Map(assets.map((a) => [a.id, a]));
  const cells = groups.filter((g) => Number(g.photos) > 0 && g.cover && byId.has(g.cover));
  $("#rider-all").hidden = true;
  $("#rider-photos").hidden = true;
  $("#rider-photos").replaceChildren();
  const box = $("#rider-cells");
  box.hidden = false;
  box.replaceChildren(...cells.map((g) => {
    const number = String(g.display_number);
    const extra = groupExtra(g);
    return h("button", { class: "rider-cell", type: "button", onclick: () => { riderOpen(number).catch(fail); } },
      h("span", { class: "rider-cover" }, h("img", { src: byId.get(g.cover).thumb, alt: "", loading: "lazy" })),
      h("span", { class: "rider-plate mono" }, new Finished("#" + number)),
      g.name ? h("span", { class: "rider-name" }, new Finished(String(g.name))) : null,
      extra ? h("span", { class: "rider-extra muted" }, new Finished(extra)) : null,
      h("span", { class: "rider-count muted" }, t("{0} foto", g.photos)));
  }));
  $("#rider-result").textContent = shown(cells.length
    ? "Tocca il tuo numero per vedere solo le tue foto."
    : "Le foto non sono ancora pronte. Torna tra poco.");
}

async function riderOpen(number) {
  const { assets, groups } = await riderFetch(number);
  if (!assets.length) {
    $("#rider-result").textContent = t("Nessuna foto per il numero {0}. Controlla il numero o chiedi al fotografo.", number);
    return;
  }
  state.riderNumber = number;
  const group = groups.find((g) => String(g.display_number).toLowerCase() === String(number).toLowerCase());
  const parts = ["#" + number];
  if (group && group.name) parts.push(String(group.name));
  if (group && groupExtra(group)) parts.push(groupExtra(group));
  parts.push(String(t("{0} foto", assets.length)));
  $("#rider-result").textContent = parts.join(" · ");
  $("#rider-all").hidden = false;
  $("#rider-cells").hidden = true;
  const list = assets.slice();
  const studio = state.studio || {};
  const mark = studio.watermark ? String(studio.studio_name || studio.photographer_name || "").trim() : "";
  const grid = $("#rider-photos");
  grid.replaceChildren(...list.map((a, i) => h("button", { class: "rider-photo", type: "button", "aria-label": "Apri foto",
    onclick: () => openLightbox(list, i, true) },
    h("img", { src: a.thumb, alt: "", loading: "lazy" }),
    h("span", { class: "rider-chips" }, (Array.isArray(a.numbers) ? a.numbers : []).map((n) =>
      h("span", { class: "chip plate" }, new Finished("#" + n)))),
    mark ? h("span", { class: "rider-mark" }, new Finished(mark)) : null)));
  grid.hidden = false;
}

function leaveRiderAsk() {
  askPin("Torna al banco", "Inserisci il PIN del fotografo.", async (pin) => {
    await post("/api/rider/stop", { pin });
    leaveRider();
  });
}

async function leaveRider() {
  state.rider = false;
  state.riderNumber = "";
  sendToApp("fullscreen-off");
  closeViewerIfOpen();
  $("#rider-screen").hidden = true;
  $("#app").hidden = false;
  // A page started on the rider screen has not loaded the settings yet; the
  // settings form must not show (and save) empty values.
  try {
    await Promise.all([loadSettings(), loadModel()]);
  } catch (e) {
    fail(e);
  }
  await refresh();
  show("home");
}
