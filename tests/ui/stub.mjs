// A page with a stand-in document, for scripts that look up their static
// elements when they load; fetch answers from `answer(path, options)`.
import { loadPage } from "./load.mjs";

export const plain = (v) => JSON.parse(JSON.stringify(v));

const PANEL_FILES = ["translate.js", "frame.js", "export.js", "kiosk.js", "hotspot.js"];

export function panelPage({ languages = ["en"], answer = () => ({ status: 200, body: "{}" }), stored = {}, expose = "" } = {}) {
  const calls = [];
  const element = () => ({ addEventListener() {}, hidden: true, textContent: "", value: "" });
  const storage = {
    getItem: (key) => (Object.prototype.hasOwnProperty.call(stored, key) ? stored[key] : null),
    setItem: (key, value) => { stored[key] = String(value); },
  };
  const extra = {
    pellixLog: () => {},
    document: {
      querySelector: (s) => (s === 'meta[name="pellix-token"]' ? { content: "tok" } : element()),
      querySelectorAll: () => [],
      addEventListener() {},
    },
    fetch: async (path, options) => {
      calls.push({ path, options });
      const a = await answer(path, options);
      return { status: a.status, text: async () => a.body };
    },
    window: { localStorage: storage },
  };
  const p = loadPage({ languages, stored: stored["pellix.lang"] ?? null, files: PANEL_FILES, extra, expose: ", state" + expose });
  return { p, calls, stored };
}
