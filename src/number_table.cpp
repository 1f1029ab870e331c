#include "number_table.hpp"

#include <algorithm>

// The digits numbered_copy_name writes for `number`: two at least.
static std::uint32_t written_digits(std::uint32_t number)
{
    std::uint32_t digits = 2;
    for (std::uint32_t rest = number / 100; rest != 0; rest /= 10)
        ++digits;
    return digits;
}

void number_table::add(found_copy copy)
{
    copies_.push_back(copy);
    if (copy.digits != written_digits(copy.number))
        written_spellings_only_ = false;
}

std::string number_table::name_of(const found_copy& copy) const
{
    const std::string digits = std::to_string(copy.number);
    return prefix_ + "_" + std::string(copy.digits - digits.size(), '0') + digits;
}

static bool lower(const found_copy& a, const found_copy& b)
{
    return a.number < b.number;
}

found_copy number_table::highest() const
{
    // The last of the highest, as the last listed counts.
    found_copy top = copies_.front();
    for (const found_copy& copy : copies_)
        if (copy.number >= top.number)
            top = copy;
    return top;
}

std::vector<found_copy> number_table::counted() const
{
    std::vector<found_copy> sorted = copies_;
    // A stable sort keeps the listing's order among the names of one number.
    std::stable_sort(sorted.begin(), sorted.end(), lower);
    std::vector<found_copy> one_each;
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (i + 1 == sorted.size() || sorted[i + 1].number != sorted[i].number)
            one_each.push_back(sorted[i]);
    return one_each;
}

std::vector<std::string> number_table::names() const
{
    std::vector<std::string> names;
    for (const found_copy& copy : counted())
        names.push_back(name_of(copy));
    return names;
}

std::vector<found_copy> number_table::take_lowest_beyond(int maxnum)
{
    const std::size_t keep = static_cast<std::size_t>(std::max(maxnum, 0));
    if (copies_.size() <= keep)
        return {};
    if (!written_spellings_only_) {
        copies_ = counted();
        written_spellings_only_ = true;
        if (copies_.size() <= keep)
            return {};
    }
    // Numbers are distinct here: only the lowest beyond `keep` are ordered, so
    // a run that prunes one copy of a million sorts one.
    const auto end = copies_.begin() + static_cast<std::ptrdiff_t>(copies_.size() - keep);
    std::nth_element(copies_.begin(), end, copies_.end(), lower);
    std::sort(copies_.begin(), end, lower);
    std::vector<found_copy> lowest(copies_.begin(), end);
    copies_.erase(copies_.begin(), end);
    return lowest;
}
