// Start-up: the first translation, then the server's state.
translatePage();
(async () => {
  pellixLog("script ready");
  try {
    const rider = await api("/api/rider");
    if (rider && rider.active) {
      state.eventId = rider.event_id;
      state.rider = true;
      callIf(typeof enterRider === "function" ? enterRider : null);
      pellixLog("started, view rider");
      return;
    }
    await Promise.all([loadSettings(), loadModel()]);
    checkOnline();
    await loadEvents();
    await loadAssets();
    show("home");
    const job = await api("/api/job");
    if (job && job.running) followJob();
    callIf(typeof loadShares === "function" ? loadShares : null);
    setTimeout(() => callIf(typeof checkUpdate === "function" ? checkUpdate : null), 3000);
    pellixLog("started, view " + state.view);
  } catch (e) {
    pellixLog("start failed " + (e && e.status !== undefined ? e.status : "") + " " + (e && e.message));
    fail(e);
    show("home");
  }
})();
