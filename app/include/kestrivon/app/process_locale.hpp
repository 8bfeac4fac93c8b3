#pragma once
// The locale of the process, set once at start before any thread runs.

namespace kestrivon::app {

// Takes the user's locale from the environment (LANG, LC_*) for everything the desktop shows (the
// file dialogs speak Russian on a Russian desktop), but keeps LC_NUMERIC at "C": RTKLIB writes and
// reads its numbers with printf and sscanf, and a decimal comma there breaks every run. setlocale is
// not thread-safe, so this runs first thing in the process and the desktop layer must not set the
// locale again.
void adopt_user_locale();

}  // namespace kestrivon::app
