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
            // Same name, different inode: only the identity of the entry can tell the guard that
            // this file is not its own.
            write("copy", "theirs");
        }
        // Having nothing of its own left to remove counts as success.
        EXPECT_TRUE(guard.remove(ec)) << ec.message();
        if (row.left) {
            EXPECT_EQ(read(path("copy")), row.left) << static_cast<int>(row.what_happens);
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(path("copy"))));
        }
    }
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
            // Both rounds leave through the same exception, so the guard's destructor runs each
            // time and disarm() alone makes the difference.
            throw std::bad_alloc();
        } catch (const std::bad_alloc&) {
        }
        EXPECT_EQ(fs::exists(fs::symlink_status(path("copy"))), kept) << "kept " << kept;
    }
}
