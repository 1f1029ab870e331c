#pragma once

#include "directory_lock.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <string>

// Whether nothing at all, not even a dangling link, stands at `name` in the
// open directory `dir`. When something does, `ec` is "File exists"; when the
// lookup fails for any reason but the name's absence, `ec` holds that reason.
bool name_is_free(int dir, const std::string& name, boost::system::error_code& ec);

// Copies `source`, the file its path leads to now, to the new name `name` in the
// open directory `dir`: by its own kind (a regular file's data, a link as a
// link, a directory as a new empty one), else byte by byte. Flushes the copy
// and then the directory before it prints "Copied" (nothing when the byte copy
// made it), or prints "Error copying", naming the copy `destination`, and a
// warning when its partial copy cannot be removed. A copy that failed for want
// of space or by the storage's error is not tried again. Returns whether the
// copy was made; on failure nothing this call created is left. `lock` is
// released as soon as the byte copy's file exists.
bool copy_with_fallback(const boost::filesystem::path& source, int dir, const std::string& name,
                        const std::string& destination, directory_lock& lock);
