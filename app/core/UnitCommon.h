// Helpers shared by the window and the reversal.
#pragma once

#include <string>

// The private scratch folder of this user, ending in "/": "kestrine-<uid>" under $XDG_RUNTIME_DIR,
// else $TMPDIR, else /tmp. It is created with mode 0700 when missing; an existing one must be a
// real folder (not a symbolic link) owned by this user, and is narrowed to 0700 if it was left
// wider. When something else has taken that name (another user's folder, a link, a file), a new
// private folder "kestrine-<uid>-XXXXXX" beside it is used instead for the rest of the process.
// Raises Exception naming the folder and the cause when no private folder can be had.
std::string GetTempFolder();
