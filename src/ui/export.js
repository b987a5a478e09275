// Export, settings, support and updates.
const EXPORT_KINDS = [
  ["both", "Originali: RAW e JPEG, come scattate"],
  ["jpeg", "Solo JPEG"],
  ["raw", "Solo RAW"],
  ["looks", "Migliorate (un JPEG con l'effetto)"],
];
const DEFAULT_PREFIX = "Rider_";

// The numbers typed for an export: split at commas and white space, one
// leading "#" dropped, empty ones left out.
function exportNumbers(text) {
  return String(text || "").split(/[\s,]+/)
    .map((n) => n.trim().replace(/^#/, "").trim())
    .filter((n) => n !== "");
}

function folderPrefix() {
  const prefix = state.settings && state.settings.folder_prefix;
  return typeof prefix === "string" && prefix !== "" ? prefix : DEFAULT_PREFIX;
}

// The export view is built once so that typed values survive redraws.
function exportForm() {
  const section = $('[data-view=export]');
  if (section.firstChild) return section;
  const destination = h("input", { id: "export-dest", type: "text", required: true, autocomplete: "off",
    placeholder: "Percorso della cartella", class: "mono" });
  const pick = h("button", { id: "export-pick", type: "button", text: "Scegli", onclick: () => {
    if (!sendToApp("pick-export-folder")) destination.focus();
  } });
  const numbers = h("input", { id: "export-numbers", type: "text", autocomplete: "off",
    placeholder: "Tutti - oppure es. 46, 93" });
  const kinds = h("div", { class: "export-kinds", role: "radiogroup" },
    EXPORT_KINDS.map(([value, label], i) => h("label", { class: "choice" },
      h("input", { type: "radio", name: "export-kind", value, checked: i === 0 }), h("span", { text: label }))));
  const go = h("button", { id: "export-go", class: "primary big", type: "submit", text: "Esporta" });
  const form = h("form", { id: "export-form", class: "card export-card", novalidate: true, onsubmit: (e) => {
    e.preventDefault();
    const kind = form.querySelector('input[name="export-kind"]:checked');
    busy(go, async () => {
      await post("/api/export", { event_id: state.eventId, destination: destination.value.trim(),
        numbers: exportNumbers(numbers.value), kind: kind ? kind.value : "both" });
      followJob();
    });
  } },
  h("label", { class: "field", for: "export-dest" }, h("span", { text: "Cartella di destinazione" })),
  h("div", { class: "path-row" }, destination, pick),
  h("label", { class: "field", for: "export-numbers" }, h("span", { text: "Numeri da esportare" })),
  numbers,
  kinds,
  h("div", { class: "actions" }, go));
  const xmp = h("button", { id: "xmp-go", type: "button", text: "Scrivi le parole chiave", onclick: () => {
    busy(xmp, async () => {
      await post("/api/xmp", { event_id: state.eventId });
      followJob();
    });
  } });
  section.append(
    h("div", { class: "page-head" }, h("h1", { text: "Esporta" }), h("p", { id: "export-help", class: "muted" })),
    form,
    h("div", { class: "card export-card" },
      h("h2", { text: "Parole chiave per Lightroom e Photo Mechanic" }),
      h("p", { class: "muted", text: "Scrive il numero confermato di ogni foto in un file .xmp accanto all'originale (stesso nome, un solo file per RAW e JPEG). Gli originali non vengono toccati; un .xmp creato da un altro programma non viene sovrascritto." }),
      xmp));
  return section;
}

function renderExport() {
  exportForm();
  $("#export-help").textContent = t("Copia le foto in una cartella per numero ({0}46, {0}93…). Le foto nascoste restano fuori. Gli originali non vengono spostati.", folderPrefix());
}

window.pellixSetExportFolder = function (path) {
  exportForm();
  $("#export-dest").value = String(path);
};

const SETTINGS_SECTIONS = [
  ["Profilo del fotografo", [
    { key: "photographer_name", label: "Nome e cognome", max: 120 },
    { key: "studio_name", label: "Nome dello studio", max: 120 },
    { key: "email", label: "Email", type: "email", max: 200 },
    { key: "phone", label: "Telefono", type: "tel", max: 60 },
    { key: "website", label: "Sito o Instagram", max: 200 },
  ]],
  ["Galleria pilota", [
    { key: "rider_message", label: "Messaggio per i piloti", area: true, max: 300,
      placeholder: "Es. Le foto in alta risoluzione costano 15 €. Chiedi al banco." },
    { key: "watermark", label: "Mostra il nome dello studio sopra le foto nella galleria pilota", check: "1" },
  ]],
  ["Esportazione", [
    { key: "folder_prefix", label: "Prefisso delle cartelle", max: 40, placeholder: DEFAULT_PREFIX },
  ]],
  ["Foto", [
    { key: "default_preset", label: "Migliora automaticamente le nuove foto importate (luce, contrasto, colori)", check: "auto" },
  ]],
];
const SETTINGS_FIELDS = SETTINGS_SECTIONS.flatMap(([, fields]) => fields);
const LANGUAGE_NAMES = [["it", "Italiano"], ["en", "English"], ["de", "Deutsch"], ["fr", "Français"],
  ["es", "Español"], ["nl", "Nederlands"]];

// The settings object last written into the form, and whether the page was
// opened anew since: the form is refilled then, not on every redraw (a job
// poll redraws the page while the photographer types).
let settingsFilledFrom = null;
let settingsOpened = true;
document.addEventListener("click", (e) => {
  if (e.target instanceof Element && e.target.closest('[data-go="settings"]')) settingsOpened = true;
}, true);

function settingsField(f) {
  const id = "set-" + f.key;
  if (f.check) {
    return h("label", { class: "check" }, h("input", { id, type: "checkbox", name: f.key }), h("span", { text: f.label }));
  }
  const input = f.area
    ? h("textarea", { id, name: f.key, rows: 3, maxlength: f.max, placeholder: f.placeholder })
    : h("input", { id, name: f.key, type: f.type || "text", maxlength: f.max, placeholder: f.placeholder,
      autocomplete: "off" });
  return h("label", { class: "field", for: id }, h("span", { text: f.label }), input);
}

function settingsPage() {
  const section = $('[data-view=settings]');
  if (section.firstChild) return section;
  const save = h("button", { id: "settings-save", class: "primary", type: "submit", text: "Salva" });
  const form = h("form", { id: "settings-form", class: "card settings-card", novalidate: true, onsubmit: (e) => {
    e.preventDefault();
    busy(save, async () => {
      await post("/api/settings", { settings: settingsFromForm() });
      await loadSettings();
      toast("Impostazioni salvate.", "ok");
      render();
    });
  } },
  SETTINGS_SECTIONS.map(([title, fields]) => h("fieldset", {}, h("legend", { text: title }), fields.map(settingsField))),
  h("div", { class: "actions" }, save));
  const menu = h("select", { id: "settings-lang", onchange: () => {
    store.set("lang", menu.value);
    location.reload();
  } }, LANGUAGE_NAMES.map(([code, name]) => h("option", { value: code, selected: code === lang }, new Finished(name))));
  section.append(
    h("div", { class: "page-head" }, h("h1", { text: "Impostazioni" }),
      h("p", { class: "muted", text: "Il tuo profilo compare nella galleria pilota, così chi trova le foto sa a chi rivolgersi." })),
    form,
    h("div", { class: "card settings-card" }, h("h2", { text: "Lingua" }),
      h("label", { class: "field", for: "settings-lang" }, h("span", { text: "Lingua dell'app" }), menu)),
    h("div", { class: "card settings-card" }, h("h2", { text: "Dati" }),
      h("dl", { class: "facts" },
        h("dt", { text: "Libreria" }), h("dd", { id: "fact-library", class: "mono" }),
        h("dt", { text: "Versione" }), h("dd", { id: "fact-version" }),
        h("dt", { text: "Originali" }), h("dd", { text: "Restano nelle loro cartelle: Pellix non li sposta e non li modifica." }))));
  return section;
}

function settingsFromForm() {
  const out = {};
  for (const f of SETTINGS_FIELDS) {
    const el = $("#set-" + f.key);
    out[f.key] = f.check ? (el.checked ? f.check : "") : el.value;
  }
  if (out.folder_prefix.trim() === "") out.folder_prefix = DEFAULT_PREFIX;
  return out;
}

function renderSettings() {
  settingsPage();
  const settings = state.settings || {};
  if (settingsOpened || settingsFilledFrom !== state.settings) {
    for (const f of SETTINGS_FIELDS) {
      const el = $("#set-" + f.key);
      const value = typeof settings[f.key] === "string" ? settings[f.key] : "";
      if (!f.check) el.value = value;
      else if (f.key === "default_preset") el.checked = value !== "";
      else el.checked = value === "1";
    }
    settingsFilledFrom = state.settings;
    settingsOpened = false;
  }
  $("#fact-library").textContent = state.libraryPath === undefined ? "" : String(state.libraryPath);
  $("#fact-version").textContent = state.version === undefined ? "" : String(state.version);
}

// Support dialog, built once into its static dialog.
function supportDialog() {
  const dialog = $("#support-dialog");
  if (dialog.firstChild) return dialog;
  const send = h("button", { id: "support-send", class: "primary", type: "submit", text: "Invia" });
  const form = h("form", { id: "support-form", onsubmit: async (e) => {
    e.preventDefault();
    send.disabled = true;
    try {
      await post("/api/support", { message: $("#support-message").value, email: $("#support-email").value.trim(),
        include_log: $("#support-log").checked, lang });
      $("#support-message").value = "";
      dialog.close();
      toast("Messaggio inviato. Ti rispondiamo per email.", "ok");
    } catch (err) {
      $("#support-error").textContent = err && err.message !== undefined ? err.message : String(err);
    } finally {
      send.disabled = false;
    }
  } },
  h("h2", { text: "Segnala un problema" }),
  h("p", { class: "muted", text: "Scrivi cosa stavi facendo e cosa è successo. Ti rispondiamo per email." }),
  h("label", { class: "field", for: "support-message" }, h("span", { text: "Cosa è successo?" }),
    h("textarea", { id: "support-message", required: true, maxlength: 5000, rows: 6 })),
  h("label", { class: "field", for: "support-email" }, h("span", { text: "La tua email" }),
    h("input", { id: "support-email", type: "email", maxlength: 200, autocomplete: "email" })),
  h("label", { class: "check" }, h("input", { id: "support-log", type: "checkbox", checked: true }),
    h("span", { text: "Allega il registro tecnico dell'app (nessuna foto)" })),
  h("p", { id: "support-error", class: "error-line", role: "alert" }),
  h("div", { class: "actions" },
    h("button", { type: "button", class: "ghost", text: "Annulla", onclick: () => dialog.close() }), send));
  dialog.append(form);
  return dialog;
}

async function openSupport() {
  const dialog = supportDialog();
  $("#support-error").textContent = "";
  if (!dialog.open) dialog.showModal();
  const email = $("#support-email");
  if (email.value !== "") return;
  let profile = {};
  try {
    profile = await api("/api/studio");
  } catch (e) {
    profile = {};
  }
  // An address typed while the profile was on its way stays.
  if (email.value === "" && profile && typeof profile.email === "string") email.value = profile.email;
}
$("#support-open").addEventListener("click", openSupport);

// Update banner. Once the rider screen was on in this start, it stays away.
let riderShown = false;
let updateUrl = "";

async function checkUpdate() {
  let info;
  try {
    info = await api("/api/update");
  } catch (e) {
    return;
  }
  if (!info || !info.available || state.rider || riderShown) return;
  updateUrl = typeof info.url === "string" ? info.url : "";
  $("#update-banner-text").textContent = t("È disponibile Pellix {0} (hai la {1}). Scaricala e installala sopra questa: eventi e foto restano dove sono.", info.latest, info.current);
  $("#update-banner").hidden = false;
}
$("#update-download").addEventListener("click", () => {
  if (!sendToApp("open-download") && updateUrl) window.open(updateUrl, "_blank", "noopener");
});
$("#update-later").addEventListener("click", () => {
  $("#update-banner").hidden = true;
});
