#include "numbered_copies.hpp"

#include "temp_dir.hpp"

#include "unique_fd.hpp"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace fs = boost::filesystem;

// Two digits are a minimum, not a fixed width: 9 becomes data_09 and 100 stays data_100. The
// prefixes with percent signs must come out unchanged, which fails if a prefix is ever used as a
// printf format.
TEST(numbered_copy_name, pads_to_two_digits_and_keeps_the_prefix)
{
    const struct {
        const char* prefix;
        std::uint32_t number;
        const char* name;
    } rows[] = {
        {"data", 1, "data_01"},
        {"data", 9, "data_09"},
        {"data", 10, "data_10"},
        {"data", 100, "data_100"},
        {"data", 2147483647, "data_2147483647"},
        {"a%d", 1, "a%d_01"},
        {"a%s%n", 2, "a%s%n_02"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(numbered_copy_name(row.prefix, row.number), row.name) << row.prefix << " " << row.number;
}

TEST(number_of_copy, recognises_whole_names_of_the_prefix_only)
{
    const struct {
        const char* prefix;
        const char* name;
        std::optional<std::uint32_t> number;
    } rows[] = {
        {"data", "data_01", 1},
        {"data", "data_7", 7},
        {"data", "data_007", 7},
        {"data", "data_0", 0},
        {"data", "data_117", 117},
        {"data", "data_", std::nullopt},
        {"data", "data_12a", std::nullopt},
        {"data", "data_12.bak", std::nullopt},
        {"data", "data-12", std::nullopt},
        {"data", "Data_12", std::nullopt},
        {"data", "xdata_12", std::nullopt},
        {"data", "data_1_2", std::nullopt},
        {"data", "data_ 12", std::nullopt},
        {"data", "data_+12", std::nullopt},
        {"data", "data_12\n", std::nullopt},
        {"data_1", "data_1_2", 2},
        // Characters special to regular expressions stand for themselves.
        {"a+b", "a+b_01", 1},
        {"a+b", "aab_01", std::nullopt},
        {"a.b", "a.b_01", 1},
        {"a.b", "aXb_01", std::nullopt},
        {"(x", "(x_03", 3},
        {"a(b)c", "a(b)c_04", 4},
        {"[ab]", "[ab]_05", 5},
        {"[ab]", "a_05", std::nullopt},
        {"x*", "xxx_01", std::nullopt},
        {"x*", "x*_01", 1},
        {"\\E.", "\\E._02", 2},
        {"^a$|b", "^a$|b_06", 6},
        {"a{2}", "a{2}_07", 7},
        {"a?", "a?_08", 8},
        {"a\\d", "a\\d_09", 9},
        {"a\\d", "a5_09", std::nullopt},
        {"<w>", "<w>_10", 10},
        {"a%d", "a%d_01", 1},
        // Numbers beyond the signed 32-bit range are not copies.
        {"data", "data_2147483647", 2147483647},
        {"data", "data_0002147483647", 2147483647},
        {"data", "data_2147483648", std::nullopt},
        {"data", "data_4294967297", std::nullopt},
        {"data", "data_99999999999", std::nullopt},
        {"data", "data_000000000000000000001", 1},
    };
    for (const auto& row : rows)
        EXPECT_EQ(number_of_copy(row.prefix, row.name), row.number)
            << "prefix '" << row.prefix << "' name '" << row.name << "'";
}

TEST(number_of_copy, reads_back_every_name_it_writes)
{
    const std::vector<std::string> prefixes = {"data", "a+b", "a.b", "(x", "log-1", "\\", "$"};
    for (const auto& prefix : prefixes) {
        for (const std::uint32_t number : {1u, 99u, 100u, 65536u, max_copy_number})
            EXPECT_EQ(number_of_copy(prefix, numbered_copy_name(prefix, number)), number) << prefix;
    }
}

class scan_test : public destination_test {
protected:
    number_table table{"data"};
    std::uint32_t next_number = 0;
    std::vector<std::string> staged;

    bool scan() { return scan_numbered_copies(handle.get(), table, next_number, staged, ec); }
};

TEST_F(scan_test, next_number_is_above_the_highest_and_gaps_stay)
{
    const struct {
        std::vector<const char*> files;
        std::vector<std::string> copies;
        std::uint32_t next_number;
    } rows[] = {
        {{}, {}, 1},
        {{"data_02", "data_9", "data_x", "other_50"}, {"data_02", "data_9"}, 10},
        // Copy 0 is a copy, and does not raise the next number.
        {{"data_0"}, {"data_0"}, 1},
        {{"data_05", "data_2147483648"}, {"data_05"}, 6},
        {{"data_0007", "data_000000000000000000001", "data_2147483647"},
         {"data_000000000000000000001", "data_0007", "data_2147483647"},
         2147483648u},
    };
    for (const auto& row : rows) {
        for (const char* file : row.files)
            write(file);
        // A listing reads its descriptor to the end: one each.
        number_table found("data");
        const unique_fd fresh(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(scan_numbered_copies(fresh.get(), found, next_number, staged, ec)) << ec.message();
        EXPECT_EQ(found.names(), row.copies) << row.files.size() << " files";
        EXPECT_EQ(next_number, row.next_number) << row.files.size() << " files";
        for (const char* file : row.files)
            fs::remove(path(file));
    }
}

TEST_F(scan_test, takes_regular_files_and_links_to_them_only)
{
    write("target");
    write("data_01");
    fs::create_directory(path("data_02"));
    fs::create_symlink("target", path("data_03"));
    fs::create_symlink("missing", path("data_04"));
    fs::create_symlink("data_02", path("data_05"));
    ASSERT_EQ(mkfifo(path("data_06").c_str(), 0600), 0);
    ASSERT_TRUE(scan());
    EXPECT_EQ(table.names(), (std::vector<std::string>{"data_01", "data_03"}));
    EXPECT_EQ(next_number, 4u);
}

TEST_F(scan_test, lists_the_staging_directories_of_its_prefix_only)
{
    for (const char* name : {".data_03.staging", ".data_7.staging", ".data_x.staging", ".other_01.staging",
                             ".data_04.stage", "data_05.staging", ".data_06"})
        fs::create_directory(path(name));
    write(".data_08.staging");
    ASSERT_TRUE(scan());
    std::sort(staged.begin(), staged.end());
    // Of any kind: what it is, is for the one who clears it to check.
    EXPECT_EQ(staged, (std::vector<std::string>{"data_03", "data_08", "data_7"}));
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(next_number, 1u);
}

TEST_F(scan_test, number_beyond_the_range_is_not_a_copy)
{
    write("data_05");
    write("data_2147483648");
    ASSERT_TRUE(scan());
    EXPECT_EQ(table.names(), (std::vector<std::string>{"data_05"}));
    EXPECT_EQ(next_number, 6u);
}

TEST_F(scan_test, lists_the_directory_it_holds_after_its_path_moved)
{
    write("data_01");
    fs::rename(dir, dir.string() + "-moved");
    fs::create_directory(dir);
    write("data_07");
    ASSERT_TRUE(scan());
    EXPECT_EQ(table.names(), (std::vector<std::string>{"data_01"}));
    fs::remove_all(dir.string() + "-moved");
}

// A slash is added only where the destination does not end in one; slashes already typed are kept,
// even doubled.
TEST(copy_path, joins_the_destination_as_typed)
{
    EXPECT_EQ(copy_path("logs", "data_01"), "logs/data_01");
    EXPECT_EQ(copy_path("logs/", "data_01"), "logs/data_01");
    EXPECT_EQ(copy_path("logs//", "data_01"), "logs//data_01");
}

class prune_test : public destination_test {
protected:
    // A table of the copies `numbers`, in that listing order, as the tool names them.
    number_table copies(std::initializer_list<std::uint32_t> numbers)
    {
        number_table table("data");
        for (const std::uint32_t number : numbers) {
            const std::string name = numbered_copy_name("data", number);
            table.add({number, static_cast<std::uint32_t>(name.size() - 5)});
            write(name);
        }
        return table;
    }
    // The file a path leads to; a missing one is no file of the directory.
    file_identity identity(const std::string& name)
    {
        struct stat st;
        return ::stat(path(name).c_str(), &st) == 0 ? file_identity{st.st_dev, st.st_ino} : file_identity{0, 0};
    }
    prune_outcome prune(number_table& table, int maxnum, const std::string& source)
    {
        return prune_numbered_copies(handle.get(), table, maxnum, identity(source));
    }
};

// The copies left in the directory, lowest first.
static std::vector<std::string> left_in(const fs::path& dir)
{
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir))
        left.push_back(entry.path().filename().string());
    // A directory iterator promises no order. With two-digit numbers, sorting by name is also
    // sorting by number.
    std::sort(left.begin(), left.end());
    return left;
}

TEST_F(prune_test, deletes_the_lowest_beyond_maxnum)
{
    // A copy gone before its deletion is no error: it is what the deletion wanted.
    const struct {
        std::initializer_list<std::uint32_t> copies;
        const char* gone_before;
        int maxnum;
        std::vector<std::string> left;
    } rows[] = {
        {{1, 2, 3, 4, 5}, nullptr, 3, {"data_03", "data_04", "data_05"}},
        {{1, 2, 3}, nullptr, 5, {"data_01", "data_02", "data_03"}},
        {{1, 2}, "data_01", 1, {"data_02"}},
    };
    for (const auto& row : rows) {
        for (const auto& name : left_in(dir))
            fs::remove(path(name));
        number_table table = copies(row.copies);
        if (row.gone_before)
            fs::remove(path(row.gone_before));
        const prune_outcome pruned = prune(table, row.maxnum, "source");
        EXPECT_TRUE(pruned.kept.empty()) << row.maxnum;
        EXPECT_EQ(left_in(dir), row.left) << row.maxnum;
        EXPECT_EQ(table.names().size(), row.left.size()) << row.maxnum;
    }
}

TEST_F(prune_test, a_directory_that_took_the_name_is_not_deleted)
{
    number_table table = copies({1, 2});
    fs::remove(path("data_01"));
    fs::create_directory(path("data_01"));
    const prune_outcome pruned = prune(table, 1, "source");
    ASSERT_EQ(pruned.kept.size(), 1u);
    EXPECT_EQ(pruned.kept[0].name, "data_01");
    EXPECT_FALSE(pruned.kept[0].is_source);
    // EISDIR is Linux's answer to unlinking a directory. A removal that also accepts empty
    // directories would have deleted this one.
    EXPECT_EQ(pruned.kept[0].reason.value(), EISDIR);
    EXPECT_TRUE(fs::is_directory(path("data_01")));
}

TEST_F(prune_test, never_deletes_the_source)
{
    // The source as the copy itself, as a link to the copy, and as the file a link copy leads to.
    fs::create_symlink("data_01", path("link"));
    write("real");
    for (const char* source : {"data_01", "link", "real"}) {
        number_table table = copies({1, 2});
        if (source == std::string("real")) {
            fs::remove(path("data_01"));
            fs::create_symlink("real", path("data_01"));
        }
        const prune_outcome pruned = prune(table, 1, source);
        ASSERT_EQ(pruned.kept.size(), 1u) << source;
        EXPECT_EQ(pruned.kept[0].name, "data_01");
        EXPECT_TRUE(pruned.kept[0].is_source) << source;
        EXPECT_TRUE(fs::exists(fs::symlink_status(path("data_01")))) << source;
        EXPECT_EQ(table.names(), (std::vector<std::string>{"data_02"}));
        fs::remove(path("data_01"));
    }
}

TEST_F(prune_test, deleting_a_link_copy_leaves_its_target)
{
    write("target", "keep");
    number_table table = copies({2});
    fs::create_symlink("target", path("data_01"));
    table.add({1, 2});
    EXPECT_TRUE(prune(table, 1, "unrelated").kept.empty());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("data_01"))));
    EXPECT_EQ(read(path("target")), "keep");
}

