#pragma once

#include "unique_fd.hpp"

#include <boost/filesystem/path.hpp>

// Waits for and takes an exclusive lock on `dir` itself, so that runs into one
// directory take their turns; released when the result goes. A directory that
// cannot be opened or locked gives no lock, and the run goes on without it.
unique_fd lock_directory(const boost::filesystem::path& dir);
