import test from "node:test";
import assert from "node:assert/strict";
import { panelPage, plain } from "./stub.mjs";

test("rider header and contact line over studio and photographer combinations", () => {
  const { p } = panelPage({ expose: ", riderHeader" });
  const rows = [
    // studio and photographer: the photographer joins the contacts
    [{ studio_name: "Foto Rossi", photographer_name: "Elio Rossi", phone: "333 1", email: "e@r.it", website: "rossi.it" },
      { title: "Foto Rossi", contacts: "Elio Rossi · 333 1 · e@r.it · rossi.it", message: "" }],
    // photographer only: the header, not repeated
    [{ studio_name: "", photographer_name: "Elio Rossi", email: "e@r.it" },
      { title: "Elio Rossi", contacts: "e@r.it", message: "" }],
    // studio only, empty parts left out, white space counts as empty
    [{ studio_name: "Foto Rossi", photographer_name: "  ", phone: "", website: "rossi.it", rider_message: "15 € al banco" },
      { title: "Foto Rossi", contacts: "rossi.it", message: "15 € al banco" }],
    [{}, { title: "", contacts: "", message: "" }],
    [null, { title: "", contacts: "", message: "" }],
  ];
  for (const [studio, want] of rows) assert.deepEqual(plain(p.riderHeader(studio)), want, JSON.stringify(studio));
});

test("riderFetch asks the rider list through the query, keeps assets and groups, passes failures on", async () => {
  let status = 200;
  const { p, calls } = panelPage({
    languages: ["it"],
    answer: () => (status === 200
      ? { status, body: '{"assets":[{"id":"a"}],"groups":[{"display_number":"7"}],"rider":true}' }
      : { status, body: '{"error":"Galleria pilota attiva. Serve il PIN del fotografo."}' }),
    expose: ", riderFetch",
  });
  await p.riderFetch("4&event=x #");
  assert.equal(calls[0].path, "/api/assets?event=rider&number=4%26event%3Dx+%23");
  assert.deepEqual(plain([p.state.assets, p.state.groups]), [[{ id: "a" }], [{ display_number: "7" }]]);
  await p.riderFetch("");
  assert.equal(calls[1].path, "/api/assets?event=rider&number=");
  status = 403;
  await assert.rejects(p.riderFetch("7"), (e) => e.status === 403 && e.message === "Galleria pilota attiva. Serve il PIN del fotografo.");
});