using name_is_free_test = destination_test;

TEST_F(name_is_free_test, anything_standing_there_takes_the_name)
{
    EXPECT_TRUE(name_is_free(handle.get(), "free", ec));
    fs::create_symlink("nowhere", path("dangling"));
    // A check that follows links would find nothing behind this one and call the name free.
    EXPECT_FALSE(name_is_free(handle.get(), "dangling", ec));
    EXPECT_EQ(ec.value(), EEXIST);
    ec.clear();
    // 300 bytes exceed the usual limit of 255 for a name. A lookup that fails for another reason
    // than absence must not count as a free name.
    EXPECT_FALSE(name_is_free(handle.get(), std::string(300, 'x'), ec));
    EXPECT_EQ(ec.value(), ENAMETOOLONG);
}

// Where nothing folds names, a taken name is taken in its very spelling: the run
// names it and stops; a free one is taken as it is.
TEST_F(name_is_free_test, a_name_taken_in_its_own_spelling_is_not_passed_over)
{
    fs::create_symlink("nowhere", path("data_03"));
    std::uint32_t number = 3;
    std::string name;
    EXPECT_FALSE(find_free_name(handle.get(), "data", number, name, ec));
    EXPECT_EQ(ec.value(), EEXIST);
    EXPECT_EQ(name, "data_03");
    EXPECT_EQ(number, 3u);
    number = 4;
    EXPECT_TRUE(find_free_name(handle.get(), "data", number, name, ec)) << ec.message();
    EXPECT_EQ(name, "data_04");
}
