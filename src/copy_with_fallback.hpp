#pragma once

#include "unique_fd.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

// Whether nothing at all, not even a dangling link, stands at `destination`.
// When something does, `ec` is "File exists"; when the lookup fails for any
// reason but the name's absence, `ec` holds that reason.
bool name_is_free(const boost::filesystem::path& destination, boost::system::error_code& ec);

// Prints "Error copying '<source>' -> '<destination>': <reason of ec>".
void report_copy_failure(const boost::filesystem::path& source, const boost::filesystem::path& destination,
                         const boost::system::error_code& ec);

// Copies `source` to the new name `destination` with the library's copy, else
// byte by byte; prints "Copied" or "Error copying" (nothing when the byte copy
// made it). Returns whether the copy was made; on failure nothing this call
// created is left at `destination` and `ec` holds the reason printed. `lock`
// is released as soon as the byte copy's file exists.
bool copy_with_fallback(const boost::filesystem::path& source,
                        const boost::filesystem::path& destination, unique_fd& lock,
                        boost::system::error_code& ec);

// Copies the bytes of `source`, of any kind, into a new file `destination` with
// the source's permission bits where the filesystem keeps them. Creates the file
// before it opens the source, then releases `lock`. Never follows a link at
// `destination` and never overwrites; follows a link at `source` only when
// `source_is_link`. Returns true when all input up to its end was written;
// otherwise `ec` holds the error of the step that failed.
bool copy_by_chunks(const boost::filesystem::path& source, const boost::filesystem::path& destination,
                    bool source_is_link, unique_fd& lock, boost::system::error_code& ec);
