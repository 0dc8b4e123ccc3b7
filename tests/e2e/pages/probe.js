// Shared by the probe pages: a report of what the shell's page object answers, posted to the
// test server.
window.makeReport = function () {
  const shell = window.__LV_SHELL__;
  const report = { page: location.href, hasShell: typeof shell === "object" && shell !== null, calls: {} };
  if (report.hasShell) {
    report.members = ["clipboardManager", "dialog", "opener", "updater", "windowState"].filter((m) => m in shell);
  }
  report.record = async (name, call) => {
    try { report.calls[name] = { ok: true, value: await call() }; }
    catch (e) { report.calls[name] = { ok: false, error: e }; }
  };
  report.send = () => fetch("/report", { method: "POST", body: JSON.stringify(report) });
  return report;
};
