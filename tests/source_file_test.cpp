/*
 * Checks that source_file settles on an inode when it is opened: open looks the path up without
 * following a final link, and open_for_reading then reads that same inode, whatever the path names
 * by then.
 */
#include "source_file.hpp"

#include "temp_dir.hpp"

#include <unistd.h>

namespace fs = boost::filesystem;

using source_file_test = destination_test;

TEST_F(source_file_test, a_link_is_looked_up_as_itself)
{
    write("target", "secret");
    fs::create_symlink("target", path("link"));
    source_file source;
    ASSERT_TRUE(source.open(path("link"), ec));
    EXPECT_EQ(source.kind(), source_kind::link);
    std::string target;
    ASSERT_TRUE(source.read_link(target, ec));
    EXPECT_EQ(target, "target");
}

TEST_F(source_file_test, takes_the_file_the_path_leads_to_at_the_lookup)
{
    // Saved again by a temporary name and a rename: the new file is the source.
    write("source", "first");
    write("source.tmp", "saved again");
    fs::rename(path("source.tmp"), path("source"));
    source_file source;
    ASSERT_TRUE(source.open(path("source"), ec)) << ec.message();
    const unique_fd in = source.open_for_reading(ec);
    ASSERT_TRUE(in) << ec.message();
    char buffer[32];
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    // A failed read gives -1, which would become a huge length if cast as it is.
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "saved again");
    fs::remove(path("source"));
    // Opened again, the same object has to look the path up afresh, not go back to the file it
    // held.
    EXPECT_FALSE(source.open(path("source"), ec));
    EXPECT_EQ(ec.value(), ENOENT);
}

TEST_F(source_file_test, reads_the_file_looked_up_after_its_path_was_swapped)
{
    write("source", "looked up");
    write("other", "swapped in");
    source_file source;
    ASSERT_TRUE(source.open(path("source"), ec));
    // The rename takes away the first file's only name, so its text can come only from what open
    // took hold of.
    fs::rename(path("other"), path("source"));
    const unique_fd in = source.open_for_reading(ec);
    ASSERT_TRUE(in) << ec.message();
    char buffer[32];
    const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0), "looked up");
}
