#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Which file a path leads to, through any links: its device and inode.
struct file_identity {
    dev_t device;
    ino_t inode;
};

inline file_identity identity_of(const struct stat& st)
{
    return {st.st_dev, st.st_ino};
}

inline bool operator==(const file_identity& a, const file_identity& b)
{
    return a.device == b.device && a.inode == b.inode;
}
