// Photo viewer: one photo at a time over a list, full window. The
// photographer gets a side panel of actions; rider mode shows only the
// picture, its number plates and the studio's watermark.
const lb = { list: [], index: 0, original: false, rider: false };
// The viewer's elements, built at the first opening; the element that had
// the focus before it opened gets it back on closing.
let lbParts = null;
let lbOpener = null;

function lightboxParts() {
  if (lbParts) return lbParts;
  const box = $("#lightbox");
  box.setAttribute("tabindex", "-1");
  box.setAttribute("role", "dialog");
  box.setAttribute("aria-modal", "true");
  const p = { box };
  p.img = h("img", { class: "lb-img", alt: "" });
  p.mark = h("span");
  p.badges = h("div", { class: "lb-badges" });
  p.prev = h("button", { class: "lb-nav lb-prev", type: "button", "aria-label": "Precedente",
    onclick: () => stepLightbox(-1) }, "‹");
  p.next = h("button", { class: "lb-nav lb-next", type: "button", "aria-label": "Successiva",
    onclick: () => stepLightbox(1) }, "›");
  p.stage = h("div", { class: "lb-stage" },
    p.img,
    h("div", { class: "lb-mark", "aria-hidden": "true" }, p.mark),
    h("div", { class: "lb-top" }, h("button", { class: "lb-close", type: "button", text: "Chiudi ✕", onclick: closeLightbox }),
      p.badges),
    p.prev, p.next);

  p.name = h("input", { type: "text", "aria-label": "Nuovo nome", autocomplete: "off" });
  p.nameSave = h("button", { type: "submit", text: "Salva" });
  p.file = h("p", { class: "lb-file" });
  p.numbers = h("input", { type: "text", autocomplete: "off" });
  p.numbersSave = h("button", { class: "primary", type: "submit", text: "Salva" });
  p.none = h("button", { type: "button", text: "Nessun numero", onclick: () => lbNoNumber(p.none) });
  p.unlock = h("button", { type: "button", text: "Rileggi in automatico", onclick: () => lbUnlock(p.unlock) });
  p.status = h("p", { class: "lb-status" });
  p.covers = h("div", { class: "lb-covers" });
  p.look = h("button", { type: "button", onclick: () => lbLook(p.look) });
  p.compare = h("button", { type: "button", onclick: lbCompare });
  p.hide = h("button", { type: "button", onclick: () => lbHide(p.hide) });
  p.reveal = h("button", { type: "button", text: "Mostra nel gestore dei file", onclick: () => lbReveal(p.reveal) });
  p.panel = h("aside", { class: "lb-panel" },
    h("section", {},
      h("h3", { text: "Nome" }),
      h("form", { class: "lb-row", onsubmit: (e) => { e.preventDefault(); lbRename(p.nameSave); } }, p.name, p.nameSave),
      p.file),
    h("section", {},
      h("h3", { text: "Numeri" }),
      h("form", { class: "lb-row", onsubmit: (e) => { e.preventDefault(); lbNumbers(p.numbersSave); } },
        p.numbers, p.numbersSave),
      h("div", { class: "lb-row" }, p.none, p.unlock),
      p.status,
      p.covers),
    h("section", {},
      h("h3", { text: "Miglioramento" }),
      h("div", { class: "lb-row" }, p.look, p.compare)),
    h("section", {},
      h("div", { class: "lb-row" }, p.hide, p.reveal),
      h("p", { class: "hint", text: "← → per scorrere · Esc per chiudere" })));
  box.append(p.stage, p.panel);
  lbParts = p;
  return p;
}

function lightboxOpen() {
  return !!lbParts && !lbParts.box.hidden;
}

function openLightbox(list, index, rider = false) {
  lb.list = Array.from(list || []);
  lb.index = index;
  lb.original = false;
  lb.rider = !!rider;
  const p = lightboxParts();
  const focused = document.activeElement;
  const opener = focused && focused !== document.body && !p.box.contains(focused) ? focused : null;
  const card = opener && opener.closest("[data-id]");
  lbOpener = opener && { el: opener, id: card ? card.dataset.id : null };
  p.box.classList.toggle("rider", lb.rider);
  p.box.hidden = false;
  if (focused && typeof focused.blur === "function") focused.blur();
  p.box.focus({ preventScroll: true });
  drawLightbox();
}

