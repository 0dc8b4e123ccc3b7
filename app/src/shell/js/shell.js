// The shell's page object, window.__LV_SHELL__. Injected at document start into the top frame
// of every page; the native side puts the web view's own token in place of the quoted placeholder.
(function () {
  "use strict";
  if (window.__LV_SHELL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.lvIpc;
  if (!channel) return;
  var post = channel.postMessage.bind(channel);
  var token = "__LV_IPC_TOKEN__";
  var listeners = new Map();
  var nextId = 1;

  function toBase64(bytes) {
    var parts = [];
    for (var i = 0; i < bytes.length; i += 0x8000) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000)));
    }
    return btoa(parts.join(""));
  }

  function invoke(command, payload, options) {
    return new Promise(function (resolve, reject) {
      var msg = { token: token, cmd: String(command) };
      if (payload instanceof ArrayBuffer) payload = new Uint8Array(payload);
      if (ArrayBuffer.isView(payload)) {
        msg.raw = toBase64(new Uint8Array(payload.buffer, payload.byteOffset, payload.byteLength));
      } else {
        msg.payload = JSON.stringify(payload === undefined ? {} : payload);
      }
      var headers = options && options.headers;
      if (headers) {
        msg.headers = {};
        if (typeof headers.forEach === "function" && !(headers instanceof Array)) {
          headers.forEach(function (v, k) { msg.headers[String(k)] = String(v); });
        } else {
          Object.keys(headers).forEach(function (k) { msg.headers[k] = String(headers[k]); });
        }
      }
      post(msg).then(function (text) {
        var answer;
        try { answer = JSON.parse(text); } catch (e) { reject("invalid answer from the shell"); return; }
        if (answer.ok) resolve(answer.value); else reject(answer.error);
      }, function (e) {
        reject(String((e && e.message) || e));
      });
    });
  }

  function listen(event, handler) {
    var id = nextId++;
    listeners.set(id, handler);
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function () {
      return function unlisten() {
        listeners.delete(id);
        return invoke("plugin:event|unlisten", { event: event, eventId: id });
      };
    }, function (e) {
      listeners.delete(id);
      throw e;
    });
  }

  Object.defineProperty(window, "__LV_SHELL_EVENT__", {
    value: function (msg) {
      msg.ids.forEach(function (id) {
        var h = listeners.get(id);
        if (!h) return;
        try { h({ event: msg.event, id: id, payload: msg.payload }); }
        catch (e) { setTimeout(function () { throw e; }); }
      });
    },
    writable: false, configurable: false, enumerable: false
  });

  var shell = {};
  Object.defineProperty(shell, "invoke", { value: invoke, enumerable: true });
  Object.defineProperty(shell, "listen", { value: listen, enumerable: true });
  Object.defineProperty(window, "__LV_SHELL__", { value: shell, writable: false, configurable: false });
})();
