#pragma once

#include "stop_removal.hpp"
#include "unique_fd.hpp"

#include <boost/system/error_code.hpp>

#include <sys/stat.h>

#include <string>

// Removes what a run stopped by SIGKILL or a power cut left of the staging
// directory of `name` (staging_name_of) in the open directory `dir`, only while
// it is this user's, 0700 where the filesystem keeps bits, and holds nothing but
// `name` as a link or an empty directory; where the filesystem shows an owner of
// its own (FAT, exFAT, FUSE), only while it is empty. Anything else, another
// user's entry above all, stays as it is.
void remove_leftover_staging(int dir, const std::string& name);

// Where the entry under a new name is to be made.
enum class staging_outcome {
    // In the staging directory, from where place() moves it.
    staged,
    // Under its name in the destination: no private directory can be had here.
    in_place,
    failed,
};

// A private directory (0700, empty, this run's user's) beside the new name
// `name` in the open directory `dir`, where the entry is made under the same
// name and given its bits and owner while no other user can reach it. Its name
// (".<name>.staging") is never one of a copy. It is recorded on `removal`, and
// so is the entry moved out of it.
class staging_directory {
public:
    staging_directory(int dir, const std::string& name, stop_removal& removal);
    staging_directory(const staging_directory&) = delete;
    staging_directory& operator=(const staging_directory&) = delete;

    // Makes the directory and takes it only while it is the one made and
    // private. in_place where no private directory can be had: a filesystem
    // that keeps no bits or shows an owner of its own, or another entry under
    // the name, which stays. failed, with the reason in `ec`, otherwise.
    staging_outcome make(boost::system::error_code& ec);

    // Its handle, once made.
    int handle() const { return handle_.get(); }

    // Moves the entry, recorded on the removal list as made_entry::copy, to its
    // name in the destination, never over what stands there ("File exists"),
    // and removes the staging directory. Returns false, with the reason in
    // `ec`; one of error_role::no_exclusive_move where the filesystem cannot
    // move an entry without replacing what stands there and `is_directory`
    // keeps it from being linked instead.
    bool place(bool is_directory, boost::system::error_code& ec);

    // Removes the directory while it is the one made, this user's and empty.
    void remove();

private:
    int dir_;
    const std::string& entry_name_;
    std::string name_;
    stop_removal& removal_;
    unique_fd handle_;
};
