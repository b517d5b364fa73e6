// The device reader, linked with stand-ins for open, pread and close
// (-Wl,--wrap) that play a CPUID device: a read at position P answers
// EAX = P's low half, EBX = P's high half, ECX = the descriptor; they play
// the real-time throttling files of /proc/sys/kernel too.  Stand-ins for
// sched_getaffinity and sched_setaffinity play the allowed CPUs, one for
// sched_getcpu the CPU the reader runs on, one for clock_gettime a monotonic
// clock that only the reads advance, by what they cost where the reader
// runs, one for syscall the scheduling attributes,
// whose time slice the reader sets, and one for uname the kernel's release;
// open and pread play the reader's own scheduling statistics too.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "cpuid_device.h"
#include "placement_policy.h"

extern "C" {
// NOLINTBEGIN(bugprone-reserved-identifier)
int __real_open(const char *path, int flags, ...);
ssize_t __real_pread(int fd, void *buf, size_t n, off_t pos);
int __real_close(int fd);
int __real_sched_getaffinity(pid_t pid, size_t size, cpu_set_t *set);
int __real_sched_setaffinity(pid_t pid, size_t size, const cpu_set_t *set);
int __real_clock_gettime(clockid_t clock, struct timespec *ts);
long __real_syscall(long number, ...);
int __real_uname(struct utsname *u);
// NOLINTEND(bugprone-reserved-identifier)
}

namespace
{

constexpr int first_fake_fd = 700000;
constexpr int rt_runtime_fd = 600000, rt_period_fd = 600001;
constexpr int schedstat_fd = 600002;

struct fake_device {
	std::vector<std::string> events;
	std::map<std::string, int> open_errno; // by path
	// By position: the bytes a read there returns, or -1 when it fails.
	std::map<off_t, ssize_t> short_reads;
	int next_fd = first_fake_fd;
	std::vector<int> allowed; // the CPUs this process may run on
	int getaffinity_errno = 0;
	std::set<int> failing_setaffinity; // by call, from 1
	int setaffinity_calls = 0;

	// The scheduling policy, nice value and time slice, and whether they
	// may be read and set.
	int policy = SCHED_OTHER;
	int nice = 0;
	std::uint64_t slice_ns = 2800000;
	bool getattr_fails = false, setattr_fails = false;

	// The kernel's release and its real-time throttling files' text (none:
	// missing).
	std::string release = "6.1.0";
	const char *rt_runtime = "950000\n", *rt_period = "1000000\n";

	// Someone else's change, made just before read change_at.
	long change_at = -1;
	std::function<void()> change;

	// The CPU the reader runs on while it may run on several (-1: it
	// can't be told).
	int running_on = 1;

	// The clock, and what moves it: a read costs ns_there when the reader
	// runs on the processor read alone, ns_bound when it runs on another
	// alone, else ns_elsewhere; a move costs nothing.
	long long clock_ns = 0;
	long clock_reads = 0;
	int cpu_read = -1; // of the last device opened
	bool there = false, bound = false;
	long reads = 0;
	long long ns_elsewhere = 0, ns_there = 0, ns_bound = 0;

