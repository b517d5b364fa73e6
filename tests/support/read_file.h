// A file's whole contents, for the tests that compare what a program prints
// with a saved table, or build a dump from a saved one.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace support
{

// Throws std::runtime_error when the file can't be read.
inline std::string read_file(const std::filesystem::path &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw std::runtime_error("can't read " + path.string());
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

} // namespace support
