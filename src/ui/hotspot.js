// Hotspot guide: sharing the phone's Internet with the computer, step by
// step, each step with a drawn copy of the screen. The drawings and the step
// texts are the page's own constants and dictionary entries; they are the only
// markup the page writes. No server or user text enters them.

// Line icons on a 24 by 24 grid, stroked in the current colour.
const HS_ICONS = {
  gear: '<circle cx="12" cy="12" r="3"/><circle cx="12" cy="12" r="7"/><path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9L7 7M17 17l2.1 2.1M4.9 19.1L7 17M17 7l2.1-2.1"/>',
  plane: '<path d="M10.5 3.5a1.5 1.5 0 0 1 3 0V9l8 4.5V16l-8-2.5V19l2.5 2v1.5L12 21.5l-4 1V21l2.5-2v-5.5L2.5 16v-2.5l8-4.5z"/>',
  wifi: '<path d="M2 8.5a15 15 0 0 1 20 0M5 12a10 10 0 0 1 14 0M8.5 15.5a5 5 0 0 1 7 0"/><circle cx="12" cy="19" r="1"/>',
  bt: '<path d="M7 7l10 10-5 5V2l5 5L7 17"/>',
  cell: '<path d="M4 20v-3M9 20v-7M14 20V9M19 20V4"/>',
  link: '<path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1"/><path d="M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1"/>',
  devices: '<rect x="2" y="5" width="13" height="10" rx="1.5"/><path d="M5 19h7"/><rect x="17" y="8" width="5" height="11" rx="1"/>',
  apps: '<rect x="3" y="3" width="7" height="7" rx="1.5"/><rect x="14" y="3" width="7" height="7" rx="1.5"/><rect x="3" y="14" width="7" height="7" rx="1.5"/><rect x="14" y="14" width="7" height="7" rx="1.5"/>',
  battery: '<rect x="2" y="7" width="17" height="10" rx="2"/><path d="M22 11v2M6 10v4M10 10v4"/>',
  phone: '<path d="M5 3h3l2 5-2.5 1.5a11 11 0 0 0 7 7L16 14l5 2v3a2 2 0 0 1-2 2A17 17 0 0 1 3 5a2 2 0 0 1 2-2z"/>',
  chat: '<path d="M21 12a8 8 0 0 1-11.5 7.2L4 21l1.8-5A8 8 0 1 1 21 12z"/>',
  camera: '<path d="M3 8a2 2 0 0 1 2-2h2.5L9 4h6l1.5 2H19a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z"/><circle cx="12" cy="13" r="3.5"/>',
  photo: '<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="9.5" r="1.5"/><path d="M21 16l-5-5-9 9"/>',
  clock: '<circle cx="12" cy="12" r="9"/><path d="M12 7v5l3 2"/>',
  mail: '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M3 7l9 6 9-6"/>',
  map: '<path d="M9 4L3 6v14l6-2 6 2 6-2V4l-6 2-6-2zM9 4v14M15 6v14"/>',
  music: '<path d="M9 18V5l11-2v13"/><circle cx="6" cy="18" r="3"/><circle cx="17" cy="16" r="3"/>',
  lock: '<rect x="5" y="11" width="14" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>',
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5M12 8h.01"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5"/>',
  laptop: '<rect x="4" y="5" width="16" height="11" rx="1.5"/><path d="M2 19h20"/>',
  mobile: '<rect x="7" y="2" width="10" height="20" rx="2"/><path d="M11 18h2"/>',
};

// Switch words of the drawn phones, by page language.
const ON = { it: "Sì", en: "On", de: "Ein", fr: "Oui", es: "Sí", nl: "Aan" };
const OFF = { it: "No", en: "Off", de: "Aus", fr: "Non", es: "No", nl: "Uit" };

const HS_TYPES = ["iphone", "samsung", "android"];
const HS_NETWORK = { iphone: "iPhone di Elio", samsung: "Galaxy di Elio", android: "Telefono di Elio" };
const HS_PASSWORD = "mq47tz91";

