#pragma once

#include <boost/system/error_code.hpp>

#include <cerrno>

// Puts errno in `ec` and returns false: the last words of a step that failed.
inline bool fail_with_errno(boost::system::error_code& ec)
{
    ec.assign(errno, boost::system::system_category());
    return false;
}
