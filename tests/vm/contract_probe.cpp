// contract_probe DRIVER CPUIDFS: makes the same operations on two CPUID
// device files of one processor, the kernel driver's and cpuidfs's, and
// prints one line for each, "NAME: OUTCOME" when both did the same, and
// "NAME: OUTCOME | cpuidfs: OUTCOME" with the driver's outcome first when
// they did not.
//
// An outcome is what the calls returned (byte counts, positions, error
// names), never the registers, so the lines are the same on any processor;
// where both read records, "data differ" is added when the records do.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct outcome {
	std::string text;
	std::vector<unsigned char> data; // the records read
	std::uint64_t pos = 0;           // the position of the first
};

// QEMU 7.2's TCG answers leaf 0x1C with left-over register contents once
// the highest basic leaf reaches it, different on every read: its records
// are not compared.
bool same_records(const outcome &a, const outcome &b)
{
	if (a.data.size() != b.data.size())
		return false;
	for (std::size_t i = 0; i + 16 <= a.data.size(); i += 16) {
		bool garbage =
		    static_cast<std::uint32_t>(a.pos + i / 16) == 0x1c;
		if (!garbage && std::memcmp(&a.data[i], &b.data[i], 16) != 0)
			return false;
	}
	return true;
}

std::string error_name(int err)
{
	const char *name = strerrorname_np(err);
	return name ? name : "error " + std::to_string(err);
}

// What a call that returns a count or -1 said.
std::string said(long long n)
{
	return n < 0 ? error_name(errno) : std::to_string(n);
}

// A descriptor of one device file, closed on the way out.
struct device_fd {
	int fd;
	explicit device_fd(const char *path, int flags = O_RDONLY)
	    : fd(open(path, flags))
	{
	}
	device_fd(const device_fd &) = delete;
	device_fd &operator=(const device_fd &) = delete;
	~device_fd()
	{
		if (fd >= 0)
			close(fd);
	}
};

std::string position(int fd)
{
	return said(lseek(fd, 0, SEEK_CUR));
}

outcome do_pread(int fd, std::size_t size, std::uint64_t pos)
{
	outcome o;
	o.pos = pos;
	o.data.resize(size);
	ssize_t n = pread(fd, o.data.data(), size, static_cast<off_t>(pos));
	o.data.resize(n > 0 ? n : 0);
	o.text = said(n);
	return o;
}

// read() after an lseek, then again, with the position after each.
outcome do_reads(int fd, std::uint64_t pos, std::size_t size, int count)
{
	outcome o;
	if (lseek(fd, static_cast<off_t>(pos), SEEK_SET) < 0)
		return {"lseek " + error_name(errno), {}};
	for (int i = 0; i < count; i++) {
		std::vector<unsigned char> buf(size);
		ssize_t n = read(fd, buf.data(), size);
		o.text += (i ? ", " : "") + said(n) + " to " + position(fd);
		if (n > 0)
			o.data.insert(
			    o.data.end(), buf.begin(), buf.begin() + n);
	}
	return o;
}

outcome do_lseek(int fd, off_t to, int whence)
{
	if (lseek(fd, 5, SEEK_SET) < 0)
		return {"lseek " + error_name(errno), {}};
	off_t r = lseek(fd, to, whence);
	return {said(r) + ", at " + position(fd), {}};
}

outcome do_open(const char *path, int flags)
{
	device_fd f(path, flags);
	if (f.fd < 0)
		return {error_name(errno), {}};
	// What the descriptor then does with a write and a read.
	std::uint32_t word = 0;
	std::string text = "opened, write " + said(pwrite(f.fd, &word, 4, 0));
	unsigned char rec[16];
	text += ", read " + said(pread(f.fd, rec, sizeof(rec), 0));
	return {text, {}};
}

// A read into a buffer that isn't there, or whose second record isn't.
outcome do_bad_buffer(int fd, bool half)
{
	long page = sysconf(_SC_PAGESIZE);
	void *map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (map == MAP_FAILED)
		return {"mmap " + error_name(errno), {}};
	auto *p = static_cast<unsigned char *>(map);
	mprotect(p + page, page, PROT_NONE);
	ssize_t n =
	    half ? pread(fd, p + page - 16, 32, 0) : pread(fd, p + page, 16, 0);
	std::string text = said(n) + ", at " + position(fd);
	munmap(map, 2 * page);
	return {text, {}};
}

