#pragma once
// The number of files the process may hold open, set once at start.

namespace kestrivon::app {

// Raises the soft limit on open descriptors to the hard one. Each map download holds a connection
// and its partial file, and the web view and the map tiles hold their own: the common soft limit of
// 1,024 is soon spent, and then no file opens (the catalogue, a partial file, an answer's pipe).
// Nothing here uses select(), which could not watch descriptors beyond 1,024. A limit that cannot be
// read or raised stays as it is.
void raise_open_files_limit();

}  // namespace kestrivon::app
