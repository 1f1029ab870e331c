#pragma once

#include "partial_copy_guard.hpp"
#include "source_file.hpp"

#include <boost/system/error_code.hpp>

#include <string>

// Copies the regular file `source` to the new name `name` in the open
// directory `dir`: its data, from its start, into an unnamed file in `dir`,
// linked under the name only once whole and flushed, so that a stop, a kill or
// a power cut during the copy leaves nothing under any name. Where no unnamed
// file can be made or linked, the file is named from the start. The copy takes
// the source's bits and ACL (apply_source_bits). Every entry is made through
// `guard`, which removes it if the copy fails. Returns false, with the reason
// in `ec`.
bool copy_regular_file(const source_file& source, int dir, const std::string& name, partial_copy_guard& guard,
                       boost::system::error_code& ec);
