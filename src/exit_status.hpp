#pragma once

// The exit statuses callers script against. main's -1 is seen as 255.
constexpr int exit_copied = 0;
constexpr int exit_copy_failed = 1;
constexpr int exit_check_failed = -1;
