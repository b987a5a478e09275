import test from "node:test";
import assert from "node:assert/strict";
import { panelPage, plain } from "./stub.mjs";
import { dictionary } from "./load.mjs";

const EXPOSE = ", HS_GUIDE, HS_ICONS, ON, OFF, hs";
const LANGS = ["it", "en", "de", "fr", "es", "nl"];
const drawings = (p) => Object.entries(p.HS_GUIDE).flatMap(([type, steps]) =>
  steps.map((s, i) => [type + " " + (i + 1), s.draw()]));
// The text between tags, entities undone.
const texts = (markup) => [...markup.matchAll(/>([^<>]+)</g)].map((m) => m[1].trim()).filter(Boolean)
  .map((s) => s.replace(/&quot;/g, '"').replace(/&lt;/g, "<").replace(/&gt;/g, ">").replace(/&amp;/g, "&"));

test("guide steps per phone type", () => {
  const { p } = panelPage({ languages: ["it"], expose: EXPOSE });
  const computer = ["Sul computer, scegli la rete del telefono", "Scrivi la password del telefono", "Fatto? Controlliamo insieme"];
  const intro = "Il telefono può dare Internet al computer";
  const want = {
    iphone: [intro, "Apri le Impostazioni", "Tocca «Hotspot personale»", "Accendi l'interruttore", ...computer],
    samsung: [intro, "Apri le Impostazioni", "Tocca «Connessioni»", "Tocca «Router Wi-Fi e tethering»", "Accendi «Router Wi-Fi»", ...computer],
    android: [intro, "Apri le Impostazioni", "Tocca «Rete e Internet»", "Tocca «Hotspot e tethering»", "Accendi l'hotspot Wi-Fi", ...computer],
  };
  assert.deepEqual(plain(Object.fromEntries(Object.entries(p.HS_GUIDE).map(([k, steps]) => [k, steps.map((s) => s.title)]))), want);
  // the password note and the sample network follow the type
  const note = (type, i) => { const n = p.HS_GUIDE[type][i].note; return String(typeof n === "function" ? n() : n); };
  assert.match(note("iphone", 4), /iPhone di Elio/);
  assert.match(note("samsung", 5), /Galaxy di Elio/);
  assert.match(note("android", 5), /Telefono di Elio/);
  assert.match(note("iphone", 5), /Massimizza compatibilità/);
  assert.match(note("samsung", 6), /occhio/);
  assert.match(note("android", 6), /Password hotspot/);
  assert.equal(Object.keys(p.HS_ICONS).length, 22);
});

test("every text of the guide and of its drawings has a translation; the drawings' markup is balanced", () => {
  const keys = new Set(Object.keys(dictionary("en")));
  // sample values, clock times, status bars, switch words and glyphs stay as they are
  const constants = new Set(["9:41", "5G ▮", "▲ ▮", "10:41", "Casa_Neri", "mq47tz91", "••••••••", "›", "←", "Sì", "No"]);
  const escape = (k) => k.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  const filled = [...keys].filter((k) => /\{\d\}/.test(k))
    .map((k) => new RegExp("^" + escape(k).replace(/\\\{\d\\\}/g, ".+") + "$"));
  const known = (text) => constants.has(text) || keys.has(text) || filled.some((re) => re.test(text));
  const { p } = panelPage({ languages: ["it"], expose: EXPOSE });
  for (const steps of Object.values(p.HS_GUIDE)) {
    for (const s of steps) {
      for (const text of [s.title, s.text, typeof s.note === "string" ? s.note : null].filter(Boolean)) {
        assert.ok(keys.has(text), text);
      }
    }
  }
  for (const [where, markup] of drawings(p)) {
    for (const text of texts(markup)) {
      const bare = text.replace(/^‹ /, "");
      assert.ok(known(bare), `${where}: ${text}`);
    }
    const stack = [];
    for (const m of markup.matchAll(/<(\/?)([a-z0-9]+)[^>]*?(\/?)>/g)) {
      if (m[3]) continue;
      if (!m[1]) stack.push(m[2]);
      else assert.equal(stack.pop(), m[2], where);
    }
    assert.deepEqual(stack, [], where);
  }
  // in English no drawing keeps an Italian label
  const en = panelPage({ languages: ["en"], expose: EXPOSE }).p;
  for (const [where, markup] of drawings(en)) {
    for (const text of texts(markup)) {
      const bare = text.replace(/^‹ /, "");
      assert.ok(!keys.has(bare) || dictionary("en")[bare] === bare, `${where}: ${text}`);
    }
  }
});

test("the drawn switches say on and off in the page language", () => {
  const words = { it: ["Sì", "No"], en: ["On", "Off"], de: ["Ein", "Aus"], fr: ["Oui", "Non"], es: ["Sí", "No"], nl: ["Aan", "Uit"] };
  for (const code of LANGS) {
    const { p } = panelPage({ languages: [code], expose: EXPOSE });
    const [on, off] = words[code];
    assert.deepEqual([p.ON[code], p.OFF[code]], [on, off]);
    // the iPhone list: Wi-Fi off, Bluetooth on, the hotspot off
    const values = [...p.HS_GUIDE.iphone[2].draw().matchAll(/class="hs-value">([^<]*)</g)].map((m) => m[1]);
    assert.deepEqual(values, [off, on, off], code);
  }
});

test("the phone type comes from storage when it is one of the three", () => {
  for (const [stored, want] of [[undefined, "iphone"], ["samsung", "samsung"], ["android", "android"], ["nokia", "iphone"], ["", "iphone"]]) {
    const { p } = panelPage({ stored: stored === undefined ? {} : { "pellix.phone": stored }, expose: EXPOSE });
    assert.equal(p.hs.phone, want, String(stored));
    assert.equal(p.hs.step, 0);
  }
});
