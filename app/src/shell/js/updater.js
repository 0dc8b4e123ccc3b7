// The updater plugin's member of window.__LV_SHELL__.
(function () {
  var s = window.__LV_SHELL__;
  if (!s || s.updater) return;
  function call(cmd) { return function (args) { return s.invoke("plugin:updater|" + cmd, args === undefined ? {} : args); }; }
  Object.defineProperty(s, "updater", {
    value: Object.freeze({
      check: call("check"),
      download: call("download"),
      install: call("install"),
      downloadAndInstall: call("download_and_install")
    }),
    enumerable: true, writable: false, configurable: false
  });
})();
