// The device reader, linked with stand-ins for open, pread and close
// (-Wl,--wrap) that play a CPUID device: a read at position P answers
// EAX = P's low half, EBX = P's high half, ECX = the descriptor.  Stand-ins
// for sched_getaffinity and sched_setaffinity play the allowed CPUs.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "cpuid_device.h"

extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier)
int __real_open(const char *path, int flags, ...);
ssize_t __real_pread(int fd, void *buf, size_t n, off_t pos);
int __real_close(int fd);
int __real_sched_getaffinity(pid_t pid, size_t size, cpu_set_t *set);
int __real_sched_setaffinity(pid_t pid, size_t size, const cpu_set_t *set);
// NOLINTEND(bugprone-reserved-identifier)
}

namespace
{

constexpr int first_fake_fd = 700000;

struct fake_device {
	std::vector<std::string> events;
	std::map<std::string, int> open_errno; // by path
	// By position: the bytes a read there returns, or -1 when it fails.
	std::map<off_t, ssize_t> short_reads;
	int next_fd = first_fake_fd;
	std::vector<int> allowed; // the CPUs this process may run on
	int getaffinity_errno = 0;
	int setaffinity_errno = 0;
} dev;

bool is_fake(int fd)
{
	return fd >= first_fake_fd;
}

} // namespace

extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier)
int __wrap_open(const char *path, int flags, ...)
{
	if (std::string(path).rfind("/dev/cpu/", 0) != 0) {
		va_list ap;
		va_start(ap, flags);
		mode_t mode = va_arg(ap, mode_t);
		va_end(ap);
		return __real_open(path, flags, mode);
	}
	dev.events.push_back(std::string("open ") + path +
	                     (flags == O_RDONLY ? " ro" : " flags?"));
	auto e = dev.open_errno.find(path);
	if (e != dev.open_errno.end()) {
		errno = e->second;
		return -1;
	}
	return dev.next_fd++;
}

ssize_t __wrap_pread(int fd, void *buf, size_t n, off_t pos)
{
	if (!is_fake(fd))
		return __real_pread(fd, buf, n, pos);
	dev.events.push_back("pread " + std::to_string(fd) + " " +
	                     std::to_string(pos) + " " + std::to_string(n));
	if (pos < 0) {
		errno = EINVAL;
		return -1;
	}
	auto u = static_cast<std::uint64_t>(pos);
	cpuid_regs r{static_cast<uint32_t>(u), static_cast<uint32_t>(u >> 32),
	    static_cast<uint32_t>(fd), 0xfeedface};
	ssize_t got = static_cast<ssize_t>(std::min(n, sizeof(r)));
	auto s = dev.short_reads.find(pos);
	if (s != dev.short_reads.end())
		got = s->second;
	if (got < 0) {
		errno = EIO;
		return -1;
	}
	memcpy(buf, &r, static_cast<size_t>(got));
	return got;
}

int __wrap_close(int fd)
{
	if (!is_fake(fd))
		return __real_close(fd);
	dev.events.push_back("close " + std::to_string(fd));
	return 0;
}

int __wrap_sched_getaffinity(pid_t pid, size_t size, cpu_set_t *set)
{
	if (pid != 0 || dev.getaffinity_errno != 0) {
		errno = pid != 0 ? ESRCH : dev.getaffinity_errno;
		return -1;
	}
	CPU_ZERO_S(size, set);
	for (int cpu : dev.allowed)
		CPU_SET_S(cpu, size, set);
	return 0;
}

// Logs "affinity " and the CPUs of the set, or "affinity failed".
int __wrap_sched_setaffinity(pid_t pid, size_t size, const cpu_set_t *set)
{
	std::string cpus;
	for (std::size_t cpu = 0; cpu < size * 8; cpu++)
		if (CPU_ISSET_S(cpu, size, set))
			cpus += " " + std::to_string(cpu);
	if (pid != 0 || dev.setaffinity_errno != 0) {
		dev.events.push_back("affinity failed");
		errno = pid != 0 ? ESRCH : dev.setaffinity_errno;
		return -1;
	}
	dev.events.push_back("affinity" + cpus);
	return 0;
}
// NOLINTEND(bugprone-reserved-identifier)
}

