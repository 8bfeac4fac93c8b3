// Present only when the program was started with --automation: the page then exposes its bridge
// as window.kestrivon for end-to-end scripts.
window.__kestrivonAutomation = true;
