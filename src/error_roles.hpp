#pragma once

// What a failed call's errno means to the copy: the one table every decision
// reads, and the docs restate.
enum class error_role {
    // This way of copying is not offered here (by the filesystem, the kernel or
    // a security policy): the next one is tried.
    method_refused,
    // The storage is full, read-only or failing: no second try, which could only
    // fail the same way or hide the error.
    storage_failed,
    // The filesystem offers no flush: a copy counts as made without one.
    flush_not_offered,
    // The filesystem keeps no bits: the copy keeps the ones it was made with.
    bits_refused,
    // Something already stands under the name: the copy fails, never tried
    // another way.
    name_taken,
    // The filesystem cannot move an entry without replacing what stands at the
    // new name (FUSE without rename2, kernels without renameat2): a file is
    // linked there instead, a directory made in place.
    no_exclusive_move,
    // The filesystem holds no links (FAT, exFAT, FUSE without them): a link is
    // copied as what it leads to.
    links_not_held,
};

// Whether `error` (an errno value) plays `role`.
bool has_role(int error, error_role role);

// The errno values that play `role`, ending with 0: for the docs' check.
const int* errors_of(error_role role);
