#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

// Copies `source` to the new name `destination` with the library's copy, else
// byte by byte; prints "Copied" or "Error copying" (nothing when the byte copy
// made it). Returns whether the copy was made; on failure nothing this call
// created is left at `destination` and `ec` holds the library copy's error.
bool copy_with_fallback(const boost::filesystem::path& source,
                        const boost::filesystem::path& destination,
                        boost::system::error_code& ec);

// Copies the bytes of `source`, of any kind, into a new file `destination` with
// the source's permission bits. Never follows a link at `destination` and never
// overwrites. Returns true when all input up to its end was written.
bool copy_by_chunks(const boost::filesystem::path& source, const boost::filesystem::path& destination);
