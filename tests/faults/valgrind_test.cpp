// Memcheck on whole runs through the real device path: tolvi reading a
// device served by cpuidfs, and cpuidfs serving tolvi, run and mount alike.
#include <csignal>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "mount_test.h"

using namespace support;

namespace
{

const std::vector<std::string> memcheck = {"/usr/bin/valgrind", "-q",
    "--error-exitcode=99", "--leak-check=full", "--show-leak-kinds=all",
    "--errors-for-leak-kinds=all"};

std::vector<std::string> operator+(
    std::vector<std::string> a, const std::vector<std::string> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

class Valgrind : public MountTest
{
protected:
	void SetUp() override
	{
		if (access(memcheck[0].c_str(), X_OK) != 0)
			GTEST_SKIP() << "no " << memcheck[0];
		MountTest::SetUp();
	}
	std::string table = support::read_file(FIXTURES "/core-i5-2400.cpu0");
	std::vector<std::string> replay = {"--replay", fixtures::core_i5};
};

TEST_F(Valgrind, TolviFullRun)
{
	auto r = run(std::vector<std::string>{cpuidfs, "run"} + replay +
	                 std::vector<std::string>{"--"} + memcheck +
	                 std::vector<std::string>{tolvi, "0"},
	    240s);
	EXPECT_EQ(r.end.what(), "exit status 0") << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, table);
}

// What cpuidfs wrote, without memcheck's own notes ("--PID-- WARNING:
// unhandled amd64-linux syscall", for the mount calls it lacks).
std::string without_notes(const std::string &err)
{
	std::istringstream lines(err);
	std::string kept;
	for (std::string line; std::getline(lines, line);)
		if (line.rfind("--", 0) != 0)
			kept += line + "\n";
	return kept;
}

// Mounted, serving the real tolvi and one large read, then ended by
// SIGTERM.  (cpuidfs run would do, but memcheck lacks the system calls it
// carries /dev over with; mount falls back to mount(2) under it.)
TEST_F(Valgrind, CpuidfsMountServingTolvi)
{
	temp_dir tmp;
	std::filesystem::path dev = tmp.path() / "dev", dir = dev / "cpu";
	std::filesystem::create_directories(dir);
	mount daemon(dir, fixtures::core_i5, memcheck);
	ASSERT_TRUE(daemon.ready(120s)) << daemon.errors();

	auto r = run(with_dev(dev, {tolvi, "0"}), 240s);
	EXPECT_EQ(r.end.what(), "exit status 0") << r.err;
	EXPECT_EQ(r.err, "");
	EXPECT_EQ(r.out, table);

	fd cpu0(open((dir / "0" / "cpuid").c_str(), O_RDONLY | O_CLOEXEC));
	std::vector<char> big(1 << 20);
	EXPECT_GT(pread(cpu0.get(), big.data(), big.size(), 0), 0);
	cpu0 = fd();

	EXPECT_EQ(daemon.stop(SIGTERM, 120s).what(), "exit status 0");
	EXPECT_EQ(without_notes(daemon.errors()), "");
}

} // namespace
