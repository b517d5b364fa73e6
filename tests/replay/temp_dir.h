// A temporary directory for dumps that are directories, removed with what
// it holds.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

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
