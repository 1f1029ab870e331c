#include "directory_lock.hpp"

#include "temp_dir.hpp"

#include <sys/file.h>
#include <sys/sysmacros.h>
#include <sys/time.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// The unit tests are linked with setitimer and flock wrapped, so that a case can
// take the lock's timer away and see the lock's tries.
static bool refuse_timers = false;
static std::atomic<int> flock_calls{0};
extern "C" int __real_setitimer(int which, const struct itimerval* value, struct itimerval* old);
extern "C" int __wrap_setitimer(int which, const struct itimerval* value, struct itimerval* old)
{
    if (refuse_timers) {
        errno = EINVAL;
        return -1;
    }
    return __real_setitimer(which, value, old);
}
extern "C" int __real_flock(int fd, int operation);
extern "C" int __wrap_flock(int fd, int operation)
{
    ++flock_calls;
    return __real_flock(fd, operation);
}

extern "C" void ignore_the_signal(int) {}

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr std::chrono::milliseconds bound = 100ms;

// What happens while the run waits for the lock.
enum class meanwhile {
    nothing,
    holder_lets_go,
    no_timer,
    no_timer_and_holder_lets_go,
    other_signal_then_holder_lets_go
};

// A bound no holder that lets go could outlast, however busy the machine: those
// rows pass on the lock's outcome, never on a race with the bound.
constexpr std::chrono::seconds long_bound = 60s;

// Whether a lock on the file `st` describes has a waiter blocked in flock:
// /proc/locks shows each as a "->" line after the lock it waits for, with the
// file as MAJOR:MINOR:INODE (the device too: another filesystem's file may
// have the same number).
static bool waiter_blocked_on(const struct stat& st)
{
    char file[64];
    std::snprintf(file, sizeof file, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, advisory, access, pid, listed;
        fields >> number >> arrow >> kind >> advisory >> access >> pid >> listed;
        if (arrow == "->" && kind == "FLOCK" && listed == file)
            return true;
    }
    return false;
}

// Set once the lock has its outcome: a moment of the wait can no longer come.
static std::atomic<bool> wait_over{false};

// Waits until `moment` holds, or the wait it belongs to is over.
template <typename Moment> static void wait_until(Moment moment)
{
    while (!wait_over && !moment())
        std::this_thread::sleep_for(1ms);
}

class directory_lock_test : public destination_test {
protected:
    // Starts `work` on a thread that takes none of the process's signals, so
    // that the lock's timer interrupts the waiting thread.
    template <typename Work> std::thread helper(Work work)
    {
        sigset_t all, before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        std::thread thread(work);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return thread;
    }
};

TEST_F(directory_lock_test, waits_its_bound_at_most)
{
    const struct {
        meanwhile what;
        lock_outcome outcome;
    } rows[] = {
        {meanwhile::holder_lets_go, lock_outcome::locked},
        // Without a timer, a holder that lets go is found by the next try.
        {meanwhile::no_timer_and_holder_lets_go, lock_outcome::locked},
        // A signal that is not the timer's interrupts the wait, which goes on.
        {meanwhile::other_signal_then_holder_lets_go, lock_outcome::locked},
        {meanwhile::nothing, lock_outcome::timed_out},
        // Without a timer it tries every few milliseconds, to the same bound.
        {meanwhile::no_timer, lock_outcome::timed_out},
    };
    struct sigaction action {
    }, previous;
    action.sa_handler = ignore_the_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    struct stat st;
    ASSERT_EQ(::fstat(handle.get(), &st), 0);
    for (const auto& row : rows) {
        const auto what = &row - rows;
        unique_fd holder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
        const bool lets_go = row.outcome == lock_outcome::locked;
        refuse_timers = row.what == meanwhile::no_timer || row.what == meanwhile::no_timer_and_holder_lets_go;
        flock_calls = 0;
        wait_over = false;
        const pthread_t waiting = pthread_self();
        std::thread during = helper([&] {
            if (row.what == meanwhile::holder_lets_go)
                wait_until([&] { return waiter_blocked_on(st); });
            // A try that failed, then one more: the holder goes while the waiter sleeps or tries.
            if (row.what == meanwhile::no_timer_and_holder_lets_go)
                wait_until([] { return flock_calls >= 2; });
            if (row.what == meanwhile::other_signal_then_holder_lets_go) {
                wait_until([&] { return waiter_blocked_on(st); });
                const int calls = flock_calls;
                pthread_kill(waiting, SIGUSR1);
                // Interrupted, it waits in flock again.
                wait_until([&] { return flock_calls > calls && waiter_blocked_on(st); });
            }
            if (lets_go)
                ::flock(holder.get(), LOCK_UN);
        });
        const auto start = clock_type::now();
        const directory_lock lock(handle.get(), lets_go ? std::chrono::milliseconds(long_bound) : bound);
        const auto waited = clock_type::now() - start;
        wait_over = true;
        during.join();
        refuse_timers = false;
        EXPECT_EQ(lock.outcome(), row.outcome) << "row " << what;
        if (!lets_go) {
            EXPECT_GE(waited, bound) << "row " << what;
            // Far below a hang, and far above what any load makes of a 100 ms wait.
            EXPECT_LT(waited, long_bound) << "row " << what;
        }
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(directory_lock_test, a_filesystem_that_refuses_locks_gives_none_at_once)
{
    // flock on a handle without access fails as a filesystem without locks does.
    const unique_fd no_locks(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    flock_calls = 0;
    const directory_lock lock(no_locks.get(), long_bound);
    EXPECT_EQ(lock.outcome(), lock_outcome::refused);
    // One try, and no wait.
    EXPECT_EQ(flock_calls, 1);
}

TEST_F(directory_lock_test, release_lets_the_next_run_in)
{
    directory_lock lock(handle.get(), bound);
    ASSERT_EQ(lock.outcome(), lock_outcome::locked);
    const unique_fd other(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    lock.release();
    EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
}
