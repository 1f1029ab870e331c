#pragma once

#include <boost/system/error_code.hpp>

// Copies the data of the regular file open as `in` into the new, empty file open
// as `out`, from the start until a read finds the end of input, whatever size
// `in` reports: a file that shrinks gives what was read up to its end, one that
// grows what was there when the copy reached the end, and a pseudo-file that
// reports no size all it holds. Extents are shared where the filesystem offers
// it; holes are kept where the destination can keep them. Returns false, with
// the error of the step that failed in `ec`.
bool copy_file_data(int in, int out, boost::system::error_code& ec);
