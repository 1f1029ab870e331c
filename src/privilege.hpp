#pragma once

#include <sys/types.h>

// Whether the run has root's power over files: uid 0, which owns every file of
// root's and so reaches it without any capability (a service run as root with
// only CAP_CHOWN, say), or CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH or CAP_FOWNER
// in its effective set, whatever its uid (a service run as `system` with
// capabilities).
bool has_root_power();

// Whether a run may follow a link that `owner` owns: always for a run without
// root's power, which reaches nothing through a link that it could not reach
// itself; with it, only a link of root's or of the caller's (the real uid), the
// rule of the kernel's protected_symlinks, since another user's link could lead
// anywhere.
bool may_follow_link_of(uid_t owner);