// "#7 #12" for the photo's confirmed numbers.
function lbPlates(a) {
  return (a.numbers || []).map((n) => "#" + n).join(" ");
}

function lbWatermark() {
  const studio = state.studio || {};
  if (!studio.watermark) return "";
  return String(studio.studio_name || "").trim() || String(studio.photographer_name || "").trim();
}

function drawLightbox() {
  const a = lb.list[lb.index];
  if (!a || !lightboxOpen()) return;
  const p = lbParts;
  const query = new URLSearchParams({ look: a.look || "" });
  if (lb.original) query.set("original", "1");
  p.img.src = "/view/" + encodeURIComponent(a.id) + "?" + query;
  p.img.alt = lb.rider ? String(t("Foto {0}", lbPlates(a))) : shown(nameOf(a));

  const mark = lb.rider ? lbWatermark() : "";
  p.mark.textContent = mark;
  p.mark.parentElement.hidden = !mark;

  p.badges.replaceChildren(...(lb.rider
    ? (a.numbers || []).map((n) => h("span", { class: "chip plate" }, document.createTextNode("#" + n)))
    : [badgesFor(a)]));

  p.prev.disabled = lb.index <= 0;
  p.next.disabled = lb.index >= lb.list.length - 1;
  p.panel.hidden = lb.rider;
  if (lb.rider) return;

  p.name.value = a.display_name || "";
  p.name.placeholder = a.filename || "";
  const formats = (a.formats || []).join(" + ");
  p.file.textContent = String(t("File: {0}", a.filename || "")) + (formats ? " · " + formats : "");

  p.numbers.value = (a.numbers || []).join(", ");
  const candidates = (a.review_numbers || []).join(", ");
  p.numbers.placeholder = candidates || String(tr("es. 46"));
  p.numbers.setAttribute("aria-label", String(t("Numeri di {0}", shown(nameOf(a)))));

  p.status.textContent = String(tr(STATUS[a.status] || a.status || "")) +
    (a.manual_lock ? " · " + tr("scelto da te") : "");
  p.unlock.hidden = !a.manual_lock;

  const mine = new Set(a.numbers || []);
  p.covers.replaceChildren(...state.groups.filter((g) => mine.has(g.display_number)).map((g) =>
    g.cover === a.id
      ? h("span", { class: "chip ok", text: t("✓ Copertina di #{0}", g.display_number) })
      : h("button", { type: "button", text: t("Usa come copertina di #{0}", g.display_number),
        onclick: (e) => lbCover(g, e.currentTarget) })));

  p.look.textContent = String(a.look ? tr("Togli miglioramento") : tr("✨ Migliora questa foto"));
  p.compare.hidden = !a.look;
  p.compare.textContent = String(lb.original ? tr("Vedi con l'effetto") : tr("Vedi l'originale"));
  p.hide.textContent = String(a.hidden ? tr("Mostra di nuovo") : tr("Nascondi"));
  p.reveal.hidden = !inApp();
}

function stepLightbox(step) {
  const next = lb.index + step;
  if (next < 0 || next >= lb.list.length) return;
  lb.index = next;
  lb.original = false;
  drawLightbox();
}

function closeLightbox() {
  if (!lbParts) return;
  lbParts.box.hidden = true;
  // Without an address the download of the large picture stops.
  lbParts.img.removeAttribute("src");
  const opener = lbOpener;
  lbOpener = null;
  const target = opener && lightboxReturn(opener);
  if (target) target.focus({ preventScroll: true });
}

// Where the focus goes back on closing: the element that opened the viewer,
// else the thumbnail of the same photo's card when a redraw replaced it; only
// while it stands in a shown part of the page.
function lightboxReturn(opener) {
  const standing = (el) => el && el.isConnected && !el.closest("[hidden]");
  if (standing(opener.el)) return opener.el;
  if (opener.id === null) return null;
  const card = $$("[data-id]").find((el) => el.dataset.id === opener.id && standing(el));
  return card ? card.querySelector("button.thumb") || card.querySelector("button") : null;
}

