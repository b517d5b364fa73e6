// Feeds every file of the given corpus folders (or the given files) to a
// fuzz target once, so that saved inputs are checked without libFuzzer:
// with g++, in plain and sanitized builds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(
    const std::uint8_t *data, std::size_t size);

namespace fs = std::filesystem;

static std::vector<fs::path> inputs(const fs::path &arg)
{
	std::vector<fs::path> out;

	if (!fs::is_directory(arg))
		return {arg};
	for (const fs::directory_entry &e : fs::directory_iterator(arg))
		if (e.is_regular_file())
			out.push_back(e.path());
	std::sort(out.begin(), out.end());
	return out;
}

int main(int argc, char **argv)
{
	std::size_t count = 0;

	if (argc < 2) {
		std::fputs("usage: fuzz_replay_TARGET corpus-folder|file...\n",
		    stderr);
		return 2;
	}
	for (int i = 1; i < argc; i++) {
		for (const fs::path &p : inputs(argv[i])) {
			std::ifstream in(p, std::ios::binary);
			if (!in) {
				std::fprintf(
				    stderr, "cannot read %s\n", p.c_str());
				return 1;
			}
			std::string data{std::istreambuf_iterator<char>(in),
			    std::istreambuf_iterator<char>()};
			LLVMFuzzerTestOneInput(
			    reinterpret_cast<const std::uint8_t *>(data.data()),
			    data.size());
			count++;
		}
	}
	// A corpus that went missing must not pass for a clean one.
	if (count == 0) {
		std::fputs("no inputs\n", stderr);
		return 1;
	}
	std::printf("%zu inputs replayed\n", count);
	return 0;
}
