// The window-state plugin's member of window.__LV_SHELL__.
(function () {
  var s = window.__LV_SHELL__;
  if (!s || s.windowState) return;
  function call(cmd) { return function (args) { return s.invoke("plugin:window-state|" + cmd, args === undefined ? {} : args); }; }
  Object.defineProperty(s, "windowState", {
    value: Object.freeze({
      saveWindowState: call("save_window_state"),
      restoreState: call("restore_state"),
      filename: call("filename")
    }),
    enumerable: true, writable: false, configurable: false
  });
})();
