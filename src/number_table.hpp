#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A copy the scan found: its number, and how many digits its name spells it
// with (data_7, data_07 and data_007 are all copy 7).
struct found_copy {
    std::uint32_t number;
    std::uint32_t digits;
};

// The copies of one prefix in a directory: 8 bytes a copy, in listing order,
// ordered only as far as pruning needs. One copy per number counts: of several
// names of one number, the one listed last.
class number_table {
public:
    explicit number_table(std::string prefix) : prefix_(std::move(prefix)) {}

    // Adds the copy listed next.
    void add(found_copy copy);
    const std::string& prefix() const { return prefix_; }
    bool empty() const { return copies_.empty(); }
    // The name of `copy` in the directory.
    std::string name_of(const found_copy& copy) const;
    // The copy with the highest number. The table must not be empty.
    found_copy highest() const;
    // The names that count, one per number, lowest first.
    std::vector<std::string> names() const;
    // Takes the lowest copies out until at most `maxnum` numbers remain, and
    // returns them, lowest first.
    std::vector<found_copy> take_lowest_beyond(int maxnum);

private:
    // One copy per number, ascending, of the names that count.
    std::vector<found_copy> counted() const;

    std::string prefix_;
    std::vector<found_copy> copies_;
    // Every name spelt as this tool writes it: then no two name one number,
    // and no sort is needed to tell which count.
    bool written_spellings_only_ = true;
};
