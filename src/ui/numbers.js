// Numbers view: reading the race numbers, the reader on this computer and
// the online side.
//
// The view's elements are built once and updated by renderNumbers, so the
// fold, an armed button and the focus survive the job's redraws.
let numbersView = null;

const NUMBER_TILES = [
  { status: "CONFIRMED", label: "Confermate", kind: "ok" },
  { status: "REVIEW_REQUIRED", label: "Da verificare", kind: "warn" },
  { status: "UNKNOWN", label: "Senza numero", kind: "bad" },
  { status: "UNANALYZED", label: "Da leggere", kind: "" },
];

function buildNumbers() {
  const v = {};
  v.read = h("button", { type: "button", class: "big", dataset: { act: "read" }, onclick: () => startReading(true, v.read) });
  v.next = h("button", { type: "button", class: "primary big", dataset: { act: "next" }, text: "Avanti: controlla →", onclick: () => goStep("photos") });
  v.doubtText = h("p", {});
  v.doubtButton = h("button", { type: "button", class: "primary", dataset: { act: "doubt" }, text: "Rileggile online", onclick: () => rereadOnline(v.doubtButton) });
  v.doubt = h("div", { class: "card doubt-card" }, h("strong", { text: "Foto rimaste in dubbio" }), v.doubtText, v.doubtButton);
  v.offlineRetry = h("button", { type: "button", dataset: { act: "retry" }, text: "Controlla di nuovo", onclick: () => retryOnline(v.offlineRetry) });
  v.offline = h("div", { class: "notice offline-card", id: "offline-card", hidden: true },
    h("div", {}, h("strong", { text: "Sei senza Internet" }),
      h("p", { text: "Con l'hotspot del telefono Pellix legge circa il doppio dei numeri." })),
    h("div", { class: "row" },
      h("button", { type: "button", class: "primary", dataset: { act: "hotspot" }, text: "Come usare l'hotspot del telefono",
        onclick: () => callIf(typeof openHotspotGuide === "function" ? openHotspotGuide : null) }),
      v.offlineRetry));
  v.dot = h("span", { class: "dot" });
  v.title = h("strong", {});
  v.download = h("button", { type: "button", class: "primary", dataset: { act: "download" }, text: "Scarica il lettore", onclick: () => downloadModel(v.download) });
  v.check = h("button", { type: "button", dataset: { act: "check" }, text: "Prova velocità", onclick: () => checkComputer(v.check) });
  v.readerText = h("p", { class: "muted" });
  v.speed = h("p", { class: "speed" });
  v.reader = h("div", { class: "card reader-card" },
    h("div", { class: "reader-head" }, v.dot, v.title, h("span", { class: "spacer" }), v.download, v.check),
    v.readerText, v.speed);
  v.tiles = NUMBER_TILES.map((tile) => {
    const count = h("span", { class: "tile-count" }, "0");
    const button = h("button", { type: "button", class: "tile " + tile.kind, dataset: { status: tile.status },
      onclick: () => jump("photos", tile.status) }, count, h("span", { class: "tile-label", text: tile.label }));
    return { status: tile.status, button, count };
  });
  v.all = h("button", { type: "button", class: "danger", dataset: { act: "all" }, text: "Rileggi tutte",
    title: "Rilegge anche le foto già lette. I numeri scelti da te non cambiano.",
    onclick: () => armed(v.all, t("Conferma: rileggi tutte"), () => startReading(false, v.all)) });
  v.cloud = h("button", { type: "button", dataset: { act: "cloud" }, onclick: () => rereadOnline(v.cloud) });
  v.cloudInfo = h("p", { class: "hint" });
  v.more = h("details", { class: "more-options" },
    h("summary", { text: "Altre opzioni" }),
    h("div", { class: "more-body" },
      h("div", { class: "tiles" }, v.tiles.map((x) => x.button)),
      h("div", { class: "row" }, v.all),
      h("div", { class: "card cloud-card" },
        h("strong", { text: "Rileggi online le foto incerte" }),
        h("p", { class: "muted", text: "Con Internet le foto si leggono già online. Qui rileggi quelle lette senza connessione e rimaste in dubbio: parte una copia JPEG ridotta, mai il RAW." }),
        v.cloud, v.cloudInfo)));
  const head = h("div", { class: "numbers-head" },
    h("div", {}, h("h1", { text: "Leggi i numeri" }),
      h("p", { class: "muted", text: "Con Internet Pellix legge ogni foto online da una copia ridotta; senza connessione la legge su questo computer. Pubblica un numero solo quando la lettura è sicura; il resto va in revisione, dove decidi tu." })),
    h("div", { class: "numbers-actions" }, v.read, v.next));
  viewSection("numbers").replaceChildren(h("div", { class: "numbers" }, head, v.doubt, v.offline, v.reader, v.more));
  return v;
}

