// A mounted device and the thread that serves it.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "fs.h"
#include "source.h"
#include "unique_fd.h"

struct fuse_session;

class server
{
public:
	// Mounts the device files of s at dir and starts serving them.  On
	// failure the reason has been written to standard error.
	static std::unique_ptr<server> start(
	    const source &s, const std::string &dir);

	// Stops serving, waits for the thread and unmounts.
	~server();

	server(const server &) = delete;
	server &operator=(const server &) = delete;

	// Readable once serving has ended: stop() was called, or the file
	// system was unmounted from outside.
	int ended_fd() const { return stop_fd.get(); }

	void stop();

private:
	server(const source &s, unique_fd stop_fd);
	void serve();

	device dev;
	fuse_session *se = nullptr;
	unique_fd stop_fd;
	std::thread worker;
};
