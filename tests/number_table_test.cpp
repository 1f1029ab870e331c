#include "number_table.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

// A table of `copies` in that listing order.
static number_table table_of(std::initializer_list<found_copy> copies)
{
    number_table table("data");
    for (const found_copy copy : copies)
        table.add(copy);
    return table;
}

// The names of `copies`, in that order.
static std::vector<std::string> names_of(const number_table& table, const std::vector<found_copy>& copies)
{
    std::vector<std::string> names;
    for (const found_copy& copy : copies)
        names.push_back(table.name_of(copy));
    return names;
}

TEST(number_table, takes_the_lowest_beyond_maxnum_lowest_first)
{
    const struct {
        std::initializer_list<found_copy> copies;
        int maxnum;
        std::vector<std::string> taken;
        std::vector<std::string> left;
    } rows[] = {
        {{{1, 2}, {2, 2}, {3, 2}}, 5, {}, {"data_01", "data_02", "data_03"}},
        {{{1, 2}, {2, 2}, {3, 2}}, 3, {}, {"data_01", "data_02", "data_03"}},
        // Listed in no order, as ext4 and f2fs list by hash.
        {{{9, 2}, {3, 2}, {120, 3}, {0, 2}, {7, 2}, {10, 2}},
         2,
         {"data_00", "data_03", "data_07", "data_09"},
         {"data_10", "data_120"}},
        // Of several names of one number, the last listed counts, and only it is taken.
        {{{5, 1}, {5, 2}, {7, 3}}, 2, {}, {"data_05", "data_007"}},
        {{{5, 1}, {5, 2}, {7, 3}}, 1, {"data_05"}, {"data_007"}},
        {{{7, 3}, {5, 2}, {5, 1}}, 1, {"data_5"}, {"data_007"}},
    };
    for (const auto& row : rows) {
        number_table table = table_of(row.copies);
        EXPECT_EQ(names_of(table, table.take_lowest_beyond(row.maxnum)), row.taken) << row.maxnum;
        EXPECT_EQ(table.names(), row.left) << row.maxnum;
    }
}

TEST(number_table, highest_is_the_last_listed_of_the_highest_number)
{
    const number_table table = table_of({{3, 2}, {2147483647, 10}, {1, 2}, {2147483647, 12}});
    EXPECT_EQ(table.name_of(table.highest()), "data_002147483647");
}