function hsEsc(text) {
  return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}
// A translated label of a drawing, as markup.
function hsText(text) {
  return hsEsc(tr(text));
}
function hsIcon(name, cls) {
  return '<svg class="hs-ico' + (cls ? " " + cls : "") + '" viewBox="0 0 24 24" fill="none" stroke="currentColor"' +
    ' stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' + HS_ICONS[name] + "</svg>";
}
const HS_TAP = '<span class="hs-tap" aria-hidden="true"></span>';

function hsKind(type) {
  return type === "iphone" ? "ios" : "android";
}

// A phone frame around a screen.
function hsPhone(type, screen) {
  const kind = hsKind(type);
  const status = kind === "ios"
    ? '<span class="hs-time">9:41</span><span class="hs-island"></span><span class="hs-signal">5G ▮</span>'
    : '<span class="hs-time">9:41</span><span class="hs-signal">▲ ▮</span>';
  return '<div class="hs-phone hs-' + kind + '"><div class="hs-screen"><div class="hs-bar">' + status + "</div>" +
    screen + "</div></div>";
}

const HS_APPS = [
  ["Telefono", "phone", "#2fb344"], ["Messaggi", "chat", "#37b24d"], ["Fotocamera", "camera", "#495057"],
  ["Foto", "photo", "#f08c00"], ["Mail", "mail", "#1c7ed6"], ["Mappe", "map", "#12b886"],
  ["Musica", "music", "#f03e3e"], ["Orologio", "clock", "#212529"], ["Impostazioni", "gear", null],
];

// The home screen with its apps; the settings app lit.
function hsHome(type) {
  const kind = hsKind(type);
  const apps = HS_APPS.map(([label, icon, colour]) => {
    const lit = icon === "gear";
    const bg = colour || (kind === "ios" ? "#8e8e93" : "#475569");
    return '<div class="hs-app' + (lit ? " hs-lit" : "") + '"><span class="hs-app-icon" style="background:' + bg + '">' +
      hsIcon(icon) + (lit ? HS_TAP : "") + '</span><span class="hs-app-name">' + hsText(label) + "</span></div>";
  }).join("");
  return '<div class="hs-home hs-home-' + kind + '"><div class="hs-apps">' + apps + "</div></div>";
}

function hsSwitch(on) {
  return '<span class="hs-sw' + (on ? " on" : "") + '"><i></i></span>';
}

// A settings list: { back, title, groups: [[row]] }; a row has an optional
// icon and colour, a label, an optional small line and value, and a switch
// (sw true or false) or else a chevron; the lit row carries the tap mark.
function hsList(type, page) {
  const kind = hsKind(type);
  const back = page.back
    ? '<div class="hs-back">' + (kind === "ios" ? "‹ " + hsText(page.back) : "←") + "</div>"
    : "";
  const rows = (group) => group.map((r) => {
    const icon = r.icon ? '<span class="hs-row-icon" style="background:' + r.colour + '">' + hsIcon(r.icon) + "</span>" : "";
    const small = r.small ? '<small>' + hsText(r.small) + "</small>" : "";
    const value = r.value ? '<span class="hs-value' + (r.mono ? " mono" : "") + '">' + hsEsc(r.value) + "</span>" : "";
    const end = r.sw === undefined ? '<span class="hs-chev">›</span>' : hsSwitch(r.sw);
    return '<div class="hs-row' + (r.lit ? " hs-lit" : "") + '">' + icon + '<span class="hs-label">' + hsText(r.label) +
      small + "</span>" + value + end + (r.lit ? HS_TAP : "") + "</div>";
  }).join("");
  return '<div class="hs-list hs-list-' + kind + '">' + back + '<div class="hs-title">' + hsText(page.title) + "</div>" +
    page.groups.map((g) => '<div class="hs-group">' + rows(g) + "</div>").join("") + "</div>";
}

