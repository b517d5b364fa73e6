// cpuidfs against clients that misbehave: reads of every size at every kind
// of position, clients killed in the middle of a read, and SIGTERM while a
// client reads.  Afterwards the device still answers as the dump says, or,
// after SIGTERM, is gone without a trace in the mount table, and a mount of
// another cpuidfs is still there.
#include <csignal>
#include <cstring>
#include <random>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corpus.h"
#include "fixtures.h"
#include "mount_test.h"

using namespace support;

namespace
{

constexpr std::uint64_t position(std::uint32_t leaf, std::uint32_t subleaf)
{
	return std::uint64_t{subleaf} << 32 | leaf;
}

class Daemon : public MountTest
{
protected:
	void SetUp() override
	{
		MountTest::SetUp();
		if (IsSkipped())
			return;
		std::filesystem::create_directory(dir);
		daemon.emplace(dir, fixtures::core_i5);
		ASSERT_TRUE(daemon->ready()) << daemon->errors();
	}

	// Empty when every record a read of size bytes at pos gave back is
	// the dump's answer for its position; else what was wrong.
	std::string check_read(int dev, std::uint64_t pos, std::size_t size)
	{
		ssize_t got =
		    pread(dev, buf.data(), size, static_cast<off_t>(pos));
		std::string where = "read of " + std::to_string(size) +
		                    " bytes at " + std::to_string(pos);
		// A whole number of records at a position the file can reach
		// is answered; anything else may be refused.
		// cppcheck-suppress redundantInitialization ; cppcheck misparse
		bool proper = size > 0 && size % 16 == 0 &&
		              pos <= std::uint64_t{INT64_MAX} - size;
		if (got < 0)
			return proper ? where + ": " + std::strerror(errno)
			              : "";
		if (static_cast<std::size_t>(got) > size || got % 16 != 0 ||
		    (proper && got == 0))
			return where + " gave " + std::to_string(got) +
			       " bytes";
		for (ssize_t i = 0; i < got / 16; i++) {
			std::uint64_t p = pos + static_cast<std::uint64_t>(i);
			replay::regs want =
			    replay::answer(cpu0, static_cast<std::uint32_t>(p),
			        static_cast<std::uint32_t>(p >> 32));
			replay::regs r;
			std::memcpy(&r, buf.data() + 16 * i, 16);
			if (!(r == want))
				return where + ": record " + std::to_string(i) +
				       " is not the dump's answer";
		}
		return "";
	}

	// Every row of the fixture's table, read back one by one.
	void answers_as_the_dump_says()
	{
		fd dev(open(device.c_str(), O_RDONLY | O_CLOEXEC));
		ASSERT_GE(dev.get(), 0) << strerror(errno);
		for (const corpus::row &row : corpus::rows(table)) {
			replay::regs r;
			ASSERT_EQ(pread(dev.get(), &r, 16,
			              static_cast<off_t>(
			                  position(row.leaf, row.subleaf))),
			    16);
			EXPECT_TRUE(r == row.r)
			    << std::hex << row.leaf << " " << row.subleaf;
		}
	}