	// The reader's scheduling statistics, if they can be read: the time it
	// has waited for a turn, grown by ns_waited_there of each read there.
	bool schedstat = false;
	long long waited_ns = 0, ns_waited_there = 0;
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
	if (std::string(path) == "/proc/thread-self/schedstat") {
		if (!dev.schedstat) {
			errno = ENOENT;
			return -1;
		}
		return schedstat_fd;
	}
	if (std::string(path).rfind("/proc/sys/kernel/sched_rt_", 0) == 0) {
		bool runtime = std::strstr(path, "runtime") != nullptr;
		if ((runtime ? dev.rt_runtime : dev.rt_period) == nullptr) {
			errno = ENOENT;
			return -1;
		}
		return runtime ? rt_runtime_fd : rt_period_fd;
	}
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
	dev.cpu_read = std::atoi(path + std::strlen("/dev/cpu/"));
	return dev.next_fd++;
}

ssize_t __wrap_pread(int fd, void *buf, size_t n, off_t pos)
{
	if (fd == schedstat_fd) {
		if (!dev.schedstat) {
			errno = ESRCH;
			return -1;
		}
		std::string text =
		    "123456 " + std::to_string(dev.waited_ns) + " 789\n";
		text.resize(std::min(text.size(), n));
		memcpy(buf, text.data(), text.size());
		return static_cast<ssize_t>(text.size());
	}
	if (fd == rt_runtime_fd || fd == rt_period_fd) {
		std::string text =
		    fd == rt_runtime_fd ? dev.rt_runtime : dev.rt_period;
		text.resize(std::min(text.size(), n));
		memcpy(buf, text.data(), text.size());
		return static_cast<ssize_t>(text.size());
	}
	if (!is_fake(fd))
		return __real_pread(fd, buf, n, pos);
	if (dev.reads + 1 == dev.change_at)
		dev.change();
	dev.events.push_back("pread " + std::to_string(fd) + " " +
	                     std::to_string(pos) + " " + std::to_string(n));
	dev.reads++;
	dev.clock_ns += dev.there   ? dev.ns_there
	                : dev.bound ? dev.ns_bound
	                            : dev.ns_elsewhere;
	if (dev.there)
		dev.waited_ns += dev.ns_waited_there;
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
	if (fd == rt_runtime_fd || fd == rt_period_fd || fd == schedstat_fd)
		return 0;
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
			cpus += ' ' + std::to_string(cpu);
	if (pid != 0 ||
	    dev.failing_setaffinity.count(++dev.setaffinity_calls)) {
		dev.events.push_back("affinity failed");
		errno = pid != 0 ? ESRCH : EINVAL;
		return -1;
	}
	dev.events.push_back("affinity" + cpus);
	dev.allowed.clear();
	for (std::size_t cpu = 0; cpu < size * 8; cpu++)
		if (CPU_ISSET_S(cpu, size, set))
			dev.allowed.push_back(static_cast<int>(cpu));
	dev.bound = CPU_COUNT_S(size, set) == 1;
	dev.there = dev.bound && CPU_ISSET_S(dev.cpu_read, size, set);
	dev.bound = dev.bound && !dev.there;
	return 0;
}

int __wrap_sched_getcpu(void)
{
	if (dev.allowed.size() == 1)
		return dev.allowed[0];
	if (dev.running_on < 0)
		errno = ENOSYS;
	return dev.running_on;
}

// The scheduling attributes in sched_setattr(2)'s first layout.
struct sched_attr_v0 {
	std::uint32_t size, policy;
	std::uint64_t flags;
	std::int32_t nice;
	std::uint32_t priority;
	std::uint64_t runtime, deadline, period;
};

// Logs "slice " and the slice set, or "slice failed".
long __wrap_syscall(long number, ...)
{
	// No more arguments are read than the call passed: sched_getattr
	// takes four, sched_setattr three.
	int passed = number == SYS_sched_getattr   ? 4
	             : number == SYS_sched_setattr ? 3
	                                           : 6;
	va_list ap;
	va_start(ap, number);
	long a[6] = {};
	for (int i = 0; i < passed; i++)
		a[i] = va_arg(ap, long);
	va_end(ap);
	// NOLINTNEXTLINE(performance-no-int-to-ptr): syscall's second argument
	auto *attr = reinterpret_cast<sched_attr_v0 *>(a[1]);
	if (number == SYS_sched_getattr) {
		if (a[0] != 0 || dev.getattr_fails) {
			errno = EINVAL;
			return -1;
		}
		*attr = sched_attr_v0{sizeof(*attr),
		    static_cast<std::uint32_t>(dev.policy), 0, dev.nice, 0,
		    dev.slice_ns, 0, 0};
		return 0;
	}
	if (number == SYS_sched_setattr) {
		if (a[0] != 0 || dev.setattr_fails ||
		    attr->policy != static_cast<std::uint32_t>(dev.policy)) {
			dev.events.emplace_back("slice failed");
			errno = EINVAL;
			return -1;
		}
		dev.events.push_back("slice " + std::to_string(attr->runtime));
		dev.slice_ns = attr->runtime;
		dev.nice = attr->nice;
		return 0;
	}
	return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int __wrap_uname(struct utsname *u)
{
	int status = __real_uname(u);
	snprintf(u->release, sizeof(u->release), "%s", dev.release.c_str());
	return status;
}

int __wrap_clock_gettime(clockid_t clock, struct timespec *ts)
{
	if (clock != CLOCK_MONOTONIC)
		return __real_clock_gettime(clock, ts);
	dev.clock_reads++;
	ts->tv_sec = dev.clock_ns / 1000000000;
	ts->tv_nsec = dev.clock_ns % 1000000000;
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
		int next_fd = dev.next_fd;
		dev = fake_device();
		dev.next_fd = next_fd;
		dev.cpu_read = 9999;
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

// The affinity and time slice calls in the event log, and every read's
// reply checked on the way: where the reader runs changes none of them.
std::vector<std::string> placement_calls_of_a_run(int cpu, long reads)
{
	for (long i = 0; i < reads; i++) {
		cpuid_regs r;
		auto leaf = static_cast<uint32_t>(i);
		EXPECT_EQ(cpuid(cpu, leaf, 1, &r), 0);
		EXPECT_EQ(r.eax, leaf);
		EXPECT_EQ(r.ebx, 1u);
	}
	EXPECT_EQ(dev.reads, reads);
	std::vector<std::string> calls;
	for (const std::string &e : dev.events)
		if (e.rfind("affinity", 0) == 0 || e.rfind("slice", 0) == 0)
			calls.push_back(e);
	return calls;
}

struct affinity_case {
	const char *name;
	std::vector<int> allowed;
	int cpu;
	std::vector<std::string> calls;
	int getaffinity_errno = 0;
	std::set<int> refused = {}; // sched_setaffinity calls that fail, from 1
	int policy = SCHED_OTHER;
	bool getattr_fails = false, setattr_fails = false;
	long long ns_there = 2000;  // against 30 us a read from elsewhere
	long long ns_bound = 30000; // from another processor alone
	int running_on = 1;
	std::string release = "6.1.0";
	const char *rt_runtime = "950000\n";
	bool schedstat = false;
	long long ns_waited_there = 0; // of ns_there
};

void PrintTo(const affinity_case &c, std::ostream *os)
{
	*os << c.name;
}

class Affinity : public Reader,
                 public testing::WithParamInterface<affinity_case>
{
};

// The first reads are made from the other processors the reader may run
// on, the rest from the one it reads, or where it may not run there, from
// the one it runs on then, with a shorter time slice under the ordinary
// policies, until reads there cost more than from elsewhere; the reads go
// ahead whatever became of that.
TEST_P(Affinity, ReadsFromTheProcessorReadOrWhereItRuns)
{
	const affinity_case &c = GetParam();
	dev.allowed = c.allowed;
	dev.getaffinity_errno = c.getaffinity_errno;
	dev.failing_setaffinity = c.refused;
	dev.policy = c.policy;
	dev.getattr_fails = c.getattr_fails;
	dev.setattr_fails = c.setattr_fails;
	dev.release = c.release;
	dev.rt_runtime = c.rt_runtime;
	dev.ns_elsewhere = 30000;
	dev.ns_there = c.ns_there;
	dev.ns_bound = c.ns_bound;
	dev.running_on = c.running_on;
	dev.schedstat = c.schedstat;
	dev.ns_waited_there = c.ns_waited_there;
	const long reads = 2000;
	EXPECT_EQ(placement_calls_of_a_run(c.cpu, reads), c.calls);
	EXPECT_EQ(dev.events[1],
	    "open /dev/cpu/" + std::to_string(c.cpu) + "/cpuid ro");
	// One look at the clock at the start, and one where the policy asks.
	EXPECT_LE(dev.clock_reads,
	    1 + placement_sample_reads / placement_stretch +
	        placement_batch / placement_stretch + reads / placement_batch);
}

INSTANTIATE_TEST_SUITE_P(Reader, Affinity,
    testing::Values(
        affinity_case{.name = "allowed",
            .allowed = {0, 1, 2, 3},
            .cpu = 2,
            .calls = {"affinity 0 1 3", "slice 100000", "affinity 2"}},
        affinity_case{
            .name = "allowed_alone", .allowed = {5}, .cpu = 5, .calls = {}},
        affinity_case{.name = "highest_cpu",
            .allowed = {0, 65535},
            .cpu = 65535,
            .calls = {"affinity 0", "slice 100000", "affinity 65535"}},
        // Outside the allowed set, or beyond this machine's processors, it
        // binds itself where it runs, and goes back to the set as it was
        // found; bound to one processor, it is bound already.
        affinity_case{.name = "outside_the_allowed_set",
            .allowed = {0, 1},
            .cpu = 3,
            .calls = {"slice 100000", "affinity 1"}},
        affinity_case{.name = "beyond_the_machine_goes_back",
            .allowed = {0, 1, 2, 3},
            .cpu = 383,
            .calls = {"slice 100000", "affinity 2", "affinity 0 1 2 3",
                "slice 2800000"},
            .ns_bound = 60000,
            .running_on = 2},
        affinity_case{.name = "outside_bound_to_one",
            .allowed = {5},
            .cpu = 3,
            .calls = {}},
        affinity_case{.name = "outside_where_it_runs_unknown",
            .allowed = {0, 1},
            .cpu = 3,
            .calls = {},
            .running_on = -1},
        affinity_case{.name = "outside_real_time_policy",
            .allowed = {0, 1},
            .cpu = 3,
            .calls = {},
            .policy = SCHED_FIFO},
        affinity_case{.name = "allowed_set_unknown",
            .allowed = {0, 1, 2},
            .cpu = 1,
            .calls = {},
            .getaffinity_errno = EINVAL},
        affinity_case{.name = "elsewhere_refused",
            .allowed = {0, 1, 2},
            .cpu = 1,
            .calls = {"affinity failed"},
            .refused = {1}},
        affinity_case{.name = "there_refused",
            .allowed = {0, 1, 2},
            .cpu = 1,
            .calls = {"affinity 0 2", "slice 100000", "affinity failed",
                "slice 2800000"},
            .refused = {2}},
        // Nothing would bound its wait there behind a task of a higher
        // priority, and nothing at all where its policy is unknown: it
        // reads from elsewhere alone.
        affinity_case{.name = "real_time_policy",
            .allowed = {0, 1},
            .cpu = 1,
            .calls = {"affinity 0"},
            .policy = SCHED_FIFO},
        affinity_case{.name = "attributes_unknown",
            .allowed = {0, 1},
            .cpu = 1,
            .calls = {"affinity 0"},
            .getattr_fails = true},
        // Without real-time throttling, nothing bounds its wait behind a
        // real-time task there, but the fair server of a newer kernel.
        affinity_case{.name = "throttling_off",
            .allowed = {0, 1},
            .cpu = 1,
            .calls = {"affinity 0"},
            .rt_runtime = "-1\n"},
        affinity_case{.name = "throttling_unknown",
            .allowed = {0, 1},
            .cpu = 1,
            .calls = {"affinity 0"},
            .rt_runtime = nullptr},
        affinity_case{.name = "throttling_off_fair_server",
            .allowed = {0, 1},
            .cpu = 1,
            .calls = {"affinity 0", "slice 100000", "affinity 1"},
            .release = "6.12.9-amd64",
            .rt_runtime = "-1\n"},
        affinity_case{.name = "slice_refused",
            .allowed = {0, 1},
            .cpu = 1,
            .calls = {"affinity 0", "slice failed", "affinity 1"},
            .setattr_fails = true},
        affinity_case{.name = "goes_back",
            .allowed = {0, 1, 2, 3},
            .cpu = 2,
            .calls = {"affinity 0 1 3", "slice 100000", "affinity 2",
                "affinity 0 1 3", "slice 2800000"},
            .ns_there = 60000},
        // Started on the processor it reads, it stays there while it waits
        // for less than a quarter of its time; else it samples the others.
        affinity_case{.name = "stays_where_it_started",
            .allowed = {0, 1},
            .cpu = 1,
            .calls = {"affinity 1"},
            .schedstat = true,
            .ns_waited_there = 200},
        affinity_case{.name = "leaves_where_it_started_to_sample",
            .allowed = {0, 1, 2},
            .cpu = 1,
            .calls = {"affinity 1", "affinity 0 2", "slice 100000",
                "affinity 1", "affinity 0 2", "slice 2800000"},
            .ns_there = 60000,
            .schedstat = true,
            .ns_waited_there = 30000},
        affinity_case{.name = "started_there_no_sure_turn",
            .allowed = {0, 1},
            .cpu = 1,
            .calls = {"affinity 0"},
            .rt_runtime = "-1\n",
            .schedstat = true},
        affinity_case{.name = "going_back_refused",
            .allowed = {0, 1, 2, 3},
            .cpu = 2,
            .calls = {"affinity 0 1 3", "slice 100000", "affinity 2",
                "affinity failed"},
            .refused = {3},
            .ns_there = 60000}),
    [](const auto &info) { return std::string(info.param.name); });

// Someone else's change to the reader's affinity or attributes during a run
// (taskset -p, renice, chrt), made while it reads from elsewhere or from
// there, in a run that would go back.
struct change_case {
	const char *name;
	long at; // before this read
	std::function<void()> change;
	std::vector<std::string> calls;
	std::vector<int> allowed_after;
	int nice_after = 0, policy_after = SCHED_OTHER;
	int cpu = 2;                // of 0 to 3 allowed
	bool started_there = false; // and waiting most of its time there
};

void PrintTo(const change_case &c, std::ostream *os)
{
	*os << c.name;
}

class Change : public Reader, public testing::WithParamInterface<change_case>
{
};

// The reader moves no more once its allowed set isn't the one it set, and
// puts back only the time slice, and only while it is still its own.
TEST_P(Change, IsKept)
{
	const change_case &c = GetParam();
	dev.allowed = {0, 1, 2, 3};
	dev.ns_elsewhere = 30000;
	dev.ns_there = 60000;
	dev.ns_bound = 60000;
	dev.change_at = c.at;
	dev.change = c.change;
	if (c.started_there) {
		dev.running_on = c.cpu;
		dev.schedstat = true;
		dev.ns_waited_there = 50000;
	}
	EXPECT_EQ(placement_calls_of_a_run(c.cpu, 2000), c.calls);
	EXPECT_EQ(dev.allowed, c.allowed_after);
	EXPECT_EQ(dev.nice, c.nice_after);
	EXPECT_EQ(dev.policy, c.policy_after);
}

INSTANTIATE_TEST_SUITE_P(Reader, Change,
    testing::Values(change_case{.name = "taskset_while_elsewhere",
                        .at = 10,
                        .change = [] { dev.allowed = {5}; },
                        .calls = {"affinity 0 1 3"},
                        .allowed_after = {5}},
        change_case{.name = "taskset_while_there",
            .at = 100,
            .change = [] { dev.allowed = {5}; },
            .calls = {"affinity 0 1 3", "slice 100000", "affinity 2",
                "slice 2800000"},
            .allowed_after = {5}},
        change_case{.name = "taskset_while_bound_where_it_ran",
            .at = 100,
            .change = [] { dev.allowed = {5}; },
            .calls = {"slice 100000", "affinity 1", "slice 2800000"},
            .allowed_after = {5},
            .cpu = 9},
        change_case{.name = "taskset_while_staying_where_it_started",
            .at = 100,
            .change = [] { dev.allowed = {5}; },
            .calls = {"affinity 2"},
            .allowed_after = {5},
            .started_there = true},
        change_case{.name = "renice_while_there",
            .at = 100,
            .change = [] { dev.nice = 5; },
            .calls = {"affinity 0 1 3", "slice 100000", "affinity 2",
                "affinity 0 1 3", "slice 2800000"},
            .allowed_after = {0, 1, 3},
            .nice_after = 5},
        change_case{.name = "chrt_while_there",
            .at = 100,
            .change = [] { dev.policy = SCHED_FIFO; },
            .calls = {"affinity 0 1 3", "slice 100000", "affinity 2",
                "affinity 0 1 3"},
            .allowed_after = {0, 1, 3},
            .policy_after = SCHED_FIFO}),
    [](const auto &info) { return std::string(info.param.name); });

// The move comes right after a read, and fails here: the read's own error
// is what the caller sees.
TEST_F(Reader, FailedReadKeepsItsErrorThroughTheMoveAfterIt)
{
	dev.allowed = {0, 1};
	dev.failing_setaffinity = {2};
	cpuid_regs r;
	for (uint32_t leaf = 0; leaf < 63; leaf++)
		ASSERT_EQ(cpuid(1, leaf, 0, &r), 0);
	dev.short_reads[63] = -1;
	EXPECT_EQ(cpuid(1, 63, 0, &r), -1);
	EXPECT_EQ(errno, EIO);
	EXPECT_NE(
	    std::find(dev.events.begin(), dev.events.end(), "affinity failed"),
	    dev.events.end());
}

struct open_failure {
	const char *name;
	int cpu;
	int err;
	int status;
	const char *message;
};

void PrintTo(const open_failure &c, std::ostream *os)
{
	*os << c.name;
}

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
    testing::Values(open_failure{"enxio", 5, ENXIO, 2, "tolvi: No CPU 5\n"},
        open_failure{"eio", 4, EIO, 3, "tolvi: CPU 4 doesn't support cpuid\n"},
        open_failure{"enoent", 2, ENOENT, 127,
            "tolvi: open: No such file or directory\n"},
        open_failure{"enoent_negative_cpu", -1, ENOENT, 127,
            "tolvi: open: No such file or directory\n"},
        open_failure{
            "eacces", 0, EACCES, 127, "tolvi: open: Permission denied\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