// The computer's screen: the task bar with the Wi-Fi menu open, the
// password box, or the symbol of the check still to come.
function hsComputer(type, stage) {
  let inner;
  if (stage === "menu") {
    const nets = [[tr(HS_NETWORK[type]), true], ["Casa_Neri", false], [tr("Bar_Circuito"), false]].map(([name, lit]) =>
      '<div class="hs-net' + (lit ? " hs-lit" : "") + '">' + hsIcon("wifi") + '<span>' + hsEsc(name) + "</span>" +
      (lit ? "" : hsIcon("lock", "hs-small")) + "</div>" +
      (lit ? '<div class="hs-connect"><span>' + hsText("Connetti") + "</span></div>" : "")).join("");
    inner = '<div class="hs-menu"><div class="hs-menu-title">' + hsText("Reti Wi-Fi") + "</div>" + nets + "</div>" +
      '<div class="hs-taskbar"><span class="hs-start"><i></i><i></i><i></i><i></i></span><span class="hs-spacer"></span>' +
      '<span class="hs-tray hs-lit">' + hsIcon("wifi") + HS_TAP + '</span><span class="hs-clock">10:41</span></div>';
  } else if (stage === "password") {
    inner = '<div class="hs-pwbox"><div class="hs-pw-title">' + hsIcon("lock", "hs-small") + "<span>" +
      hsEsc(t("Password per «{0}»", tr(HS_NETWORK[type]))) + "</span></div>" +
      '<div class="hs-pw-field">••••••••</div><div class="hs-pw-actions"><span class="hs-btn">' + hsText("Avanti") +
      "</span></div></div>";
  } else {
    inner = '<div class="hs-done"><span class="hs-done-ring">' + hsIcon("wifi") + "</span></div>";
  }
  return '<div class="hs-pc"><div class="hs-desk">' + inner + "</div></div>";
}

// The intro: a phone, three arcs, a laptop.
function hsIntro() {
  return '<div class="hs-intro"><div class="hs-device">' + hsIcon("mobile") + "<span>" + hsText("Telefono") + "</span></div>" +
    '<svg class="hs-arcs" viewBox="0 0 48 48" fill="none" stroke="currentColor" stroke-width="3" stroke-linecap="round"' +
    ' aria-hidden="true"><path d="M14 14a14 14 0 0 1 0 20M22 8a22 22 0 0 1 0 32M30 2a30 30 0 0 1 0 44"/></svg>' +
    '<div class="hs-device">' + hsIcon("laptop") + "<span>" + hsText("Computer") + "</span></div></div>";
}

const HS_ICOLOURS = { orange: "#ff9500", blue: "#0a84ff", green: "#34c759", teal: "#0ca678", purple: "#7048e8", grey: "#868e96" };

function hsIntroStep() {
  return {
    draw: () => hsIntro(),
    title: "Il telefono può dare Internet al computer",
    text: "Si chiama <b>hotspot</b>: il telefono crea una piccola rete Wi-Fi e il computer ci si collega, come a quella di casa. Usa i giga del tuo telefono: circa 180 MB ogni 1.000 foto.",
    note: "Online Pellix riconosce circa il doppio dei numeri rispetto alla lettura sul computer.",
  };
}

function hsAndroidSettingsStep(type) {
  return {
    draw: () => hsPhone(type, hsHome(type)),
    title: "Apri le Impostazioni",
    text: "Cerca l'icona con l'ingranaggio, che si chiama <b>Impostazioni</b>, e toccala.",
    note: "Non la trovi? Dalla schermata principale scorri il dito verso l'alto: vedi tutte le app.",
  };
}

const HS_PASSWORD_NOTE = {
  iphone: "Il computer non trova la rete? Sul telefono, nella stessa pagina, attiva <b>Massimizza compatibilità</b>.",
  samsung: "Non vedi la password? Nella pagina del Router Wi-Fi tocca la scritta <b>Password</b>, oppure il simbolo dell'occhio.",
  android: "Non vedi la password? Tocca <b>Password hotspot</b> per mostrarla.",
};

