#pragma once

#include "partial_copy_guard.hpp"
#include "source_file.hpp"

#include <boost/system/error_code.hpp>

#include <string>

// What the copy by the source's own kind did: made its copy, failed with the
// reason in `ec`, or left to the byte copy a kind without a copy of its own, or
// a link where the filesystem holds none.
enum class kind_copy { made, failed, not_my_kind };

// Copies `source` to the new name `name` in the open directory `dir` by its own
// kind, the one place that knows which kinds have one: a regular file's data
// into an unnamed file, linked under its name once whole and flushed (named from
// the start where no unnamed file can be made or linked); a link as a link,
// handed to its owner; a directory as a new, empty one with the source's bits.
// Files and directories take the source's ACL. Links and directories are made in
// `guard`'s staging directory and placed from there, or in place where no
// private one can be had. Every entry is made through `guard`, which removes it
// if the copy fails.
kind_copy copy_by_kind(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                       boost::system::error_code& ec);
