#pragma once

#include "file_identity.hpp"
#include "unique_fd.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <sys/stat.h>

#include <string>

// The source, looked up once without following a final link. Its kind, bits
// and bytes all come from this one handle, so a path swapped after the lookup
// changes nothing.
class source_file {
public:
    // Looks `path` up, and takes it only while it leads, through any links, to
    // `checked`: the file the path named when the run began. Returns false, with
    // the reason in `ec` ("No such file or directory" when the path now leads
    // to another file), when it cannot.
    bool open(const boost::filesystem::path& path, const file_identity& checked, boost::system::error_code& ec);

    // The kind, bits and owner of what the path named at the lookup.
    const struct stat& status() const { return status_; }
    bool is_link() const { return S_ISLNK(status_.st_mode); }

    // The target text of a source that is a link.
    bool read_link(std::string& target, boost::system::error_code& ec) const;

    // Opens the looked-up file for reading. A link is followed, from the
    // directory it stands in, to what its target text names, if that is still
    // the file checked.
    unique_fd open_for_reading(boost::system::error_code& ec) const;

private:
    unique_fd open_by_name_again(int flags) const;

    unique_fd parent_; // the directory the source stands in
    std::string name_; // its name there
    unique_fd handle_;
    struct stat status_ {};
    file_identity checked_{};
};
