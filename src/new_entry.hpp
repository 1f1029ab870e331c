#pragma once

#include <boost/system/error_code.hpp>

#include <sys/stat.h>

#include <string>

// The bits and the durability of the entry a run makes under the new name,
// shared by the copy of each kind and by the byte-copy fallback.

// A source's access ACL (system.posix_acl_access) where it names users or
// groups beyond its bits: `value` is empty where it names none. `known` is false
// where it could not be read.
struct access_acl {
    bool known = true;
    std::string value;
};

// The access ACL of the file open as `fd`, a readable descriptor or an O_PATH
// handle (read through /proc).
access_acl access_acl_of(int fd);

// Gives the new entry open as `fd` back what, as root, its directory handed
// it: the source's group for the one a set-group-ID directory gave, and no ACL
// of a default ACL's. Then the source's access ACL `acl`, then the permission
// bits of `source` exactly, whatever the umask: set-user-ID only while the
// entry's owner and group are the source's, set-group-ID only while its group
// is the source's, and neither where an ACL names other users or groups. Where
// the ACL cannot go with the copy (a filesystem without ACLs), could not be
// read, or the group or ACL handed cannot be taken back, the copy keeps only
// its owner's bits, so that no one the ACL shuts out gets in. A filesystem that
// keeps no bits (the errors of error_role::bits_refused) leaves its own.
// Returns false, with the reason in `ec`, on any other failure.
bool apply_source_bits(int fd, const struct stat& source, const access_acl& acl, boost::system::error_code& ec);

// The bits to create the copy of `source` with in the open directory `dir`:
// `mode`, or only its owner's where, as root, the directory would hand the
// entry a group or an ACL the source does not give (a set-group-ID directory of
// another group, a default ACL), so that no one reaches the entry before
// apply_source_bits takes them back.
mode_t creation_bits(int dir, const struct stat& source, mode_t mode);

// Makes the directory `name` in the open directory `dir` with `mode` exactly,
// whatever the umask. Returns mkdirat's result, with its errno.
int make_directory_exactly(int dir, const char* name, mode_t mode);

// Flushes what `fd` wrote to stable storage. A filesystem that offers no flush
// (error_role::flush_not_offered) passes; any other failure, EIO above all,
// returns false with the reason in `ec`.
bool flush_to_storage(int fd, boost::system::error_code& ec);
