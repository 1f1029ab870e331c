#pragma once

#include "directory_lock.hpp"
#include "source_file.hpp"

#include <boost/system/error_code.hpp>

#include <string>

// What became of the copy: made by its kind, made by the byte copy (which the
// tool does not announce), or failed with `reason`. A failed copy leaves nothing
// this run created unless `partial_copy_left`, when `removal_error` says why
// its entry could not be removed.
enum class copy_result { made, made_by_bytes, failed };

struct copy_outcome {
    copy_result result = copy_result::failed;
    boost::system::error_code reason;
    bool partial_copy_left = false;
    boost::system::error_code removal_error;
};

// Copies `source`, looked up and opened before anything was pruned, to the new
// name `name` in the open directory `dir`: by its own kind (a regular file's data, a link as a
// link, a directory as a new empty one), else byte by byte. Flushes the copy
// and then the directory before it counts as made. A copy that failed for want
// of space or by the storage's error is not tried again. `lock` is released as
// soon as the byte copy's file exists, so that other runs number past it
// however long the source takes.
copy_outcome copy_with_fallback(const source_file& source, int dir, const std::string& name, directory_lock& lock);
