#pragma once

#include "unique_fd.hpp"

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include <sys/stat.h>

#include <fcntl.h>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

// A fixture that owns a fresh temporary directory for each test.
class temp_dir_test : public ::testing::Test {
protected:
    temp_dir_test()
        : dir(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("rotcopy-%%%%-%%%%"))
    {
        boost::filesystem::create_directory(dir);
    }
    ~temp_dir_test() override
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }

    std::string path(const std::string& name) const { return (dir / name).string(); }

    std::string write(const std::string& name, const std::string& content = "x") const
    {
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }

    static std::string read(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    boost::filesystem::path dir;
};

// A temporary directory open as the destination, as the run opens it.
class destination_test : public temp_dir_test {
protected:
    destination_test() : handle(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

    // The permission bits of `file` itself, or 0 when it is missing.
    static mode_t mode_of(const std::string& file)
    {
        struct stat st;
        return ::lstat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    unique_fd handle;
    boost::system::error_code ec;
};
