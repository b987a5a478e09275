// Page language and translation of Italian texts.
const LANGS = ["it", "en", "de", "fr", "es", "nl"];
const DICTIONARIES = { en: EN, de: DE, fr: FR, es: ES, nl: NL };
const MOTORSPORT = ["moto", "auto", "kart", "rally", "motocross"];
const ATHLETES = {
  it: [[/\bdel pilota\b/g, "dell'atleta"], [/\bai piloti\b/g, "agli atleti"], [/\bdei piloti\b/g, "degli atleti"],
       [/\bI piloti\b/g, "Gli atleti"], [/\bi piloti\b/g, "gli atleti"], [/\bil pilota\b/g, "l'atleta"],
       [/\bpilot([ai])\b/g, "atlet$1"], [/\bPiloti\b/g, "Atleti"]],
  en: [[/\bA rider\b/g, "An athlete"], [/\ba rider\b/g, "an athlete"], [/\brider(?!_)/g, "athlete"],
       [/\bRider(?!_)/g, "Athlete"]],
  de: [[/\|Fahrer\|/g, "|Athlet|"], [/\bFahrer(?= #)/g, "Athlet"], [/Fahrer(?:n\b|s\b)?/g, "Athleten"]],
  fr: [[/\bdu pilote\b/g, "de l'athlète"], [/\ble pilote\b/g, "l'athlète"], [/\bpilote(s?)\b/g, "athlète$1"],
       [/\bPilote(s?)\b/g, "Athlète$1"]],
  es: [[/\bpiloto(s?)\b/g, "deportista$1"], [/\bPiloto(s?)\b/g, "Deportista$1"]],
  nl: [[/Coureur/g, "Sporter"], [/coureur/g, "sporter"]],
};

function chooseLang() {
  let stored = null;
  try { stored = window.localStorage.getItem("pellix.lang"); } catch (e) { stored = null; }
  if (LANGS.includes(stored)) return stored;
  const wanted = (navigator.languages && navigator.languages.length) ? navigator.languages : [navigator.language || ""];
  for (const code of wanted) {
    const two = String(code || "").slice(0, 2).toLowerCase();
    if (LANGS.includes(two)) return two;
  }
  return "en";
}
const lang = chooseLang();
const LOCALE = lang === "en" ? "en-GB" : lang;
const TRANSLATION = DICTIONARIES[lang] || null;
const PATTERN_RES = PATTERNS.map((p) => ({ re: new RegExp(p.it), to: p }));
let athletes = false;
let statics = null;

// A finished text: h, toast and fail show it as it is.
class Finished extends String {}

function translate(text) {
  if (!TRANSLATION || typeof text !== "string") return text;
  if (Object.prototype.hasOwnProperty.call(TRANSLATION, text)) return TRANSLATION[text];
  for (const p of PATTERN_RES) {
    const m = p.re.exec(text);
    if (m) return p.to[lang].replace(/\$(\d)/g, (all, n) => part(m[Number(n)]));
  }
  return text;
}

function part(captured) {
  if (captured === undefined || captured === null) return "";
  if (/^\d{1,3}(\.\d{3})+$/.test(captured)) return Number(captured.replace(/\./g, "")).toLocaleString(LOCALE);
  return translate(captured);
}

function tr(text) {
  let out = translate(text);
  if (athletes && typeof out === "string") {
    for (const [re, to] of ATHLETES[lang]) out = out.replace(re, to);
  }
  return out;
}

function t(text, ...args) {
  const out = String(tr(text))
    .replace(/\{(\d+)\|([^|{}]*)\|([^|{}]*)\}/g, (all, n, one, other) => (Number(args[n]) === 1 ? one : other))
    .replace(/\{(\d+)\}/g, (all, n) => (n < args.length ? String(args[n]) : all));
  return new Finished(out);
}

// Translation for text that may already be finished.
function shown(text) {
  return text instanceof Finished ? String(text) : String(tr(text));
}

function collectStatics() {
  const list = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT, {
    acceptNode: (n) => (n.parentElement && n.parentElement.closest("script,style")) || !n.nodeValue.trim()
      ? NodeFilter.FILTER_REJECT : NodeFilter.FILTER_ACCEPT,
  });
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    list.push({ get: () => n.nodeValue, set: (v) => { n.nodeValue = v; }, raw: n.nodeValue, written: null });
  }
  for (const name of ["placeholder", "title", "aria-label", "alt"]) {
    for (const el of document.body.querySelectorAll("[" + name + "]")) {
      list.push({ get: () => el.getAttribute(name), set: (v) => el.setAttribute(name, v),
        raw: el.getAttribute(name), written: null });
    }
  }
  return list;
}

function translatePage() {
  document.documentElement.lang = lang;
  if (!statics) statics = collectStatics();
  for (const s of statics) {
    if (s.written !== null && s.get() !== s.written) continue;
    const trimmed = s.raw.trim();
    if (!trimmed) continue;
    const value = s.raw.replace(trimmed, () => String(tr(trimmed)));
    s.set(value);
    s.written = value;
  }
}
