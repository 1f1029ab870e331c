#pragma once

// The exit statuses callers script against.
// The copy was made, also when some deletions failed with a warning.
constexpr int exit_copied = 0;
// The copy failed, or the new name was taken or cannot be made.
constexpr int exit_copy_failed = 1;
// The run stopped before the copy step: the usage line, a failed check, a
// directory that cannot be listed, no number left, or no memory.
constexpr int exit_run_stopped = 255;