// 16 bytes from position 0 moved by the kernel, without a read: with
// sendfile to /dev/null, or with splice into a pipe.
outcome do_transfer(int fd, bool splicing)
{
	off_t pos = 0;
	ssize_t n;
	if (splicing) {
		int ends[2];
		if (pipe(ends) != 0)
			return {"pipe " + error_name(errno), {}};
		n = splice(fd, &pos, ends[1], nullptr, 16, 0);
		int err = errno;
		close(ends[0]);
		close(ends[1]);
		errno = err;
	} else {
		device_fd sink("/dev/null", O_WRONLY);
		n = sendfile(sink.fd, fd, &pos, 16);
	}
	return {said(n), {}};
}

// A mapping of the file's first page, and what touching it does, in a
// child, which a fault may kill.
outcome do_mmap(int fd, int flags)
{
	long page = sysconf(_SC_PAGESIZE);
	void *map = mmap(nullptr, page, PROT_READ, flags, fd, 0);
	if (map == MAP_FAILED)
		return {error_name(errno), {}};
	pid_t child = fork();
	if (child == 0)
		_exit(*static_cast<volatile unsigned char *>(map) & 0);
	int ws = 0;
	waitpid(child, &ws, 0);
	munmap(map, page);
	if (WIFSIGNALED(ws))
		return {std::string("mapped, first touch ") +
		            sigabbrev_np(WTERMSIG(ws)),
		    {}};
	return {"mapped, first touch reads", {}};
}

outcome do_stat(int fd)
{
	struct stat st;
	if (fstat(fd, &st) < 0)
		return {error_name(errno), {}};
	const char *type = S_ISCHR(st.st_mode)   ? "character device"
	                   : S_ISREG(st.st_mode) ? "regular file"
	                                         : "other";
	char text[96];
	std::snprintf(text, sizeof(text), "%s, mode %04o, uid %u, size %lld",
	    type, static_cast<unsigned>(st.st_mode & 07777),
	    static_cast<unsigned>(st.st_uid),
	    static_cast<long long>(st.st_size));
	return {text, {}};
}

// Two readers at once, each with its own descriptor and its own leaf, each
// checking every reply against the one it read first.
outcome do_two_readers(const char *path)
{
	constexpr int reads = 2000;
	int wrong[2] = {0, 0};
	auto reader = [&](int i) {
		device_fd f(path);
		unsigned char first[16], rec[16];
		off_t pos = i ? 0x80000000 : 1;
		if (f.fd < 0 || pread(f.fd, first, 16, pos) != 16) {
			wrong[i] = reads;
			return;
		}
		for (int k = 0; k < reads; k++)
			if (pread(f.fd, rec, 16, pos) != 16 ||
			    std::memcmp(rec, first, 16) != 0)
				wrong[i]++;
	};
	std::thread a(reader, 0), b(reader, 1);
	a.join();
	b.join();
	return {std::to_string(wrong[0] + wrong[1]) + " of " +
	            std::to_string(2 * reads) + " replies wrong",
	    {}};
}

struct probe {
	const char *name;
	std::function<outcome(const char *path, int fd)> run;
};

