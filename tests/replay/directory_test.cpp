// A directory of tolvi's tables, cpuN.txt each, replayed as processors N.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "dir_dump.h"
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

// Each case's refusal names the file.  Formats' own cases are instantiated
// with them.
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

// A writer blocked in opening a FIFO for writing, as until a reader comes.
class blocked_writer
{
public:
	explicit blocked_writer(const fs::path &fifo) : fifo_(fifo)
	{
		if (mkfifo(fifo.c_str(), 0600) != 0)
			throw std::runtime_error("mkfifo");
		std::promise<pid_t> tid;
		std::future<pid_t> started = tid.get_future();
		thread_ = std::thread([this, &tid] {
			sigset_t pipe;
			sigemptyset(&pipe);
			sigaddset(&pipe, SIGPIPE);
			pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
			tid.set_value(gettid());
			int fd = open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
			bool wrote = fd >= 0 && write(fd, "x", 1) == 1;
			if (fd >= 0)
				close(fd);
			done_.set_value(wrote);
		});
		wait_asleep(started.get());
	}
	~blocked_writer()
	{
		if (thread_.joinable())
			release();
	}
	blocked_writer(const blocked_writer &) = delete;
	blocked_writer &operator=(const blocked_writer &) = delete;

	// Whether the writer is still waiting for its reader.
	bool waiting()
	{
		return done_future_.wait_for(std::chrono::milliseconds(100)) ==
		       std::future_status::timeout;
	}

	// Opens the FIFO for reading, as the writer waits for, and returns
	// what it wrote: nothing if someone else released it before.
	std::string release()
	{
		int fd = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		thread_.join();
		char buf[8];
		ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof(buf));
		if (fd >= 0)
			close(fd);
		return n > 0 ? std::string(buf, static_cast<std::size_t>(n))
		             : std::string();
	}

private:
	// Waits until the thread sleeps, in its open.
	static void wait_asleep(pid_t tid)
	{
		std::string stat =
		    "/proc/self/task/" + std::to_string(tid) + "/stat";
		for (int i = 0; i < 2000; i++) {
			std::ifstream in(stat);
			std::string s((std::istreambuf_iterator<char>(in)),
			    std::istreambuf_iterator<char>());
			std::size_t paren = s.rfind(')');
			if (paren != std::string::npos &&
			    paren + 2 < s.size() && s[paren + 2] == 'S')
				return;
			std::this_thread::sleep_for(
			    std::chrono::milliseconds(1));
		}
		ADD_FAILURE() << "the writer never blocked in open";
	}

	fs::path fifo_;
	std::promise<bool> done_;
	std::future<bool> done_future_ = done_.get_future();
	std::thread thread_;
};

// Where the unreadable file is: the dump itself, or a table of a
// directory by a symbolic link.
struct unreadable {
	const char *what;
	bool in_directory;
};

void PrintTo(const unreadable &c, std::ostream *os)
{
	*os << c.what;
}

class Unreadable : public testing::TestWithParam<unreadable>
{
protected:
	// Loads a dump whose one file is target, expecting the refusal.
	void expect_refused(const temp_dir &d, const fs::path &target)
	{
		fs::path dump = target;
		std::string shown = target.string();
		if (GetParam().in_directory) {
			fs::create_directory(d.path / "tables");
			fs::create_symlink(target, d.path / "tables/cpu1.txt");
			dump = d.path / "tables";
			shown = dump.string() + "/cpu1.txt";
		}
		auto v = replay::load(dump.string());
		ASSERT_TRUE(std::holds_alternative<replay::error>(v));
		EXPECT_EQ(std::get<replay::error>(v).what(),
		    shown + ": not a regular file");
	}
};

// Opening a FIFO for reading would release a writer blocked in its open,
// whose write then fails once the loader closes it.
TEST_P(Unreadable, FifoIsNotOpened)
{
	temp_dir d;
	blocked_writer writer(d.path / "fifo");
	expect_refused(d, d.path / "fifo");
	EXPECT_TRUE(writer.waiting());
	EXPECT_EQ(writer.release(), "x");
}

// Nor is a device: its driver's open may do anything.  inotify tells
// whether anyone opened it.
TEST_P(Unreadable, DeviceIsNotOpened)
{
	temp_dir d;
	fs::path dev = d.path / "null";
	if (mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0)
		GTEST_SKIP() << "mknod: " << std::strerror(errno);
	int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	ASSERT_GE(in, 0);
	ASSERT_GE(inotify_add_watch(in, dev.c_str(), IN_OPEN), 0);
	expect_refused(d, dev);
	char buf[4096];
	EXPECT_EQ(read(in, buf, sizeof(buf)), -1) << "the device was opened";
	close(in);
}

INSTANTIATE_TEST_SUITE_P(Load, Unreadable,
    testing::Values(unreadable{"the dump", false},
        unreadable{"a table by a symbolic link", true}),
    case_name<unreadable>);

// The first name that is no table's refuses a directory, in the order the
// directory lists its names: a directory of millions of them is refused
// as soon as one.
TEST(Directory, RefusedAtTheFirstNameListed)
{
	temp_dir d;
	for (int n = 0; n < 3000; n++)
		d.write("x" + std::to_string(10000 + n), "");
	std::string first;
	DIR *dir = opendir(d.path.c_str());
	ASSERT_NE(dir, nullptr);
	while (const dirent *e = readdir(dir))
		if (e->d_name[0] != '.') {
			first = e->d_name;
			break;
		}
	closedir(dir);

	auto v = replay::load(d.path.string());
	ASSERT_TRUE(std::holds_alternative<replay::error>(v));
	EXPECT_EQ(std::get<replay::error>(v).what(),
	    (d.path / first).string() + bad_name);
}

} // namespace
