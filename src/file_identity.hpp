#pragma once

#include <sys/types.h>

// Which file a path leads to, through any links: its device and inode.
struct file_identity {
    dev_t device;
    ino_t inode;
};
