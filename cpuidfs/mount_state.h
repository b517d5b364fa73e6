// The life of a processor's file mount, as one state that the tree's
// lookups and the serving thread's results move along.
#pragma once

enum class mount_state {
	absent,     // no directory (offline), no mount
	to_mount,   // the directory is there, the file has no mount yet
	mounted,    // served on a mount of its own
	to_drop,    // the directory went while mounted: the kernel detaches
	            // the mount, and its session is to end
	to_remount, // as to_drop, and the directory is back since
	retired,    // unmounted from outside: never mounted again
	failed,     // its connection aborted: serving fails
};

enum class mount_event {
	found,     // a lookup found the processor's directory
	not_found, // a lookup found it gone
	made,      // the serving thread mounted the file
	not_made,  // it could not (told), or the file was not there
	dropped,   // it ended the session of a mount that went
	unmounted, // the kernel ended the session: unmounted from outside
	aborted,   // the kernel ended the session, leaving a dead mount
};

// The state that s moves to on e.
constexpr mount_state next_state(mount_state s, mount_event e)
{
	using st = mount_state;
	using ev = mount_event;

	if (s == st::retired || s == st::failed)
		return s;
	switch (e) {
	case ev::found:
		if (s == st::absent)
			return st::to_mount;
		return s == st::to_drop ? st::to_remount : s;
	case ev::not_found:
		if (s == st::to_mount)
			return st::absent;
		return s == st::absent ? s : st::to_drop;
	case ev::made:
		// Gone while it was being made.
		return s == st::to_mount ? st::mounted : st::to_drop;
	case ev::not_made:
		// Tried again when a lookup finds the directory there.
		return s == st::to_mount ? st::absent : s;
	case ev::dropped:
		return s == st::to_remount ? st::to_mount : st::absent;
	case ev::unmounted:
		// A session that ends after its directory went is that
		// mount's, detached by the kernel.
		if (s == st::to_drop || s == st::to_remount)
			return next_state(s, ev::dropped);
		return st::retired;
	case ev::aborted:
		return st::failed;
	}
	return s;
}
