// The shared libraries are their static archives linked whole; this unit only
// gives the shared-library target a source of its own.
