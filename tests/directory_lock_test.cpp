#include "directory_lock.hpp"

#include "temp_dir.hpp"

#include <sys/file.h>
#include <sys/time.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

// The unit tests are linked with setitimer wrapped, so that a case can take the
// lock's timer away.
static bool refuse_timers = false;
extern "C" int __real_setitimer(int which, const struct itimerval* value, struct itimerval* old);
extern "C" int __wrap_setitimer(int which, const struct itimerval* value, struct itimerval* old)
{
    if (refuse_timers) {
        errno = EINVAL;
        return -1;
    }
    return __real_setitimer(which, value, old);
}

extern "C" void ignore_the_signal(int) {}

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr std::chrono::milliseconds bound = 100ms;

// What happens while the run waits for the lock.
enum class meanwhile { nothing, holder_lets_go, no_timer, no_timer_and_holder_lets_go, other_signal };

// A bound no holder that lets go could outlast, however busy the machine: those
// rows pass on the lock's outcome, never on a race with the bound.
constexpr std::chrono::seconds long_bound = 20s;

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
        bool held;
        meanwhile what;
        lock_outcome outcome;
        bool waits_the_bound;
    } rows[] = {
        {false, meanwhile::nothing, lock_outcome::locked, false},
        {true, meanwhile::holder_lets_go, lock_outcome::locked, false},
        // Without a timer, a holder that lets go is found by the next try.
        {true, meanwhile::no_timer_and_holder_lets_go, lock_outcome::locked, false},
        {true, meanwhile::nothing, lock_outcome::timed_out, true},
        // Without a timer it tries every few milliseconds, to the same bound.
        {true, meanwhile::no_timer, lock_outcome::timed_out, true},
        // A signal that is not the timer's interrupts the wait, which goes on.
        {true, meanwhile::other_signal, lock_outcome::timed_out, true},
    };
    struct sigaction action {
    }, previous;
    action.sa_handler = ignore_the_signal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    for (const auto& row : rows) {
        const auto what = &row - rows;
        unique_fd holder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (row.held) {
            ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
        }
        const bool lets_go =
            row.what == meanwhile::holder_lets_go || row.what == meanwhile::no_timer_and_holder_lets_go;
        refuse_timers = row.what == meanwhile::no_timer || row.what == meanwhile::no_timer_and_holder_lets_go;
        const pthread_t waiting = pthread_self();
        std::thread during = helper([&] {
            std::this_thread::sleep_for(bound / 3);
            if (lets_go)
                ::flock(holder.get(), LOCK_UN);
            if (row.what == meanwhile::other_signal)
                pthread_kill(waiting, SIGUSR1);
        });
        const auto start = clock_type::now();
        const directory_lock lock(handle.get(), lets_go ? std::chrono::milliseconds(long_bound) : bound);
        const auto waited = clock_type::now() - start;
        during.join();
        refuse_timers = false;
        EXPECT_EQ(lock.outcome(), row.outcome) << "row " << what;
        if (row.waits_the_bound) {
            EXPECT_GE(waited, bound) << "row " << what;
        }
        // The bound, not the 10 s a hang would take to show.
        if (!lets_go) {
            EXPECT_LT(waited, 5s) << "row " << what;
        }
    }
    ::sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(directory_lock_test, a_filesystem_that_refuses_locks_gives_none_at_once)
{
    // flock on a handle without access fails as a filesystem without locks does.
    const unique_fd no_locks(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const auto start = clock_type::now();
    const directory_lock lock(no_locks.get(), bound);
    EXPECT_EQ(lock.outcome(), lock_outcome::refused);
    EXPECT_LT(clock_type::now() - start, bound);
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
