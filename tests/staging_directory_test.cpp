/*
 * Covers both ends of a staging directory's life. In a run, an entry is made inside it under the
 * final name, recorded in stop_removal and moved into place, or removed if the name was taken
 * meanwhile. After a stopped run, remove_leftover_staging may clear the directory only when its
 * owner, mode and contents are all such as a run leaves.
 */
#include "staging_directory.hpp"

#include "temp_dir.hpp"

namespace fs = boost::filesystem;

using staging_directory_test = destination_test;

TEST_F(staging_directory_test, stages_an_entry_and_places_it)
{
    // Placed, or taken meanwhile: placed over nothing, and the staged entry goes.
    for (const bool taken : {false, true}) {
        fs::remove_all(path("copy"));
        // Declared before staging, which is given it, so that it outlives staging. It also ends
        // with each round, as a second stop_removal cannot be made while one exists.
        stop_removal removal;
        const std::string name = "copy";
        staging_directory staging(handle.get(), name, removal);
        ASSERT_EQ(staging.make(ec), staging_outcome::staged) << ec.message();
        EXPECT_EQ(mode_of(path(".copy.staging")), 0700u);
        ASSERT_EQ(::mkdirat(staging.handle(), "copy", 0700), 0);
        struct stat made;
        ASSERT_EQ(::fstatat(staging.handle(), "copy", &made, 0), 0);
        removal.record(made_entry::copy, staging.handle(), name.c_str(), made);
        if (taken)
            write("copy", "theirs");
        EXPECT_EQ(staging.place(true, ec), !taken);
        if (taken) {
            EXPECT_EQ(ec.value(), EEXIST);
            // The entry goes first, because a directory that still holds something cannot be
            // removed.
            EXPECT_EQ(removal.remove(made_entry::copy), 0);
            staging.remove();
            EXPECT_EQ(read(path("copy")), "theirs");
        } else {
            EXPECT_TRUE(fs::is_directory(path("copy")));
        }
        // The placed round never calls remove(), so there place() itself has to leave no staging
        // directory behind.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path(".copy.staging")))) << taken;
    }
}

TEST_F(staging_directory_test, clears_only_what_a_stopped_run_leaves)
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
        // Set explicitly, because the mode that create_directory gives depends on the umask.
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
            // Only root can give the directory away. For anyone else the row is skipped, and the
            // remove_all below clears what it made.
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
    // Empty and set to 0700, so it would itself pass for a leftover if the link were followed.
    fs::create_directory(path("elsewhere"));
    ASSERT_EQ(::chmod(path("elsewhere").c_str(), 0700), 0);
    fs::create_symlink("elsewhere", staging);
    remove_leftover_staging(handle.get(), "copy_01");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(staging)));
    EXPECT_TRUE(fs::is_directory(path("elsewhere")));
}
