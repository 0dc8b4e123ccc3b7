// The clipboard-manager plugin's member of window.__LV_SHELL__.
(function () {
  var s = window.__LV_SHELL__;
  if (!s || s.clipboardManager) return;
  function call(cmd) { return function (args) { return s.invoke("plugin:clipboard-manager|" + cmd, args === undefined ? {} : args); }; }
  Object.defineProperty(s, "clipboardManager", {
    value: Object.freeze({
      writeText: call("write_text"),
      readText: call("read_text"),
      clear: call("clear")
    }),
    enumerable: true, writable: false, configurable: false
  });
})();
