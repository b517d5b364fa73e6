// A directory of tolvi's tables, cpuN.txt each, replayed as processors N.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>

#include "parsed.h"

namespace fs = std::filesystem;

namespace
{

const std::string header = "Leaf     Subleaf    EAX            EBX         "
                           "   ECX            EDX            \n";
// Leaf 0 alone, which reports no leaf above it.
const std::string table = header +
                          "00000000 00000000:  00000000 ....  756e6547 Genu  "
                          "6c65746e ntel  49656e69 ineI\n";

// A temporary directory, removed with what it holds.
struct temp_dir {
	fs::path path;
	temp_dir()
	{
		std::string p = fs::temp_directory_path() / "replay-dir-XXXXXX";
		if (!mkdtemp(p.data()))
			throw std::runtime_error("mkdtemp");
		path = p;
	}
	~temp_dir() { fs::remove_all(path); }
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;

	void write(const std::string &name, const std::string &text) const
	{
		std::ofstream(path / name, std::ios::binary) << text;
	}
};

std::variant<replay::machine, replay::error> load(const temp_dir &d)
{
	return replay::load(d.path.string() + "/");
}

TEST(Directory, EachTableIsTheProcessorItsNameSays)
{
	temp_dir d;
	d.write("cpu0.txt", table);
	d.write("cpu16.txt", table + "FAULT read 1\n");
	d.write("cpu2.txt", table);

	auto v = load(d);
	ASSERT_TRUE(std::holds_alternative<replay::machine>(v))
	    << std::get<replay::error>(v).what();
	const replay::machine &m = std::get<replay::machine>(v);
	ASSERT_EQ(m.cpus.size(), 3u);
	EXPECT_EQ(m.cpus[0].number, 0u);
	EXPECT_EQ(m.cpus[1].number, 2u);
	EXPECT_EQ(m.cpus[2].number, 16u);
	EXPECT_EQ(m.cpus[2].leaves, m.cpus[0].leaves);
	EXPECT_EQ(m.cpus[2].fault.reads.size(), 1u);
	EXPECT_EQ(replay::find_cpu(m, 1), nullptr);
}

struct dir_refusal {
	const char *what;
	std::function<void(const temp_dir &)> fill;
	std::string file; // below the directory, "" for itself
	std::string reason;
};

void PrintTo(const dir_refusal &c, std::ostream *os)
{
	*os << c.what;
}

class DirectoryRefusals : public testing::TestWithParam<dir_refusal>
{
};

TEST_P(DirectoryRefusals, NameTheFile)
{
	const dir_refusal &c = GetParam();
	temp_dir d;
	c.fill(d);
	auto v = load(d);
	ASSERT_TRUE(std::holds_alternative<replay::error>(v)) << c.what;
	std::string want = d.path.string();
	if (!c.file.empty())
		want += "/" + c.file;
	EXPECT_EQ(std::get<replay::error>(v).what(), want + c.reason);
}

const std::string bad_name =
    ": not a processor's table: expected cpuN.txt, N from 0 to 65535";

INSTANTIATE_TEST_SUITE_P(Load, DirectoryRefusals,
    testing::Values(dir_refusal{"empty", [](const temp_dir &) {}, "",
                        ": empty dump: no processors"},
        dir_refusal{"another file",
            [](const temp_dir &d) {
	            d.write("cpu0.txt", table);
	            d.write("notes.txt", "");
            },
            "notes.txt", bad_name},
        dir_refusal{"a leading zero",
            [](const temp_dir &d) { d.write("cpu01.txt", table); }, "cpu01.txt",
            bad_name},
        dir_refusal{"a number past 65535",
            [](const temp_dir &d) { d.write("cpu65536.txt", table); },
            "cpu65536.txt", bad_name},
        dir_refusal{"an editor's backup",
            [](const temp_dir &d) { d.write("cpu1.txt~", table); }, "cpu1.txt~",
            bad_name},
        dir_refusal{"a directory",
            [](const temp_dir &d) {
	            fs::create_directory(d.path / "cpu1.txt");
            },
            "cpu1.txt", ": not a regular file"},
        dir_refusal{"a FIFO",
            [](const temp_dir &d) {
	            mkfifo((d.path / "cpu3.txt").c_str(), 0600);
            },
            "cpu3.txt", ": not a regular file"},
        dir_refusal{"a bad table",
            [](const temp_dir &d) {
	            d.write("cpu0.txt", table);
	            d.write("cpu7.txt", header + "garbage\n");
            },
            "cpu7.txt", ":2: table row of 7 characters: expected 78"},
        dir_refusal{"not a table",
            [](const temp_dir &d) {
	            d.write("cpu0.txt", "------[ Logical CPU #0 ]------\n");
            },
            "cpu0.txt", ":1: line before tolvi's table header"},
        dir_refusal{"two tables in one file",
            [](const temp_dir &d) { d.write("cpu0.txt", table + table); },
            "cpu0.txt", ": 2 tables: a processor's file holds one"},
        dir_refusal{"too many processors",
            [](const temp_dir &d) {
	            for (std::size_t n = 0; n <= replay::max_cpus; n++)
		            d.write("cpu" + std::to_string(n) + ".txt", table);
            },
            "", ": more than 4096 processors"},
        // Two of 40 MiB cross the cap together, the second one sparse.
        dir_refusal{"larger than a dump in all",
            [](const temp_dir &d) {
	            d.write("cpu0.txt", table + std::string(40u << 20, '\n'));
	            d.write("cpu1.txt", "");
	            fs::resize_file(d.path / "cpu1.txt", 40u << 20);
            },
            "cpu1.txt", ": tables larger than 64 MiB in all"}),
    case_name<dir_refusal>);

} // namespace