function hsComputerSteps(type) {
  return [
    {
      draw: () => hsComputer(type, "menu"),
      title: "Sul computer, scegli la rete del telefono",
      text: "In basso a destra sullo schermo, vicino all'orologio, clicca il simbolo del <b>Wi-Fi</b>. Nell'elenco clicca la rete con il nome del tuo telefono, poi <b>Connetti</b>.",
      note: () => hsEsc(t("Il nome è quello del telefono, per esempio «{0}».", tr(HS_NETWORK[type]))),
    },
    {
      draw: () => hsComputer(type, "password"),
      title: "Scrivi la password del telefono",
      text: "Il computer chiede una password: scrivi quella che vedi sul telefono, nella pagina dell'hotspot, e conferma. Le lettere maiuscole e minuscole contano.",
      note: HS_PASSWORD_NOTE[type],
    },
    {
      draw: () => hsComputer(type, "check"),
      title: "Fatto? Controlliamo insieme",
      text: "Premi <b>Controlla la connessione</b>. Se è tutto a posto, Pellix leggerà i numeri online.",
      note: "Tieni il telefono in carica: l'hotspot consuma batteria. Quando hai finito, spegnilo dallo stesso interruttore.",
    },
  ];
}

const HS_GUIDE = {
  iphone: [
    hsIntroStep(),
    {
      draw: () => hsPhone("iphone", hsHome("iphone")),
      title: "Apri le Impostazioni",
      text: "Sulla schermata del telefono cerca l'icona grigia con l'ingranaggio, che si chiama <b>Impostazioni</b>, e toccala.",
    },
    {
      draw: () => hsPhone("iphone", hsList("iphone", { title: "Impostazioni", groups: [[
        { icon: "plane", colour: HS_ICOLOURS.orange, label: "Uso in aereo", sw: false },
        { icon: "wifi", colour: HS_ICOLOURS.blue, label: "Wi-Fi", value: OFF[lang] },
        { icon: "bt", colour: HS_ICOLOURS.blue, label: "Bluetooth", value: ON[lang] },
        { icon: "cell", colour: HS_ICOLOURS.green, label: "Cellulare" },
        { icon: "link", colour: HS_ICOLOURS.green, label: "Hotspot personale", value: OFF[lang], lit: true },
      ], [
        { icon: "battery", colour: HS_ICOLOURS.green, label: "Batteria" },
      ]] })),
      title: "Tocca «Hotspot personale»",
      text: "È nel primo gruppo dell'elenco, sotto Wi-Fi, Bluetooth e Cellulare.",
      note: "Non lo vedi? Tocca <b>Cellulare</b>, poi <b>Hotspot personale</b>.",
    },
    {
      draw: () => hsPhone("iphone", hsList("iphone", { back: "Impostazioni", title: "Hotspot personale", groups: [[
        { label: "Consenti accesso ad altri", sw: true, lit: true },
        { label: "Password Wi-Fi", value: HS_PASSWORD, mono: true },
      ], [
        { label: "Massimizza compatibilità", sw: false },
      ]] })),
      title: "Accendi l'interruttore",
      text: "Tocca l'interruttore accanto a <b>Consenti accesso ad altri</b>: diventa verde. Sotto c'è la <b>Password Wi-Fi</b>: ti servirà tra poco.",
      note: "Lascia il telefono su questa pagina, sbloccato, finché il computer non si collega.",
    },
    ...hsComputerSteps("iphone"),
  ],
  samsung: [
    hsIntroStep(),
    hsAndroidSettingsStep("samsung"),
    {
      draw: () => hsPhone("samsung", hsList("samsung", { title: "Impostazioni", groups: [[
        { icon: "wifi", colour: HS_ICOLOURS.blue, label: "Connessioni", small: "Wi-Fi · Bluetooth · Uso dati", lit: true },
        { icon: "devices", colour: HS_ICOLOURS.teal, label: "Dispositivi connessi", small: "Quick Share · Android Auto" },
        { icon: "check", colour: HS_ICOLOURS.purple, label: "Modalità e routine" },
      ], [
        { icon: "battery", colour: HS_ICOLOURS.green, label: "Batteria" },
      ]] })),
      title: "Tocca «Connessioni»",
      text: "È la prima voce in alto nell'elenco.",
    },
    {
      draw: () => hsPhone("samsung", hsList("samsung", { back: "Impostazioni", title: "Connessioni", groups: [[
        { label: "Wi-Fi", sw: true },
        { label: "Bluetooth" },
        { label: "Uso dati" },
        { label: "Router Wi-Fi e tethering", lit: true },
        { label: "Altre impostazioni di rete" },
      ]] })),
      title: "Tocca «Router Wi-Fi e tethering»",
      text: "Se non la vedi subito, scorri un po' verso il basso.",
    },
    {
      draw: () => hsPhone("samsung", hsList("samsung", { back: "Connessioni", title: "Router Wi-Fi e tethering", groups: [[
        { label: "Router Wi-Fi", small: "Nome e password", sw: true, lit: true },
      ], [
        { label: "Nome rete", value: tr(HS_NETWORK.samsung) },
        { label: "Password", value: HS_PASSWORD, mono: true },
      ]] })),
      title: "Accendi «Router Wi-Fi»",
      text: "Tocca l'interruttore accanto a <b>Router Wi-Fi</b>: diventa blu. Tocca la scritta <b>Router Wi-Fi</b> per vedere il <b>nome della rete</b> e la <b>password</b>.",
    },
    ...hsComputerSteps("samsung"),
  ],
  android: [
    hsIntroStep(),
    hsAndroidSettingsStep("android"),
    {
      draw: () => hsPhone("android", hsList("android", { title: "Impostazioni", groups: [[
        { icon: "wifi", colour: HS_ICOLOURS.blue, label: "Rete e Internet", small: "Wi-Fi, dati mobili, hotspot", lit: true },
        { icon: "devices", colour: HS_ICOLOURS.teal, label: "Dispositivi connessi", small: "Bluetooth" },
        { icon: "apps", colour: HS_ICOLOURS.purple, label: "App" },
      ], [
        { icon: "battery", colour: HS_ICOLOURS.green, label: "Batteria" },
      ]] })),
      title: "Tocca «Rete e Internet»",
      text: "È tra le prime voci dell'elenco.",
      note: "I nomi cambiano un po' da un telefono all'altro: cerca le parole <b>hotspot</b> o <b>tethering</b>.",
    },
    {
      draw: () => hsPhone("android", hsList("android", { back: "Impostazioni", title: "Rete e Internet", groups: [[
        { label: "Internet", small: "Connesso a 5G" },
        { label: "SIM" },
        { label: "Hotspot e tethering", small: "Non attivo", lit: true },
        { label: "Modalità aereo", sw: false },
      ]] })),
      title: "Tocca «Hotspot e tethering»",
      text: "È nell'elenco, sotto Internet e SIM.",
    },
    {
      draw: () => hsPhone("android", hsList("android", { back: "Hotspot e tethering", title: "Hotspot Wi-Fi", groups: [[
        { label: "Usa hotspot Wi-Fi", sw: true, lit: true },
      ], [
        { label: "Nome hotspot", value: tr(HS_NETWORK.android) },
        { label: "Password hotspot", value: HS_PASSWORD, mono: true },
      ]] })),
      title: "Accendi l'hotspot Wi-Fi",
      text: "Tocca <b>Hotspot Wi-Fi</b> e accendi l'interruttore <b>Usa hotspot Wi-Fi</b>. Nella stessa pagina trovi il <b>nome</b> e la <b>password</b>.",
    },
    ...hsComputerSteps("android"),
  ],
};