	temp_dir tmp;
	std::filesystem::path dir = tmp.path() / "cpu";
	std::filesystem::path device = dir / "0" / "cpuid";
	std::optional<mount> daemon;
	replay::processor cpu0 =
	    corpus::load({"core-i5-2400", fixtures::core_i5, {}}).cpus[0];
	std::string table = support::read_file(FIXTURES "/core-i5-2400.cpu0");
	std::vector<char> buf = std::vector<char>(std::size_t{16} << 20);
};

TEST_F(Daemon, SurvivesReadsOfAnySizeAnywhere)
{
	const std::size_t sizes[] = {0, 1, 15, 16, 17, 31, 32, 48, 100, 4096,
	    4097, 65520, 65535, 65536, 65552, std::size_t{1} << 20,
	    std::size_t{16} << 20};
	const std::uint64_t far = std::uint64_t{1} << 63;
	const std::uint64_t edges[] = {0, 0xffffffff, position(4, 0xffffffff),
	    position(0xffffffff, 0xffffffff), far - 1, far - 16, far - 4096,
	    far - 65536};
	std::mt19937_64 rng(20240607);
	fd dev(open(device.c_str(), O_RDONLY | O_CLOEXEC));
	ASSERT_GE(dev.get(), 0) << strerror(errno);

	for (int i = 0; i < 3000; i++) {
		std::uint64_t pos;
		switch (i % 4) {
		case 0: // anywhere a position can be
			pos = rng() >> 1;
			break;
		case 1: // a listed leaf, far out among its sub-leaves
			pos = position(0xd, static_cast<std::uint32_t>(rng()));
			break;
		case 2: // the first sub-leaves of the leaves the table shows
			pos = position(static_cast<std::uint32_t>(rng() % 16),
			    static_cast<std::uint32_t>(rng() % 70));
			break;
		default:
			pos = edges[rng() % std::size(edges)];
		}
		std::size_t size = sizes[rng() % std::size(sizes)];
		if (i % 7 == 0)
			size = rng() % 200000; // odd sizes
		ASSERT_EQ(check_read(dev.get(), pos, size), "") << "read " << i;
	}
	EXPECT_TRUE(mounted(dir));
	answers_as_the_dump_says();
}

// Clients killed while their reads are in flight: the largest reads keep
// the daemon busy for a while, so most kills land inside one.
TEST_F(Daemon, SurvivesClientsKilledMidRead)
{
	std::mt19937 rng(7);

	for (int i = 0; i < 30; i++) {
		pid_t client = fork();
		ASSERT_GE(client, 0);
		if (client == 0) {
			int dev = open(device.c_str(), O_RDONLY);
			for (off_t pos = 0;; pos += 0x100000001)
				if (pread(dev, buf.data(), buf.size(), pos) <
				        0 &&
				    errno != EINTR)
					_exit(1);
		}
		std::this_thread::sleep_for(
		    std::chrono::microseconds(rng() % 20000));
		kill(client, SIGKILL);
		EXPECT_EQ(wait_for(client, 10s).what(), "killed by Killed");
	}
	EXPECT_TRUE(mounted(dir));
	answers_as_the_dump_says();
}

TEST_F(Daemon, SigtermWhileReadingUnmountsCleanly)
{
	pid_t client = fork();
	ASSERT_GE(client, 0);
	if (client == 0) {
		// Reads until the device goes away under it.
		int dev = open(device.c_str(), O_RDONLY);
		char r[16];
		while (pread(dev, r, sizeof(r), 0) == sizeof(r))
			;
		_exit(0);
	}
	auto deadline =
	    std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (reads_made(client).value_or(0) < 1000 &&
	       std::chrono::steady_clock::now() < deadline)
		std::this_thread::sleep_for(1ms);

	EXPECT_EQ(daemon->stop(SIGTERM).what(), "exit status 0")
	    << daemon->errors();
	EXPECT_FALSE(mounted(dir));
	EXPECT_EQ(wait_for(client, 30s).what(), "exit status 0");
	EXPECT_EQ(daemon->errors(), "");
	EXPECT_EQ(mounts_under(tmp.path()), std::vector<std::string>{});
}

// Another cpuidfs serving meanwhile (a cpuidfs.service, a second checkout's
// tests) is neither unmounted with this one nor mistaken for what it left.
TEST_F(Daemon, SigtermLeavesAnotherMountAlone)
{
	temp_dir other_tmp;
	std::filesystem::path other = other_tmp.path() / "cpu";
	std::filesystem::create_directory(other);
	mount foreign(other, fixtures::core_i5);
	ASSERT_TRUE(foreign.ready()) << foreign.errors();

	EXPECT_EQ(daemon->stop(SIGTERM).what(), "exit status 0")
	    << daemon->errors();
	EXPECT_EQ(mounts_under(tmp.path()), std::vector<std::string>{});
	EXPECT_TRUE(mounted(other));
	EXPECT_EQ(foreign.stop(SIGTERM).what(), "exit status 0")
	    << foreign.errors();
}

// Started by systemd, cpuidfs says READY=1 on $NOTIFY_SOCKET once the device
// serves: by then the mount is there, and a read is answered.
TEST(Notify, ReadyOnceTheMountAnswers)
{
	if (auto why = cannot_mount())
		GTEST_SKIP() << *why;
	temp_dir tmp;
	std::filesystem::path dir = tmp.path() / "cpu";
	std::filesystem::create_directory(dir);
	std::string where = (tmp.path() / "notify").string();
	fd sock(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	sockaddr_un addr = {};
	addr.sun_family = AF_UNIX;
	ASSERT_LT(where.size(), sizeof(addr.sun_path));
	std::memcpy(addr.sun_path, where.c_str(), where.size() + 1);
	ASSERT_EQ(
	    bind(sock.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)),
	    0)
	    << strerror(errno);

	setenv("NOTIFY_SOCKET", where.c_str(), 1);
	mount daemon(dir, fixtures::core_i5);
	unsetenv("NOTIFY_SOCKET");
	pollfd ready = {sock.get(), POLLIN, 0};
	ASSERT_EQ(poll(&ready, 1, 30000), 1) << daemon.errors();
	char msg[64];
	ssize_t n = recv(sock.get(), msg, sizeof(msg), 0);
	ASSERT_GT(n, 0);
	EXPECT_EQ(std::string(msg, n), "READY=1");

	EXPECT_TRUE(mounted(dir));
	fd dev(open((dir / "0" / "cpuid").c_str(), O_RDONLY | O_CLOEXEC));
	ASSERT_GE(dev.get(), 0) << strerror(errno);
	char record[16];
	EXPECT_EQ(pread(dev.get(), record, sizeof(record), 0), 16);
}

} // namespace
