/*
 * Runs walk_path over a small real tree and judges each walk by the inode it ends at, so that
 * links, ".." and doubled slashes are compared by the entry reached, not by text. The fixture
 * opens the temporary directory as the start of relative walks and keeps the last outcome in found
 * and ec. Each walk resets both, so a test has to read them before it walks again. The cases go
 * from plain resolution through errors and the link limit to link ownership and links to the
 * process's own descriptors.
 */
#include "path_walk.hpp"

#include "temp_dir.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

namespace fs = boost::filesystem;

class path_walk_test : public temp_dir_test {
protected:
    path_walk_test() : root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))
    {
        fs::create_directories(dir / "a/b");
        write("a/b/file", "in b");
    }

    // Walks `path` from the temporary directory; the inode found, or 0.
    ino_t walk(const std::string& path, walk_options options = {})
    {
        found = walked_path();
        ec.clear();
        struct stat st;
        // A failed fstat also gives 0 but leaves ec as walk_path set it, so a test of a refusal
        // checks ec as well.
        if (!walk_path(root.get(), path, options, found, ec) || ::fstat(found.file.get(), &st) != 0)
            return 0;
        return st.st_ino;
    }

    // Uses lstat, so a link gives its own inode. A missing name gives 0, the same as a failed
    // walk, so the expected names have to exist or the two would compare equal.
    ino_t inode(const std::string& name) const
    {
        struct stat st;
        return ::lstat(path(name).c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // A chain of `count` links, link_1 to link_count, ending at a/b/file.
    void chain(int count)
    {
        // Following link_N takes N links: link_3 leads to link_2, that to link_1, and that to
        // a/b/file.
        fs::create_symlink("a/b/file", path("link_1"));
        for (int i = 2; i <= count; ++i)
            fs::create_symlink("link_" + std::to_string(i - 1), path("link_" + std::to_string(i)));
    }

    unique_fd root;
    walked_path found;
    boost::system::error_code ec;
};

TEST_F(path_walk_test, components_as_the_kernel_reads_them)
{
    fs::create_symlink("a", path("to_a"));
    fs::create_symlink("to_a", path("to_to_a"));
    fs::create_symlink("a/b", path("to_b"));
    // Read from a/b, where the link stands, so a/b/up is a.
    fs::create_symlink("..", path("a/b/up"));
    fs::create_symlink(path("a/b"), path("abs_b"));
    const struct {
        const char* path;
        const char* leads_to;
    } rows[] = {
        {"a/b/file", "a/b/file"},
        {"a//b///file", "a/b/file"},
        {"./a/./b/file", "a/b/file"},
        {"a/b/../b/file", "a/b/file"},
        {"a/b/", "a/b"},
        {"a/b/.", "a/b"},
        {"a/b/..", "a"},
        {".", "."},
        {"to_a/b/file", "a/b/file"},
        {"to_to_a/b/file", "a/b/file"},
        {"to_a/../a/b/file", "a/b/file"},
        {"to_a/", "a"},
        // ".." goes back the way the walk came, through a link's target too.
        {"a/./..", "."},
        {"a/b/../..", "."},
        {"to_b/..", "a"},
        {"a/b/up/b/file", "a/b/file"},
        {"a/b/up/..", "."},
        {"abs_b/..", "a"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(walk(row.path), inode(row.leads_to)) << row.path << ": " << ec.message();
    }
    EXPECT_EQ(walk(path("a/b/file")), inode("a/b/file")) << "an absolute path";
    struct stat top;
    ASSERT_EQ(::stat("/", &top), 0);
    EXPECT_EQ(walk("/"), top.st_ino);
    EXPECT_EQ(walk("to_a/b/file"), inode("a/b/file"));
    EXPECT_EQ(found.name, "file") << "the name it stands under";
    // Above the start, ".." is its parent's.
    EXPECT_EQ(walk("../" + dir.filename().string() + "/a"), inode("a"));
}

TEST_F(path_walk_test, a_final_link_is_followed_only_when_asked)
{
    fs::create_symlink("a/b/file", path("link"));
    EXPECT_EQ(walk("link"), inode("link"));
    EXPECT_EQ(walk("link", walk_options{true, false}), inode("a/b/file"));
    // The name is that of the link's target, not the last one in the path walked.
    EXPECT_EQ(found.name, "file");
}

TEST_F(path_walk_test, refusals_carry_the_kernels_errors)
{
    fs::create_symlink("nowhere", path("dangling"));
    // A trailing slash asks for a directory, so a/b/file/ fails as a/b/file/x does, although the
    // file exists.
    const struct {
        const char* path;
        int error;
    } rows[] = {
        {"", ENOENT},           {"missing", ENOENT},    {"a/missing/file", ENOENT}, {"a/b/file/x", ENOTDIR},
        {"a/b/file/", ENOTDIR}, {"dangling/x", ENOENT},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(walk(row.path), 0u) << row.path;
        EXPECT_EQ(ec.value(), row.error) << row.path << ": " << ec.message();
    }
}

TEST_F(path_walk_test, at_most_forty_links_in_one_path)
{
    chain(41);
    // link_40 takes exactly forty links and is still allowed; link_41 takes one more and gets
    // ELOOP.
    EXPECT_EQ(walk("link_40", walk_options{true, false}), inode("a/b/file")) << ec.message();
    EXPECT_EQ(walk("link_41", walk_options{true, false}), 0u);
    EXPECT_EQ(ec.value(), ELOOP);
    // In the middle of a path link_40 is followed without being asked for. ENOTDIR, not ELOOP,
    // shows that the walk got as far as a/b/file, which cannot hold x.
    EXPECT_EQ(walk("link_40/x"), 0u) << "41 with the one the path names";
    EXPECT_EQ(ec.value(), ENOTDIR);
}

TEST_F(path_walk_test, makes_the_missing_directories_of_the_path_only)
{
    fs::create_symlink("gone/sub", path("dangling"));
    const walk_options make{true, true};
    EXPECT_NE(walk("a/new/newer/", make), 0u) << ec.message();
    EXPECT_TRUE(found.created);
    EXPECT_TRUE(fs::is_directory(path("a/new/newer")));
    EXPECT_NE(walk("a/b", make), 0u);
    EXPECT_FALSE(found.created) << "nothing was missing";
    // A link's target is never made, as create_directories never makes it.
    EXPECT_EQ(walk("dangling", make), 0u);
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_FALSE(fs::exists(path("gone")));
}

TEST_F(path_walk_test, root_follows_only_its_own_links_and_the_callers)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a link another owner";
    fs::create_symlink("a", path("theirs"));
    fs::create_symlink("a", path("roots"));
    // lchown changes the link itself; chown would follow it and give away the directory a instead.
    ASSERT_EQ(::lchown(path("theirs").c_str(), 65534, 65534), 0);
    // Both links lead to a and differ only in their owner, so nothing else can explain the refusal
    // below.
    EXPECT_EQ(walk("roots/b/file"), inode("a/b/file"));
    EXPECT_EQ(walk("theirs/b/file"), 0u);
    EXPECT_EQ(ec.value(), EACCES);
    EXPECT_TRUE(found.refused_link);
    EXPECT_EQ(walk("theirs", walk_options{true, false}), 0u) << "a final link followed is checked too";
    EXPECT_EQ(ec.value(), EACCES);
    EXPECT_EQ(walk("theirs"), inode("theirs")) << "a final link kept is only looked at";
    // One made during the walk, under a name the walk was to make, is refused as well.
    EXPECT_EQ(walk("theirs/new", walk_options{true, true}), 0u);
    // The new directory would appear here if the link had been followed.
    EXPECT_FALSE(fs::exists(path("a/new")));
}

// A link to one of the process's descriptors leads to what the descriptor
// holds, and only to one that came to the process without close-on-exec.
TEST_F(path_walk_test, a_link_to_an_own_descriptor_leads_to_what_it_holds)
{
    // Plain pipe() leaves close-on-exec off, as on a descriptor handed over by a caller. pipe2
    // sets it on own, whose ends therefore have to look absent.
    int callers[2], own[2];
    ASSERT_EQ(::pipe(callers), 0);
    ASSERT_EQ(::pipe2(own, O_CLOEXEC), 0);
    const unique_fd caller_read(callers[0]), caller_write(callers[1]), own_read(own[0]), own_write(own[1]);
    const unique_fd subdir(::open(path("a").c_str(), O_RDONLY | O_DIRECTORY)); // without close-on-exec
    struct stat pipe_st;
    ASSERT_EQ(::fstat(callers[0], &pipe_st), 0);
    const std::string number = std::to_string(callers[0]);
    fs::create_symlink("/proc/self/fd/" + number, path("to_pipe"));
    fs::create_symlink("a/b/file", path(number)); // a look-alike outside /proc
    const walk_options follow{true, false};
    // A leads_to of 0 means only that the walk has to find something. descriptor is the number the
    // walk has to report, or -1 for none: the last row only passes through a descriptor on its way
    // to a file, so it expects -1.
    const struct {
        std::string path;
        walk_options options;
        ino_t leads_to;
        int descriptor;
    } rows[] = {
        {"/proc/self/fd/" + number, follow, pipe_st.st_ino, callers[0]},
        {"/proc/thread-self/fd/" + number, follow, pipe_st.st_ino, callers[0]},
        {"to_pipe", follow, pipe_st.st_ino, callers[0]},
        {"/proc/self/fd/" + number, {}, 0, -1}, // not followed: the link itself
        {number, follow, inode("a/b/file"), -1},
        {"/proc/self/fd/" + std::to_string(subdir.get()) + "/b/file", {}, inode("a/b/file"), -1},
    };
    for (const auto& row : rows) {
        const ino_t found_inode = walk(row.path, row.options);
        EXPECT_NE(found_inode, 0u) << row.path << ": " << ec.message();
        if (row.leads_to != 0) {
            EXPECT_EQ(found_inode, row.leads_to) << row.path;
        }
        EXPECT_EQ(found.descriptor, row.descriptor) << row.path;
    }
    // own[0] is open but close-on-exec, while 1000 is assumed not to be open at all. Both have to
    // give the same ENOENT.
    for (const int missing : {own[0], 1000})
        for (const std::string& link :
             {"/proc/self/fd/" + std::to_string(missing), "/dev/fd/" + std::to_string(missing)}) {
            EXPECT_EQ(walk(link, follow), 0u) << link << " is no descriptor the caller passed";
            EXPECT_EQ(ec.value(), ENOENT) << link << ": " << ec.message();
        }
}