function hsStoredPhone() {
  const stored = store.get("phone");
  return HS_TYPES.includes(stored) ? stored : "iphone";
}
const hs = { phone: hsStoredPhone(), step: 0 };

// The dialog's frame, built once; the drawing, the text and the note are
// filled by renderHotspot.
function hotspotDialog() {
  const dialog = $("#hotspot-dialog");
  if (dialog.firstChild) return dialog;
  const badge = h("span", { class: "hs-badge" });
  badge.innerHTML = hsIcon("wifi");
  const noteIcon = h("span", { class: "hs-note-icon" });
  noteIcon.innerHTML = hsIcon("info");
  const next = h("button", { id: "hs-next", class: "primary", type: "button", text: "Avanti", onclick: () => {
    if (hs.step >= HS_GUIDE[hs.phone].length - 1) {
      retryOnline(next);
      return;
    }
    hs.step += 1;
    renderHotspot();
  } });
  dialog.append(
    h("div", { class: "hs-head" }, badge,
      h("div", { class: "hs-heading" }, h("h2", { text: "Usa Internet del telefono" }),
        h("p", { class: "muted", text: "Ti guidiamo passo per passo. Ci vogliono un paio di minuti." })),
      h("button", { class: "ghost hs-close", type: "button", "aria-label": "Chiudi", onclick: () => dialog.close() }, new Finished("×"))),
    h("div", { class: "hs-phones", role: "group", "aria-label": "Che telefono hai?" },
      [["iphone", "iPhone"], ["samsung", "Samsung"], ["android", "Altro Android"]].map(([type, label]) =>
        h("button", { type: "button", dataset: { phone: type }, "aria-pressed": "false", onclick: () => {
          hs.phone = type;
          store.set("phone", type);
          renderHotspot();
        } }, type === "android" ? label : new Finished(label)))),
    h("div", { class: "hs-body" },
      h("div", { id: "hs-draw", class: "hs-draw", "aria-hidden": "true" }),
      h("div", { class: "hs-copy" },
        h("p", { id: "hs-count", class: "hs-count" }),
        h("h3", { id: "hs-title" }),
        h("p", { id: "hs-text" }),
        h("p", { id: "hs-note", class: "hs-note" }, noteIcon, h("span", { id: "hs-note-text" })),
        h("p", { id: "hs-status", class: "guide-status", role: "alert" }))),
    h("div", { class: "hs-foot" },
      h("div", { id: "hs-dots", class: "hs-dots", "aria-hidden": "true" }),
      h("span", { class: "spacer" }),
      h("button", { id: "hs-back", type: "button", text: "Indietro", onclick: () => {
        if (hs.step > 0) hs.step -= 1;
        renderHotspot();
      } }),
      next));
  return dialog;
}

