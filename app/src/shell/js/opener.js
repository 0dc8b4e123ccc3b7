// The opener plugin's member of window.__LV_SHELL__.
(function () {
  var s = window.__LV_SHELL__;
  if (!s || s.opener) return;
  function call(cmd) { return function (args) { return s.invoke("plugin:opener|" + cmd, args === undefined ? {} : args); }; }
  Object.defineProperty(s, "opener", {
    value: Object.freeze({
      openUrl: call("open_url"),
      openPath: call("open_path"),
      revealItemInDir: call("reveal_item_in_dir")
    }),
    enumerable: true, writable: false, configurable: false
  });
})();
