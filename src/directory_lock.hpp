#pragma once

#include <chrono>

enum class lock_outcome { locked, refused, timed_out };

// An exclusive lock on an open directory, so that runs into one directory take
// their turns. Waits `bound` at most, in all, then gives no lock (timed_out);
// a filesystem that refuses locks gives none either (refused). Released by
// release() or when the lock goes.
class directory_lock {
public:
    directory_lock(int dir, std::chrono::milliseconds bound);
    ~directory_lock() { release(); }
    directory_lock(const directory_lock&) = delete;
    directory_lock& operator=(const directory_lock&) = delete;

    lock_outcome outcome() const { return outcome_; }

    // Lets other runs go ahead; the directory stays open.
    void release();

private:
    int dir_;
    lock_outcome outcome_;
    bool held_;
};
