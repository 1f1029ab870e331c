/*
 * Copies files, pipes, directories and a device to the name "copy" and checks the reported outcome
 * together with what is then on disk. Cases that don't care about the lock use the copy() that
 * takes its own; the last case passes one in, to see whether it is still held after the call.
 */
#include "copy_with_fallback.hpp"

#include "temp_dir.hpp"

#include <sys/file.h>
#include <sys/stat.h>

namespace fs = boost::filesystem;

constexpr std::chrono::milliseconds no_wait{0};

class copy_with_fallback_test : public destination_test {
protected:
    copy_outcome copy(const std::string& path, directory_lock& lock)
    {
        source_file source;
        // ADD_FAILURE records the error and goes on, since gtest's ASSERT macros cannot be used in
        // a function that returns a value.
        if (!source.open(path, ec))
            ADD_FAILURE() << path << ": " << ec.message();
        return copy_with_fallback(source, handle.get(), "copy", lock);
    }

    copy_outcome copy(const std::string& path)
    {
        directory_lock lock(handle.get(), no_wait);
        return copy(path, lock);
    }
};

TEST_F(copy_with_fallback_test, failed_copy_keeps_what_stood_there)
{
    // A directory standing under the new name: a regular file's copy fails on
    // it, and so does a pipe's, whose only copy is the byte copy: its own
    // error, not the refusal of the kind, is the reason.
    write("source", "new");
    // Opening the source doesn't block on this pipe, though it has no writer: source_file opens
    // the data of regular files only.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    fs::create_directory(path("copy"));
    write("copy/inside", "old");
    for (const char* source : {"source", "pipe"}) {
        const copy_outcome outcome = copy(path(source));
        EXPECT_EQ(outcome.result, copy_result::failed) << source;
        EXPECT_EQ(outcome.reason.value(), EEXIST) << source << ": " << outcome.reason.message();
        EXPECT_FALSE(outcome.partial_copy_left) << source;
        EXPECT_EQ(read(path("copy/inside")), "old") << source;
    }
}

TEST_F(copy_with_fallback_test, directory_takes_the_source_bits_under_any_umask)
{
    // The set covers setgid (02775) and sticky (01755) as well as plain bits. Under umask 022, a
    // bare mkdir with 0777 would give 0755.
    for (const mode_t bits : {0777u, 02775u, 01755u, 0700u}) {
        for (const mode_t mask : {022u, 077u}) {
            fs::remove(path("source"));
            fs::remove(path("copy"));
            ASSERT_EQ(::mkdir(path("source").c_str(), 0700), 0);
            // mkdir's mode is subject to the umask, while chmod sets the bits exactly.
            ASSERT_EQ(::chmod(path("source").c_str(), bits), 0);
            const mode_t old_umask = ::umask(mask);
            const copy_outcome outcome = copy(path("source"));
            ::umask(old_umask);
            EXPECT_EQ(outcome.result, copy_result::made) << outcome.reason.message();
            EXPECT_EQ(mode_of(path("copy")), bits) << std::oct << bits << " umask " << mask;
        }
    }
}

TEST_F(copy_with_fallback_test, byte_copy_lets_the_lock_go_once_its_file_exists)
{
    // A device has no copy of its own kind: the byte copy makes it.
    const struct {
        bool name_taken;
        copy_result result;
        // Whether a second flock succeeds after the copy, while `lock` is still in scope.
        bool lock_free_after;
    } rows[] = {
        {false, copy_result::made_by_bytes, true},
        {true, copy_result::failed, false},
    };
    for (const auto& row : rows) {
        fs::remove(path("copy"));
        if (row.name_taken)
            write("copy", "old");
        directory_lock lock(handle.get(), no_wait);
        ASSERT_EQ(lock.outcome(), lock_outcome::locked);
        EXPECT_EQ(copy("/dev/null", lock).result, row.result);
        // flock belongs to the open file description, so a fresh open of the directory competes
        // with `lock` even within one process; a duplicate of its descriptor would share the lock
        // and prove nothing.
        const unique_fd other(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
        EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB) == 0, row.lock_free_after) << "name taken " << row.name_taken;
    }
}
