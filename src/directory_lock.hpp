#pragma once

// How long a run waits for another run's lock, in all, before it goes on without one.
constexpr int lock_wait_seconds = 10;

enum class lock_outcome { locked, refused, timed_out };

// An exclusive lock on an open directory, so that runs into one directory take
// their turns. Waits at most lock_wait_seconds; a filesystem that refuses locks
// gives no lock (refused). Released by release() or when the lock goes.
class directory_lock {
public:
    explicit directory_lock(int dir);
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
