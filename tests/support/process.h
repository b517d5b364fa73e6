// Child processes, mounts and temporary folders for tests that drive the
// real tolvi and cpuidfs binaries: every child bounded in time, every mount
// private to the test's process and gone when the test ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace support
{

using namespace std::chrono_literals;

// Why this process can't mount a FUSE file system (not root, no
// /dev/fuse, no private mount namespace), or nothing when it can.  The
// first call moves the process into a mount namespace of its own, so that
// nothing it or its children mount is seen outside.
std::optional<std::string> cannot_mount();

// A file descriptor that closes itself.
class fd
{
public:
	explicit fd(int n = -1) : n(n) {}
	fd(fd &&o) noexcept : n(o.n) { o.n = -1; }
	fd &operator=(fd &&o) noexcept;
	~fd();
	int get() const { return n; }

private:
	int n;
};

// An anonymous file to collect a child's output in, and what it holds.
fd output_file();
std::string contents(int file);

// Where a child's standard streams go: a descriptor, or closed (-1).
struct stdio {
	int in = -1, out = -1, err = -1;
};

// How a child ended.
struct ending {
	int status = -1;        // exit status, or -1
	int signal = 0;         // the signal that ended it, or 0
	bool timed_out = false; // killed with SIGKILL for taking too long
	std::string what() const;
};

// Starts argv with the given streams (stdin defaults to /dev/null when
// stdio.in is -1: only a closed stdout or stderr is ever wanted).
pid_t spawn(const std::vector<std::string> &argv, stdio io);

// Waits for pid, killing it once the time is up.
ending wait_for(pid_t pid, std::chrono::milliseconds limit);

// Runs argv to its end within limit; its output and errors.
struct result {
	ending end;
	std::string out, err;
};
result run(const std::vector<std::string> &argv,
    std::chrono::milliseconds limit = 60s);

// Makes this process the reaper of its orphaned descendants, so a
// grandchild left behind by a killed child can still be waited for.
void adopt_orphans();

// The children of pid (as /proc lists them), oldest first.
std::vector<pid_t> children_of(pid_t pid);

// How many reads pid has made so far (/proc/PID/io), or nothing once it
// is gone.
std::optional<std::uint64_t> reads_made(pid_t pid);

// argv run in a mount namespace of its own in which dev is /dev: a device
// mounted at dev/cpu is then the one tolvi reads.
std::vector<std::string> with_dev(
    const std::filesystem::path &dev, const std::vector<std::string> &argv);

// Whether something is mounted at dir, by this namespace's mount table.
bool mounted(const std::filesystem::path &dir);

// The mount points at or under dir in this namespace's mount table, oldest
// first: a test's own mounts, whatever others have mounted elsewhere.
std::vector<std::string> mounts_under(const std::filesystem::path &dir);

// A new empty folder, removed with whatever is left in it, any mount
// still inside it detached first.
class temp_dir
{
public:
	temp_dir();
	~temp_dir();
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
	const std::filesystem::path &path() const { return p; }
	// A file in it with the given contents.
	std::filesystem::path write(
	    const std::string &name, const std::string &text) const;

private:
	std::filesystem::path p;
};

// `cpuidfs mount --foreground [--replay DUMP] DIR`, a child until stopped or
// destroyed; destruction ends it with SIGTERM (SIGKILL when it lingers)
// and detaches the mount if it is left behind.
class mount
{
public:
	// Empty dump: this machine's processors.
	mount(const std::filesystem::path &dir, const std::string &dump,
	    const std::vector<std::string> &wrapper = {});
	~mount();
	mount(const mount &) = delete;
	mount &operator=(const mount &) = delete;

	// Whether the device is up: files served within the time limit.
	bool ready(std::chrono::milliseconds limit = 30s);
	pid_t pid() const { return daemon; }
	// Signals the daemon and waits for it.
	ending stop(int signal, std::chrono::milliseconds limit = 30s);
	std::string errors() const { return contents(err.get()); }

private:
	std::filesystem::path dir;
	fd err;
	pid_t daemon;
	std::optional<ending> ended;
};

// The binaries under test.
inline const std::string tolvi = TOLVI_BIN;
inline const std::string cpuidfs = CPUIDFS_BIN;

} // namespace support
