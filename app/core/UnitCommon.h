// Helpers shared by the window and the reversal.
#pragma once

#include <string>

// The private scratch folder of this user, ending in "/": "kestrine-<uid>" under $XDG_RUNTIME_DIR,
// else $TMPDIR, else /tmp. It is created with mode 0700 when missing; an existing one must be a
// real folder (not a symbolic link) owned by this user, and is narrowed to 0700 if it was left
// wider. A fixed scratch name in a shared folder could otherwise be replaced by another user's
// link. Raises Exception naming the folder and the cause when it cannot be made safe.
std::string GetTempFolder();
