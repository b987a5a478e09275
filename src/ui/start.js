// Start-up: the first translation, then the server's state.
translatePage();
(async () => {
  pellixLog("script ready");
  try {
    const rider = await api("/api/rider");
    if (rider && rider.active) {
      state.eventId = rider.event_id;
      state.rider = true;
      pellixLog("started, view rider");
      return;
    }
    await Promise.all([loadSettings(), loadModel()]);
    await loadEvents();
    await loadAssets();
    showView("home");
    pellixLog("started, view " + state.view);
  } catch (e) {
    pellixLog("start failed " + (e && e.status !== undefined ? e.status : "") + " " + (e && e.message));
    fail(e);
    showView("home");
  }
})();