// " (GPU A, GPU B)" or " (senza scheda grafica utilizzabile)".
function devicesText(devices) {
  const list = Array.isArray(devices) ? devices.filter((d) => typeof d === "string" && d) : [];
  return " (" + (list.length ? list.join(", ") : tr("senza scheda grafica utilizzabile")) + ")";
}

function renderNumbers() {
  const v = numbersView || (numbersView = buildNumbers());
  const m = state.model || {};
  const hasModel = !!m.ready;
  const ready = hasModel && !!m.engine;
  const c = counts();
  const unread = c.UNANALYZED;
  const job = !!state.job;

  v.dot.className = "dot " + (ready ? "ok" : "warn");
  v.title.textContent = shown(ready ? "Lettore senza Internet pronto" : hasModel ? "Lettore senza Internet incompleto" : "Lettura online");
  v.readerText.textContent = ready ? shown("Con Internet le foto si leggono online. Senza connessione le legge questo computer, con meno precisione.")
    : hasModel ? shown("Il modello c'è ma il motore che lo esegue manca: reinstalla Pellix.")
    : String(t("Con Internet le foto si leggono online. Per leggere anche senza connessione, scarica il lettore una volta ({0}).", sizeText(m.bytes || 0)));
  v.download.hidden = hasModel || job;
  v.download.classList.toggle("big", !hasModel);
  v.check.hidden = !ready || job;

  const check = m.check && typeof m.check === "object" ? m.check : null;
  const spp = check ? check.seconds_per_photo : undefined;
  v.speed.hidden = !(typeof spp === "number" && isFinite(spp));
  if (!v.speed.hidden) {
    const time = secondsText(spp) + " " + shown("s a foto");
    v.speed.textContent = String(check.slow
      ? t("Su questo computer{0} senza Internet la lettura è lenta: circa {1}. Usa la connessione quando puoi.", devicesText(check.devices), time)
      : t("Questo computer{0} legge anche senza Internet: circa {1}.", devicesText(check.devices), time));
  }

  for (const tile of v.tiles) tile.count.textContent = String(c[tile.status] || 0);

  v.read.textContent = unread === 1 ? shown("Leggi la foto nuova") : unread ? String(t("Leggi le {0} foto nuove", unread))
    : shown("Tutte le foto sono lette");
  v.read.disabled = !unread || job;
  v.read.classList.toggle("primary", hasModel);
  v.next.hidden = !(c.ALL > 0 && !unread && !job);
  v.read.hidden = !v.next.hidden || (!unread && job);
  v.all.disabled = c.ALL === 0 || job;

  const pending = Number(state.stats && state.stats.cloud_pending) || 0;
  v.cloud.textContent = pending ? String(t("Rileggi online {0} foto", pending)) : shown("Rileggi online");
  v.cloud.disabled = !pending;
  v.cloudInfo.textContent = pending ? "" : shown("Nessuna foto in attesa di verifica.");
  v.doubt.hidden = !(pending && state.online === true && !job);
  v.doubtText.textContent = (pending === 1 ? shown("1 foto letta su questo computer è rimasta in dubbio")
    : String(t("{0} foto lette su questo computer sono rimaste in dubbio", pending))) + ". " + shown("Online Pellix ne riconosce molte di più.");
  v.offline.hidden = state.online !== false;
}

// Starts a job and follows it; a refusal is shown and nothing else changes.
function startJob(button, path, body) {
  return busy(button, async () => {
    await post(path, body);
    followJob();
  });
}

function startReading(onlyNew, button) {
  return startJob(button, "/api/analyze", { event_id: state.eventId, only_new: !!onlyNew });
}

function rereadOnline(button) {
  return startJob(button, "/api/cloud", { event_id: state.eventId });
}

function downloadModel(button) {
  return startJob(button, "/api/model/download", {});
}

function checkComputer(button) {
  return startJob(button, "/api/model/check", {});
}

async function checkOnline() {
  let online = null;
  try {
    const answer = await api("/api/online");
    online = typeof answer.online === "boolean" ? answer.online : null;
  } catch (e) {
    online = null;
  }
  state.online = online;
  const card = $("#offline-card");
  if (card) card.hidden = online !== false;
  if (state.view === "numbers") renderNumbers();
  return online;
}

async function retryOnline(button) {
  const online = await busy(button, checkOnline);
  const guide = $("#hotspot-dialog");
  const guideOpen = !!(guide && guide.open);
  if (online === true) {
    if (guideOpen) guide.close();
    toast("Collegato a Internet: i numeri si leggeranno online.", "ok");
    return;
  }
  const message = t("Ancora nessuna connessione. Controlla che il computer sia sulla rete del telefono.");
  const status = guideOpen ? guide.querySelector(".guide-status") : null;
  if (status) status.textContent = String(message);
  else toast(message, "error");
}

window.addEventListener("online", () => { checkOnline(); });
window.addEventListener("offline", () => { checkOnline(); });
