#pragma once

#include "unique_fd.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <sys/stat.h>

#include <string>

// The kinds of source the copy tells apart: each but `other` (a pipe, a
// device, a socket), which only the byte copy reads, has a copy of its own.
enum class source_kind { regular, link, directory, other };

// The source, looked up once, component by component, without following a
// final link, unless the links end at one of the caller's descriptors
// (/dev/stdin): the source is then what that descriptor holds. Its kind, bits
// and bytes all come from this one handle, so a path swapped after the lookup
// changes nothing.
class source_file {
public:
    // Looks `path` up as it stands now and, for a regular file, opens its data
    // for reading (contents()), so that a run that cannot read its source finds
    // out before it deletes anything. Returns false, with the reason in `ec`,
    // when it cannot: "Permission denied" for another user's link on the way,
    // and for SELinux's null device in place of a descriptor the policy took;
    // "Function not implemented" for a socket, a kind no copy can be made of.
    bool open(const boost::filesystem::path& path, boost::system::error_code& ec);

    // A regular source's data, open for reading since the lookup; -1 for any
    // other kind.
    int contents() const { return contents_.get(); }

    // The handle (O_PATH, or the copy of the caller's descriptor) of what the
    // path named at the lookup.
    int handle() const { return handle_.get(); }

    // The kind, bits and owner of what the path named at the lookup.
    const struct stat& status() const { return status_; }
    // Its kind, the one place the copy learns it from.
    source_kind kind() const;

    // The target text of a source that is a link.
    bool read_link(std::string& target, boost::system::error_code& ec) const;

    // Opens the looked-up file for reading. A link is followed, from the
    // directory it stands in, to what its target names now, through no link
    // that may_follow_link_of refuses (the source link included).
    unique_fd open_for_reading(boost::system::error_code& ec) const;

private:
    unique_fd parent_; // the directory the source stands in
    std::string name_; // its name there
    unique_fd handle_;
    bool from_descriptor_ = false; // handle_ is a copy of a descriptor the caller passed
    unique_fd contents_;
    struct stat status_ {};
};
