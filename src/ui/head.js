// Runs before everything else: the log bridge to the program and the
// listeners that report script failures through it.
function pellixLog(message) {
  try {
    if (window.ipc && window.ipc.postMessage) window.ipc.postMessage("log:" + message);
  } catch (e) {
    // no program window
  }
}
window.addEventListener("error", function (e) {
  pellixLog("error " + e.message + " line " + e.lineno);
});
window.addEventListener("unhandledrejection", function (e) {
  var r = e.reason;
  pellixLog("rejection " + ((r && (r.stack || r.message)) || r));
});
pellixLog("boot " + navigator.userAgent);
