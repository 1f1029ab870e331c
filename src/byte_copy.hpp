#pragma once

#include "partial_copy_guard.hpp"
#include "source_file.hpp"
#include "unique_fd.hpp"

#include <boost/system/error_code.hpp>

// The fallback for what the copy by kind cannot make, in two steps, so that the
// caller can let other runs go ahead between them.

// Creates the new regular file through `guard`, under the name it guards,
// private (0600) for a link, whose target is known only once it is opened.
// Returns no descriptor, with the reason in `ec`, when it cannot.
unique_fd create_byte_copy(const source_file& source, partial_copy_guard& guard, boost::system::error_code& ec);

// Only then opens the source, so that a pipe is never opened, and its writer
// never killed, when no copy can be made. Gives the copy `out` the bits of the
// file it reads (what a link leads to, not the link), reads it 64 bytes at a
// time to the end of input, then flushes and closes the copy. Returns false,
// with the error of the step that failed in `ec`.
bool fill_byte_copy(const source_file& source, unique_fd& out, boost::system::error_code& ec);
