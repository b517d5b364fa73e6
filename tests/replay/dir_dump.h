// Dumps that are directories, for tests: a temporary directory, and a
// table of directories refused, each case a directory and the refusal that
// names its file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

// A temporary directory, removed with what it holds.
struct temp_dir {
	std::filesystem::path path;
	temp_dir()
	{
		std::string p = std::filesystem::temp_directory_path() /
		                "replay-dir-XXXXXX";
		if (!mkdtemp(p.data()))
			throw std::runtime_error("mkdtemp");
		path = p;
	}
	~temp_dir() { std::filesystem::remove_all(path); }
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;

	void write(const std::string &name, const std::string &text) const
	{
		std::ofstream(path / name, std::ios::binary) << text;
	}
};

struct dir_refusal {
	const char *what;
	std::function<void(const temp_dir &)> fill;
	std::string file; // below the directory, "" for itself
	std::string reason;
};

inline void PrintTo(const dir_refusal &c, std::ostream *os)
{
	*os << c.what;
}

class DirectoryRefusals : public testing::TestWithParam<dir_refusal>
{
};
