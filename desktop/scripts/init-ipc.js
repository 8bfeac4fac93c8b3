// Until the page's bundle installs its own event entry point, events from the program go nowhere.
if (typeof window.__kestrivonEvent !== "function") window.__kestrivonEvent = function () {};
// Every call reaches the program in a form the message channel always carries, so that every call is
// answered: the arguments as JSON text the page writes itself (`json`), or why they cannot be written
// (`unreadable`: a function, a Symbol, a cycle, nesting deeper than the page can write), which the
// program answers with its invalid-args text. Binary arguments travel as a list of byte values under
// `bytes`, and the program answers such a call as a bytes payload.
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.kestrivon;
  if (!handler) return;
  // Handler objects are made anew on each access; their shared prototype carries postMessage.
  var prototype = Object.getPrototypeOf(handler);
  var original = prototype.postMessage;
  // The program hands every answer back as text on the channel's failure path (it needs no JavaScript
  // context of the program's there): an answer's JSON text comes behind the answer mark U+0001, a
  // failure's text without it.
  var post = function (self, message) {
    return original.call(self, message).then(undefined, function (error) {
      var text = error && typeof error.message === "string" ? error.message : String(error);
      if (text.charCodeAt(0) === 1) return text.slice(1);
      throw error;
    });
  };
  var refuse = function (key, value) {
    var kind = typeof value;
    if (kind === "function" || kind === "symbol") throw new TypeError("a " + kind + " has no JSON form");
    return value;
  };
  prototype.postMessage = function (message) {
    // Anything but {cmd: text, ...} is answered by the program as an invalid message.
    if (!message || typeof message !== "object" || typeof message.cmd !== "string") return post(this, {});
    var args = message.args;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      var view = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      return post(this, { cmd: message.cmd, bytes: Array.from(view) });
    }
    if (args === undefined) return post(this, { cmd: message.cmd, json: "{}" });
    var json;
    try {
      json = JSON.stringify(args, refuse);
    } catch (error) {
      return post(this, { cmd: message.cmd, unreadable: String((error && error.message) || error) });
    }
    return post(this, { cmd: message.cmd, json: json === undefined ? "null" : json });
  };
})();
