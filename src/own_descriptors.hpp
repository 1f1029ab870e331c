#pragma once

// Whether `name`, in the directory open as `dir`, is the kernel's link to one
// of this process's descriptors (/proc/self/fd/N or /proc/thread-self/fd/N, as
// /dev/stdin and /dev/fd/N lead); its number in `descriptor`. Such a link's
// text is no path to the file: a pipe has none, and a file's may lead
// elsewhere by now.
bool is_own_descriptor_link(int dir, const char* name, int& descriptor);

// A new descriptor (close-on-exec) of what the caller's descriptor
// `descriptor` holds, or -1 with ENOENT where the caller passed none under that
// number: it is closed, or it is one this run opened itself.
int copy_of_callers_descriptor(int descriptor);
