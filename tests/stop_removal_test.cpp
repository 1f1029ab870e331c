/*
 * Tests the list of entries a run has made and may have to take back. An entry is recorded with
 * its stat result, and remove() takes it away only while that same entry still stands under the
 * name. Only one list can exist at a time. The last test forks, because the signal it raises ends
 * the process.
 */
#include "stop_removal.hpp"

#include "temp_dir.hpp"

#include <sys/wait.h>

#include <stdexcept>
#include <unistd.h>

namespace fs = boost::filesystem;

class stop_removal_test : public destination_test {
protected:
    // Makes `name` (a directory when `directory`) and records it as `which`.
    void make_and_record(stop_removal& removal, made_entry which, const char* name, bool directory = false,
                         bool only_own = false)
    {
        if (directory)
            ASSERT_EQ(::mkdirat(handle.get(), name, 0700), 0);
        else
            write(name);
        // A link would be recorded as itself, not as its target. An ASSERT that fails in here
        // leaves only this helper, not the test that called it.
        struct stat made;
        ASSERT_EQ(::fstatat(handle.get(), name, &made, AT_SYMLINK_NOFOLLOW), 0);
        removal.record(which, handle.get(), name, made, only_own);
    }

    bool exists(const char* name) const { return fs::exists(fs::symlink_status(path(name))); }
};

TEST_F(stop_removal_test, one_list_at_a_time)
{
    {
        stop_removal removal;
        EXPECT_THROW(stop_removal(), std::logic_error);
    }
    EXPECT_NO_THROW(stop_removal());
}

TEST_F(stop_removal_test, removes_only_the_entry_recorded)
{
    stop_removal removal;
    // Replaced after the record: what stands there now is another's, and stays.
    make_and_record(removal, made_entry::copy, "copy");
    // Moved, not deleted: the old inode stays in use, so the new file cannot be given its number.
    fs::rename(path("copy"), path("moved"));
    write("copy", "theirs");
    // 0 does not mean that something was removed, so the file itself is checked too.
    EXPECT_EQ(removal.remove(made_entry::copy), 0);
    EXPECT_EQ(read(path("copy")), "theirs");
    // Forgotten: kept.
    make_and_record(removal, made_entry::copy, "kept");
    removal.forget();
    EXPECT_EQ(removal.remove(made_entry::copy), 0);
    EXPECT_TRUE(exists("kept"));
    // A directory that holds something stays, and stays recorded until it can go.
    make_and_record(removal, made_entry::staging, "staging", true);
    write("staging/inside");
    EXPECT_EQ(removal.remove(made_entry::staging), ENOTEMPTY);
    fs::remove(path("staging/inside"));
    EXPECT_EQ(removal.remove(made_entry::staging), 0);
    EXPECT_FALSE(exists("staging"));
}

TEST_F(stop_removal_test, an_entry_taken_only_while_own_stays_once_another_users)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give an entry to another user";
    stop_removal removal;
    make_and_record(removal, made_entry::staging, "staging", true, true);
    ASSERT_EQ(::chown(path("staging").c_str(), 65534, 65534), 0);
    EXPECT_EQ(removal.remove(made_entry::staging), 0);
    EXPECT_TRUE(exists("staging"));
}

TEST_F(stop_removal_test, a_stop_signal_removes_the_copy_then_its_staging_directory_and_ends_the_run)
{
    // In a child, which the signal ends. SIGHUP is ignored there: it stays ignored.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGHUP, SIG_IGN);
        // SIGHUP has to be ignored already when the list is made, as in a run that was started
        // that way.
        stop_removal removal;
        make_and_record(removal, made_entry::staging, "staging", true);
        // Recorded last but has to be removed first, as the directory can go only once it is
        // empty.
        make_and_record(removal, made_entry::copy, "staging/copy");
        ::raise(SIGHUP);
        ::raise(SIGTERM);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A normal exit would mean that SIGTERM did not end the child; an end by SIGHUP, that it was
    // no longer ignored.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(exists("staging"));
}
