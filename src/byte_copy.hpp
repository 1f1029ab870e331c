#pragma once

#include "directory_lock.hpp"
#include "partial_copy_guard.hpp"
#include "source_file.hpp"

#include <boost/system/error_code.hpp>

// The fallback for what the copy by kind cannot make: creates the new regular
// file through `guard`, under the name it guards, lets go of `lock`,
// and only then opens the source, so that a pipe is never opened, and its
// writer never killed, when no copy can be made. Gives the copy the bits of the
// file it reads (what a link leads to, not the link), reads it 64 bytes at a
// time to the end of input, then flushes the copy.
// Returns false, with the error of the step that failed in `ec`.
bool copy_by_chunks(const source_file& source, partial_copy_guard& guard, directory_lock& lock,
                    boost::system::error_code& ec);
