#pragma once

#include "file_identity.hpp"
#include "number_table.hpp"

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The highest copy number: names beyond it would read differently on 32-bit
// and 64-bit builds, so they are neither recognised nor written.
constexpr std::uint32_t max_copy_number = 2147483647;

// The name of copy `number`: the prefix unchanged, "_" and at least two digits.
std::string numbered_copy_name(const std::string& prefix, std::uint32_t number);

// The name of the private directory where the entry `name` is made before it
// is placed: ".<name>.staging", never the name of a copy.
std::string staging_name_of(const std::string& name);

// The path a message shows for `name`: the destination as typed, joined with the name.
std::string copy_path(const boost::filesystem::path& dest_dir, const std::string& name);

// The number a file name stands for, or nothing unless the whole name is the
// prefix byte for byte, "_" and one or more ASCII digits (the Perl pattern
// "<prefix>_(\d+)" with the prefix taken literally), and the number is no
// higher than max_copy_number.
std::optional<std::uint32_t> number_of_copy(std::string_view prefix, std::string_view name);

// Lists the directory open as `dir` once and fills `table` with the copies of
// its prefix found there (regular files or links to them) and `next_number` with
// one above the highest; `staged` gets each copy name whose staging directory
// (staging_name_of) stands there, whatever its kind. Returns false, with the
// listing's error in `ec`, when the directory cannot be listed to its end.
bool scan_numbered_copies(int dir, number_table& table, std::uint32_t& next_number, std::vector<std::string>& staged,
                          boost::system::error_code& ec);

// Whether nothing at all, not even a dangling link, stands at `name` in the
// open directory `dir`. When something does, `ec` is "File exists"; when the
// lookup fails for any reason but the name's absence, `ec` holds that reason.
bool name_is_free(int dir, const std::string& name, boost::system::error_code& ec);

// Names copy `number` in `name`, the first number from there whose name is free
// (name_is_free) in the open directory `dir`. A name taken only in another
// spelling, which a filesystem that folds names (casefolding, FAT, exFAT,
// Unicode normalisation) finds for it, is no copy of `prefix`: its number is
// passed over. The directory is listed once, at the first name taken, and no
// more numbers are passed over than that listing holds entries, plus one, so
// that names added during the search cannot hold it. A name taken in its very
// spelling, a search past that bound, and any failed lookup return false with
// the reason in `ec` ("File exists").
bool find_free_name(int dir, const std::string& prefix, std::uint32_t& number, std::string& name,
                    boost::system::error_code& ec);

// A copy that pruning left in place, and why: it is the source, or its deletion
// failed with `reason`.
struct kept_copy {
    std::string name;
    bool is_source;
    boost::system::error_code reason;
};

// What pruning left undone, lowest number first: the copies it kept.
struct prune_outcome {
    std::vector<kept_copy> kept;
};

// Deletes the lowest-numbered copies in `dir` until at most `maxnum` numbers
// remain in `table`, never the file that is `source`.
prune_outcome prune_numbered_copies(int dir, number_table& table, int maxnum, const file_identity& source);