namespace
{

bool same(const cpuid_regs &a, const cpuid_regs &b)
{
	return memcmp(&a, &b, sizeof(a)) == 0;
}

// Each test starts with CPU 9999's device open and an empty event log.
class Reader : public testing::Test
{
protected:
	int fd9999;
	void SetUp() override
	{
		cpuid_regs r;
		ASSERT_EQ(cpuid(9999, 0, 0, &r), 0);
		fd9999 = static_cast<int>(r.ecx);
		dev.events.clear();
		dev.short_reads.clear();
		dev.allowed.clear();
		dev.getaffinity_errno = dev.setaffinity_errno = 0;
	}
	std::string fd() const { return std::to_string(fd9999); }
};

TEST_F(Reader, PositionCarriesSubleafHighAndLeafLow)
{
	struct {
		uint32_t leaf, sub;
	} cases[] = {
	    {0, 0}, {0x7, 0x1}, {0x80000008, 0}, {0xffffffff, 0x7fffffff}};
	for (auto c : cases) {
		cpuid_regs r;
		ASSERT_EQ(cpuid(9999, c.leaf, c.sub, &r), 0);
		EXPECT_EQ(r.eax, c.leaf);
		EXPECT_EQ(r.ebx, c.sub);
		EXPECT_EQ(r.edx, 0xfeedfaceu);
	}
	EXPECT_EQ(dev.events.back(), "pread " + fd() + " " +
	                                 std::to_string(0x7fffffffffffffffLL) +
	                                 " 16");
}

TEST_F(Reader, SubleafWithTopBitSetMakesANegativePositionThatFails)
{
	cpuid_regs r{1, 2, 3, 4};
	EXPECT_EQ(cpuid(9999, 0xb, 0x80000000, &r), -1);
	EXPECT_TRUE(same(r, cpuid_regs{1, 2, 3, 4}));
}

TEST_F(Reader, OpensEachProcessorOnceAndClosesOnAChange)
{
	cpuid_regs r;
	ASSERT_EQ(cpuid(1, 0, 0, &r), 0);
	ASSERT_EQ(cpuid(1, 1, 0, &r), 0);
	std::string fd1 = std::to_string(r.ecx);
	ASSERT_EQ(cpuid(3, 0, 0, &r), 0);
	std::string fd3 = std::to_string(r.ecx);
	EXPECT_EQ(dev.events, (std::vector<std::string>{
	                          "close " + fd(),
	                          "open /dev/cpu/1/cpuid ro",
	                          "pread " + fd1 + " 0 16",
	                          "pread " + fd1 + " 1 16",
	                          "close " + fd1,
	                          "open /dev/cpu/3/cpuid ro",
	                          "pread " + fd3 + " 0 16",
	                      }));
}

// The read's errno tells why it failed, and 0 that it came back short.
TEST_F(Reader, FailedOrShortReadLeavesRecordAndDescriptor)
{
	dev.short_reads[5] = -1;
	dev.short_reads[6] = 8;
	cpuid_regs r{1, 2, 3, 4};
	EXPECT_EQ(cpuid(9999, 5, 0, &r), -1);
	EXPECT_EQ(errno, EIO);
	errno = EIO;
	EXPECT_EQ(cpuid(9999, 6, 0, &r), -1);
	EXPECT_EQ(errno, 0);
	EXPECT_TRUE(same(r, cpuid_regs{1, 2, 3, 4}));
	EXPECT_EQ(cpuid(9999, 7, 0, &r), 0);
	EXPECT_EQ(r.eax, 7u);
	EXPECT_EQ(dev.events,
	    (std::vector<std::string>{"pread " + fd() + " 5 16",
	        "pread " + fd() + " 6 16", "pread " + fd() + " 7 16"}));
}

struct affinity_case {
	const char *name;
	std::vector<int> allowed;
	int cpu;
	int getaffinity_errno, setaffinity_errno;
	const char *narrowed; // the affinity event, or nothing
};

class Affinity : public Reader,
                 public testing::WithParamInterface<affinity_case>
{
};

// Before its first read of a processor the reader moves there, if it may;
// the reads go ahead whatever became of that.
TEST_P(Affinity, NarrowedToTheProcessorReadOnlyWhenAllowed)
{
	const affinity_case &c = GetParam();
	dev.allowed = c.allowed;
	dev.getaffinity_errno = c.getaffinity_errno;
	dev.setaffinity_errno = c.setaffinity_errno;
	cpuid_regs r;
	ASSERT_EQ(cpuid(c.cpu, 1, 0, &r), 0);
	std::string fd = std::to_string(r.ecx);
	ASSERT_EQ(cpuid(c.cpu, 2, 0, &r), 0);

	std::vector<std::string> want = {"close " + this->fd(),
	    "open /dev/cpu/" + std::to_string(c.cpu) + "/cpuid ro"};
	if (*c.narrowed)
		want.emplace_back(c.narrowed);
	want.push_back("pread " + fd + " 1 16");
	want.push_back("pread " + fd + " 2 16");
	EXPECT_EQ(dev.events, want);
}

INSTANTIATE_TEST_SUITE_P(Reader, Affinity,
    testing::Values(
        affinity_case{"allowed", {0, 1, 2, 3}, 2, 0, 0, "affinity 2"},
        affinity_case{"allowed_alone", {5}, 5, 0, 0, "affinity 5"},
        affinity_case{"highest_cpu", {0, 65535}, 65535, 0, 0, "affinity 65535"},
        affinity_case{"outside_the_allowed_set", {0, 1}, 3, 0, 0, ""},
        affinity_case{"allowed_set_unknown", {0, 1, 2}, 1, EINVAL, 0, ""},
        affinity_case{
            "narrowing_refused", {0, 1, 2}, 1, 0, EINVAL, "affinity failed"}),
    [](const auto &info) { return std::string(info.param.name); });

struct open_failure {
	int cpu;
	int err;
	int status;
	const char *message;
};

class OpenFailure : public Reader,
                    public testing::WithParamInterface<open_failure>
{
};

TEST_P(OpenFailure, EndsTheProcess)
{
	const open_failure &c = GetParam();
	dev.open_errno["/dev/cpu/" + std::to_string(c.cpu) + "/cpuid"] = c.err;
	cpuid_regs r;
	EXPECT_EXIT(cpuid(c.cpu, 0, 0, &r), testing::ExitedWithCode(c.status),
	    std::string("^") + c.message + "$");
}

INSTANTIATE_TEST_SUITE_P(Reader, OpenFailure,
    testing::Values(open_failure{5, ENXIO, 2, "tolvi: No CPU 5\n"},
        open_failure{4, EIO, 3, "tolvi: CPU 4 doesn't support cpuid\n"},
        open_failure{
            2, ENOENT, 127, "tolvi: open: No such file or directory\n"},
        open_failure{
            -1, ENOENT, 127, "tolvi: open: No such file or directory\n"},
        open_failure{0, EACCES, 127, "tolvi: open: Permission denied\n"}));

} // namespace
