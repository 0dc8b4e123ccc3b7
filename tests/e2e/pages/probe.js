// Shared by the probe pages: a report of what the shell's page object answers, posted to the
// test server.
window.makeReport = function () {
  const shell = window.__LV_SHELL__;
  const report = { page: location.href, hasShell: typeof shell === "object" && shell !== null, calls: {} };
  if (report.hasShell) {
    report.members = ["clipboardManager", "dialog", "opener", "updater", "windowState"].filter((m) => m in shell);
  }
  // The desktop descriptor: its value, whether it is frozen, and whether it survives attempts to
  // replace or delete it.
  const d = window.__LOOMVAULT_DESKTOP__;
  report.descriptor = d === undefined ? null : {
    value: JSON.parse(JSON.stringify(d)),
    frozen: Object.isFrozen(d) && Object.isFrozen(d.features),
    fixed: (() => {
      try { window.__LOOMVAULT_DESKTOP__ = 1; } catch (e) {}
      try { delete window.__LOOMVAULT_DESKTOP__; } catch (e) {}
      try { d.version = "0"; } catch (e) {}
      return window.__LOOMVAULT_DESKTOP__ === d && d.version === "1.1.1";
    })(),
  };
  report.record = async (name, call) => {
    try { report.calls[name] = { ok: true, value: await call() }; }
    catch (e) { report.calls[name] = { ok: false, error: e }; }
  };
  // Asks for the camera; the answer's name, or "granted". Gives up after 10 s.
  report.camera = () => Promise.race([
    navigator.mediaDevices.getUserMedia({ video: true }).then((stream) => {
      stream.getTracks().forEach((t) => t.stop());
      return "granted";
    }, (e) => e.name),
    new Promise((resolve) => setTimeout(() => resolve("no answer"), 10000)),
  ]).catch((e) => String(e));
  report.send = () => fetch("/report", { method: "POST", body: JSON.stringify(report) });
  return report;
};