// The fresh rows replace the viewer's rows with the same id; rows that left
// the list stay. Answers the new list and the index of `id` in it (0 when gone).
function lightboxRows(list, fresh, id) {
  const byId = new Map(fresh.map((a) => [a.id, a]));
  const rows = list.map((a) => byId.get(a.id) || a);
  const at = rows.findIndex((a) => a.id === id);
  return { rows, index: at < 0 ? 0 : at };
}

async function afterLightboxChange() {
  await loadAssets();
  // The photo shown once the list is back: a step taken during the reload stays.
  const current = lb.list[lb.index];
  const { rows, index } = lightboxRows(lb.list, state.assets, current ? current.id : null);
  lb.list = rows;
  lb.index = index;
  drawLightbox();
  render();
}

// What a key does in the viewer: "focus" (back to the viewer from a field),
// "close", "prev", "next", or null when the key is left alone.
function lightboxKey(key, fromField) {
  if (fromField) return key === "Escape" ? "focus" : null;
  return { Escape: "close", ArrowLeft: "prev", ArrowRight: "next" }[key] || null;
}

document.addEventListener("keydown", (e) => {
  if (!lightboxOpen()) return;
  const target = e.target;
  const fromField = target instanceof Element && lbParts.panel.contains(target) &&
    target.matches("input, textarea, select, [role=menu], [role=menu] *");
  const action = lightboxKey(e.key, fromField);
  if (!action) return;
  e.preventDefault();
  if (action === "focus") lbParts.box.focus({ preventScroll: true });
  else if (action === "close") closeLightbox();
  else stepLightbox(action === "prev" ? -1 : 1);
});

function lbPhoto() {
  return lb.list[lb.index];
}

// Runs one side-panel action on the current photo with its button disabled;
// a failure is shown and the viewer stays where it is.
function lbAction(button, work) {
  const a = lbPhoto();
  if (!a) return undefined;
  return busy(button, () => work(a));
}

function lbRename(button) {
  return lbAction(button, async (a) => {
    await post("/api/photos/rename", { asset_id: a.id, name: lbParts.name.value });
    toast("Nome salvato.", "ok");
    await afterLightboxChange();
  });
}

function lbNumbers(button) {
  const a = lbPhoto();
  if (!a) return undefined;
  return (async () => {
    if (await saveNumbers(a, lbParts.numbers.value, button)) await busy(button, afterLightboxChange);
  })();
}

function lbNoNumber(button) {
  return lbAction(button, async (a) => {
    await post("/api/assign", { event_id: state.eventId, asset_id: a.id, numbers: [] });
    toast("Segnata come foto senza numero.", "ok");
    await afterLightboxChange();
  });
}

function lbUnlock(button) {
  return lbAction(button, async (a) => {
    await post("/api/unlock", { asset_id: a.id });
    toast("La prossima lettura potrà cambiare il numero di questa foto.", "ok");
    await afterLightboxChange();
  });
}

function lbCover(group, button) {
  return lbAction(button, async (a) => {
    await post("/api/riders/cover", { event_id: state.eventId, grouping_key: group.grouping_key, asset_id: a.id });
    toast(t("Copertina di #{0} cambiata.", group.display_number), "ok");
    await afterLightboxChange();
  });
}

function lbLook(button) {
  return lbAction(button, async (a) => {
    const had = !!a.look;
    const answer = await post("/api/photos/look", { event_id: state.eventId, asset_ids: [a.id], look: had ? "" : "auto" });
    lb.original = false;
    toast(had ? t("Miglioramento tolto.") : Number(answer.changed) !== 0 ? t("Foto migliorata.")
      : t("Questa foto è già a posto: nessuna differenza."), "ok");
    await afterLightboxChange();
  });
}

function lbCompare() {
  lb.original = !lb.original;
  drawLightbox();
}

function lbHide(button) {
  return lbAction(button, async (a) => {
    const was = !!a.hidden;
    await post("/api/photos/hide", { event_id: state.eventId, asset_ids: [a.id], hidden: !was });
    toast(was ? t("Foto di nuovo visibile.") : t("Foto nascosta: non la vedranno i piloti né l'export."), "ok");
    await afterLightboxChange();
  });
}

function lbReveal(button) {
  return lbAction(button, (a) => post("/api/reveal", { asset_id: a.id }));
}