const std::vector<probe> &probes()
{
	auto at = [](std::size_t size, std::uint64_t pos) {
		return [=](const char *, int fd) {
			return do_pread(fd, size, pos);
		};
	};
	auto seek = [](off_t to, int whence) {
		return [=](const char *, int fd) {
			return do_lseek(fd, to, whence);
		};
	};
	auto opening = [](int flags) {
		return
		    [=](const char *path, int) { return do_open(path, flags); };
	};
	static const std::vector<probe> list = {
	    {"fstat", [](const char *, int fd) { return do_stat(fd); }},
	    {"pread 0 at 0", at(0, 0)},
	    {"pread 1 at 0", at(1, 0)},
	    {"pread 15 at 0", at(15, 0)},
	    {"pread 16 at 0", at(16, 0)},
	    {"pread 17 at 0", at(17, 0)},
	    {"pread 32 at 0", at(32, 0)},
	    {"pread 48 at 0", at(48, 0)},
	    {"pread 64 KiB at 0", at(65536, 0)},
	    {"pread 1 MiB at 0", at(1 << 20, 0)},
	    {"pread 16 at 1", at(16, 1)},
	    {"pread 16 at ffffffff", at(16, 0xffffffff)},
	    {"pread 16 at 1:00000000", at(16, 0x100000000)},
	    {"pread 32 at ffffffff", at(32, 0xffffffff)},
	    {"pread 16 at 7fffffff:ffffffff", at(16, 0x7fffffffffffffff)},
	    {"pread 32 at 7fffffff:ffffffff", at(32, 0x7fffffffffffffff)},
	    {"pread 16 at 80000000:00000000", at(16, 0x8000000000000000)},
	    {"pread 16 at ffffffff:ffffffff", at(16, 0xffffffffffffffff)},
	    {"read 16 after lseek 1, twice",
	        [](const char *, int fd) { return do_reads(fd, 1, 16, 2); }},
	    {"read 32 after lseek 0, twice",
	        [](const char *, int fd) { return do_reads(fd, 0, 32, 2); }},
	    {"read 16 after lseek ffffffff, twice",
	        [](const char *, int fd) {
		        return do_reads(fd, 0xffffffff, 16, 2);
	        }},
	    {"read 16 after lseek 7fffffff:ffffffff, twice",
	        [](const char *, int fd) {
		        return do_reads(fd, 0x7fffffffffffffff, 16, 2);
	        }},
	    {"read 1 after lseek 0",
	        [](const char *, int fd) { return do_reads(fd, 0, 1, 1); }},
	    {"lseek 5, SEEK_SET 7", seek(7, SEEK_SET)},
	    {"lseek 5, SEEK_SET -1", seek(-1, SEEK_SET)},
	    {"lseek 5, SEEK_SET 7fffffff:ffffffff",
	        seek(0x7fffffffffffffff, SEEK_SET)},
	    {"lseek 5, SEEK_CUR 3", seek(3, SEEK_CUR)},
	    {"lseek 5, SEEK_CUR -6", seek(-6, SEEK_CUR)},
	    {"lseek 5, SEEK_END 0", seek(0, SEEK_END)},
	    {"lseek 5, SEEK_END 16", seek(16, SEEK_END)},
	    {"lseek 5, SEEK_DATA 0", seek(0, SEEK_DATA)},
	    {"lseek 5, SEEK_HOLE 0", seek(0, SEEK_HOLE)},
	    {"lseek 5, whence 99", seek(0, 99)},
	    {"open O_RDONLY", opening(O_RDONLY)},
	    {"open O_WRONLY", opening(O_WRONLY)},
	    {"open O_RDWR", opening(O_RDWR)},
	    {"open O_RDONLY|O_NONBLOCK", opening(O_RDONLY | O_NONBLOCK)},
	    {"open O_RDONLY|O_TRUNC", opening(O_RDONLY | O_TRUNC)},
	    {"pread 16 into an unmapped buffer",
	        [](const char *, int fd) { return do_bad_buffer(fd, false); }},
	    {"pread 32 into a buffer mapped for 16",
	        [](const char *, int fd) { return do_bad_buffer(fd, true); }},
	    {"sendfile 16 at 0",
	        [](const char *, int fd) { return do_transfer(fd, false); }},
	    {"splice 16 at 0",
	        [](const char *, int fd) { return do_transfer(fd, true); }},
	    {"mmap MAP_SHARED",
	        [](const char *, int fd) { return do_mmap(fd, MAP_SHARED); }},
	    {"mmap MAP_PRIVATE",
	        [](const char *, int fd) { return do_mmap(fd, MAP_PRIVATE); }},
	    {"two readers at once",
	        [](const char *path, int) { return do_two_readers(path); }},
	};
	return list;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		std::fputs("usage: contract_probe DRIVER CPUIDFS\n", stderr);
		return 2;
	}
	for (const probe &p : probes()) {
		// Each probe starts from a fresh descriptor at position 0.
		device_fd driver(argv[1]), served(argv[2]);
		if (driver.fd < 0 || served.fd < 0) {
			std::fprintf(stderr, "contract_probe: open %s: %s\n",
			    argv[driver.fd < 0 ? 1 : 2], std::strerror(errno));
			return 1;
		}
		outcome d = p.run(argv[1], driver.fd);
		outcome s = p.run(argv[2], served.fd);
		if (d.text == s.text) {
			std::printf("%s: %s%s\n", p.name, d.text.c_str(),
			    same_records(d, s) ? "" : ", data differ");
			continue;
		}
		std::printf("%s: %s | cpuidfs: %s\n", p.name, d.text.c_str(),
		    s.text.c_str());
	}
	return 0;
}
