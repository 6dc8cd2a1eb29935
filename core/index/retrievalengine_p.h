#pragma once

// Internals shared by the parts of RetrievalEngine.

namespace RetrievalEngineInternal {

// Bulk index work (a build, a relaunch, a save's encoded copy) frees its
// passing data on the cores that made it, where the heap keeps it for their
// next use: an idle window would go on holding it.
void giveBackFreedMemory();

} // namespace RetrievalEngineInternal
