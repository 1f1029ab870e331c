#pragma once

#include <boost/system/error_code.hpp>

#include <sys/stat.h>

// The bits and the durability of the entry a run makes under the new name,
// shared by the copy of each kind and by the byte-copy fallback.

// Gives the new entry open as `fd` the permission bits of `source` exactly,
// whatever the umask: set-user-ID only while the entry's owner and group are the
// source's, set-group-ID only while its group is the source's, and neither where
// an ACL names other users or groups. A filesystem that keeps no bits (the
// errors of error_role::bits_refused) leaves its own. Returns false, with the
// reason in `ec`, on any other failure.
bool apply_source_bits(int fd, const struct stat& source, boost::system::error_code& ec);

// Flushes what `fd` wrote to stable storage. A filesystem that offers no flush
// (error_role::flush_not_offered) passes; any other failure, EIO above all,
// returns false with the reason in `ec`.
bool flush_to_storage(int fd, boost::system::error_code& ec);
