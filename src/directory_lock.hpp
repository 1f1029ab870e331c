#pragma once

#include "unique_fd.hpp"

#include <boost/filesystem/path.hpp>

// How long a run waits for another run's lock, in all, before it goes on without one.
constexpr int lock_wait_seconds = 10;

// Takes an exclusive lock on the directory `dir` names, so that runs into one
// directory take their turns; released when `lock` goes. Waits at most
// lock_wait_seconds, and locks again when the path was moved to another
// directory meanwhile. Returns false only when the wait ran out; a directory
// that cannot be opened or locked gives no lock and no complaint.
bool lock_directory(const boost::filesystem::path& dir, unique_fd& lock);
