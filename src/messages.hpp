#pragma once

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <string>

// Every line the tool prints, one function each, all to standard error; the
// man page's DIAGNOSTICS lists them one for one, in this order. Paths are printed as built:
// the source and the destination as typed, a copy as the destination joined
// with its name.
namespace message {

void usage(const char* program);
void source_missing(const boost::filesystem::path& source);
void prefix_empty(const std::string& prefix);
void prefix_has_slash(const std::string& prefix);
void maxnum_too_small(int maxnum);
void cannot_create_dir(const boost::filesystem::path& dest_dir);
void cannot_list_dir(const boost::filesystem::path& dest_dir, const boost::system::error_code& reason);
void no_number_left(const std::string& highest_copy);
void out_of_memory();
// Any other exception: a fault of the tool's own, still ended in order.
void unexpected(const char* what);
void lock_timed_out(const boost::filesystem::path& dest_dir, int seconds);
void cannot_delete(const std::string& copy, const boost::system::error_code& reason);
void copy_is_source(const std::string& copy);
void copied(const boost::filesystem::path& source, const std::string& copy);
void copy_failed(const boost::filesystem::path& source, const std::string& copy,
                 const boost::system::error_code& reason);

} // namespace message
