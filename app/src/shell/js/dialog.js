// The dialog plugin's member of window.__LV_SHELL__.
(function () {
  var s = window.__LV_SHELL__;
  if (!s || s.dialog) return;
  function call(cmd) { return function (args) { return s.invoke("plugin:dialog|" + cmd, args === undefined ? {} : args); }; }
  Object.defineProperty(s, "dialog", {
    value: Object.freeze({
      message: call("message"),
      ask: call("ask"),
      confirm: call("confirm"),
      open: call("open"),
      save: call("save")
    }),
    enumerable: true, writable: false, configurable: false
  });
})();