function renderHotspot() {
  hotspotDialog();
  const steps = HS_GUIDE[hs.phone] || HS_GUIDE.iphone;
  hs.step = Math.max(0, Math.min(hs.step, steps.length - 1));
  const step = steps[hs.step];
  const last = hs.step === steps.length - 1;
  for (const b of $$("#hotspot-dialog [data-phone]")) b.setAttribute("aria-pressed", String(b.dataset.phone === hs.phone));
  $("#hs-draw").innerHTML = step.draw();
  $("#hs-count").textContent = t("Passo {0} di {1}", hs.step + 1, steps.length);
  $("#hs-title").textContent = shown(step.title);
  $("#hs-text").innerHTML = tr(step.text);
  $("#hs-note").hidden = !step.note;
  $("#hs-note-text").innerHTML = !step.note ? "" : typeof step.note === "function" ? step.note() : tr(step.note);
  $("#hs-dots").replaceChildren(...steps.map((s, i) => h("span", { class: i === hs.step ? "on" : "" })));
  $("#hs-back").disabled = hs.step === 0;
  $("#hs-next").textContent = shown(last ? "Controlla la connessione" : "Avanti");
  // The connectivity retry writes its failure here; empty, the line is hidden.
  $("#hs-status").textContent = "";
}

function openHotspotGuide() {
  const dialog = hotspotDialog();
  hs.step = 0;
  renderHotspot();
  if (!dialog.open) dialog.showModal();
}
