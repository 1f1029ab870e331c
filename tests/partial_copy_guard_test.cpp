#include "partial_copy_guard.hpp"

#include "temp_dir.hpp"

#include <new>
#include <stdexcept>

namespace fs = boost::filesystem;

using partial_copy_guard_test = destination_test;

TEST_F(partial_copy_guard_test, removes_only_the_entry_it_made)
{
    enum class then { nothing, replaced_after_it_was_made, taken_before };
    const struct {
        then what_happens;
        const char* left;
    } rows[] = {
        {then::nothing, nullptr},
        // Held open, so that the inode number of the entry made is not reused.
        {then::replaced_after_it_was_made, "theirs"},
        // The run never made its entry: what stands there is not its own.
        {then::taken_before, "theirs"},
    };
    for (const auto& row : rows) {
        fs::remove(path("copy"));
        if (row.what_happens == then::taken_before)
            write("copy", "theirs");
        partial_copy_guard guard(handle.get(), "copy");
        const unique_fd made = guard.create_file(0600, ec);
        EXPECT_EQ(static_cast<bool>(made), row.what_happens != then::taken_before);
        if (row.what_happens == then::replaced_after_it_was_made) {
            fs::remove(path("copy"));
            write("copy", "theirs");
        }
        EXPECT_TRUE(guard.remove(ec)) << ec.message();
        if (row.left) {
            EXPECT_EQ(read(path("copy")), row.left) << static_cast<int>(row.what_happens);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(path("copy"))));
        }
    }
}

TEST_F(partial_copy_guard_test, one_guard_at_a_time)
{
    {
        partial_copy_guard guard(handle.get(), "copy");
        EXPECT_THROW(partial_copy_guard(handle.get(), "other"), std::logic_error);
    }
    EXPECT_NO_THROW(partial_copy_guard(handle.get(), "other"));
}

TEST_F(partial_copy_guard_test, an_entry_not_kept_goes_with_its_guard)
{
    // Left by an exception (an allocation that failed) or kept by disarm().
    for (const bool kept : {false, true}) {
        fs::remove(path("copy"));
        try {
            partial_copy_guard guard(handle.get(), "copy");
            ASSERT_TRUE(guard.create_file(0600, ec)) << ec.message();
            if (kept)
                guard.disarm();
            throw std::bad_alloc();
        } catch (const std::bad_alloc&) {
        }
        EXPECT_EQ(fs::exists(fs::symlink_status(path("copy"))), kept) << "kept " << kept;
    }
}

TEST_F(partial_copy_guard_test, stages_an_entry_and_places_it)
{
    partial_copy_guard guard(handle.get(), "copy");
    const int staging = guard.stage(ec);
    ASSERT_GE(staging, 0) << ec.message();
    EXPECT_EQ(mode_of(path(".copy.staging")), 0700u);
    ASSERT_TRUE(guard.create([&] { return ::mkdirat(staging, "copy", 0700) == 0; }, ec)) << ec.message();
    struct stat made;
    ASSERT_TRUE(guard.record_by_name(S_IFDIR, made));
    // Taken meanwhile: placed over nothing, and the staged entry goes with the guard.
    write("copy", "theirs");
    EXPECT_FALSE(guard.place(ec));
    EXPECT_EQ(ec.value(), EEXIST);
    EXPECT_TRUE(guard.remove(ec)) << ec.message();
    EXPECT_EQ(read(path("copy")), "theirs");
    EXPECT_FALSE(fs::exists(fs::symlink_status(path(".copy.staging"))));
}

TEST_F(partial_copy_guard_test, clears_only_what_a_stopped_run_leaves)
{
    enum class held { nothing, link, empty_directory, full_directory, file, other_name };
    const struct {
        held what;
        mode_t mode;
        bool is_anothers; // chowned to another user, as root
        bool removed;
    } rows[] = {
        {held::nothing, 0700, false, true},
        {held::link, 0700, false, true},
        {held::empty_directory, 0700, false, true},
        // Never made by a run: kept, whatever holds it.
        {held::full_directory, 0700, false, false},
        {held::file, 0700, false, false},
        {held::other_name, 0700, false, false},
        // Never made so by a run, or another user's.
        {held::nothing, 0755, false, false},
        {held::nothing, 0700, true, false},
    };
    const std::string staging = path(".copy_01.staging");
    for (const auto& row : rows) {
        fs::remove_all(staging);
        ASSERT_TRUE(fs::create_directory(staging));
        ASSERT_EQ(::chmod(staging.c_str(), row.mode), 0);
        if (row.what == held::link)
            fs::create_symlink("/", staging + "/copy_01");
        if (row.what == held::empty_directory || row.what == held::full_directory)
            fs::create_directory(staging + "/copy_01");
        if (row.what == held::full_directory)
            write(".copy_01.staging/copy_01/inside");
        if (row.what == held::file)
            write(".copy_01.staging/copy_01");
        if (row.what == held::other_name)
            fs::create_symlink("/", staging + "/other");
        if (row.is_anothers) {
            if (::geteuid() != 0)
                continue;
            ASSERT_EQ(::chown(staging.c_str(), 65534, 65534), 0);
        }
        remove_leftover_staging(handle.get(), "copy_01");
        EXPECT_EQ(!fs::exists(fs::symlink_status(staging)), row.removed)
            << static_cast<int>(row.what) << " " << std::oct << row.mode << " " << row.is_anothers;
    }
    // A link under the staging name is not followed.
    fs::remove_all(staging);
    fs::create_directory(path("elsewhere"));
    ASSERT_EQ(::chmod(path("elsewhere").c_str(), 0700), 0);
    fs::create_symlink("elsewhere", staging);
    remove_leftover_staging(handle.get(), "copy_01");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(staging)));
    EXPECT_TRUE(fs::is_directory(path("elsewhere")));
}
