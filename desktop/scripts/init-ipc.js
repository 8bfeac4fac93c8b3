// Until the page's bundle installs its own event entry point, events from the program go nowhere.
if (typeof window.__kestrivonEvent !== "function") window.__kestrivonEvent = function () {};
