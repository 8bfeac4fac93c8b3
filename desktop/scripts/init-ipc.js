// Until the page's bundle installs its own event entry point, events from the program go nowhere.
if (typeof window.__kestrivonEvent !== "function") window.__kestrivonEvent = function () {};
// Binary arguments do not survive the trip to the program as bytes, so they travel as a list of
// byte values under `bytes`, and the program answers such a call as a bytes payload.
(function () {
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.kestrivon;
  if (!handler) return;
  // Handler objects are made anew on each access; their shared prototype carries postMessage.
  var prototype = Object.getPrototypeOf(handler);
  var original = prototype.postMessage;
  var post = function (self, message) { return original.call(self, message); };
  prototype.postMessage = function (message) {
    var args = message && typeof message === "object" ? message.args : undefined;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      var view = args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      return post(this, { cmd: message.cmd, bytes: Array.from(view) });
    }
    return post(this, message);
  };
})();
