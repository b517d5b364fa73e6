#!/usr/bin/env bats
# cpuidfs's own command line: usage, refusals before anything is mounted,
# and the life of a mount made with cpuidfs mount.
# shellcheck disable=SC2016,SC2154 # scripts quoted for sh -c; bats sets $stderr

load helpers

FAULTS="$FIXTURES/faults.txt"

@test "a bad command line gets the usage text and status 2" {
	local args
	for args in "" "bogus" "mount" "mount a b" "mount --bogus a" "run" \
	    "run --" "run --replay" "mount --replay= a"; do
		# shellcheck disable=SC2086 # the words of each case
		run -2 --separate-stderr cpuidfs $args
		expect_equal "$output" ""
		expect_equal "${stderr_lines[0]}" \
		    "usage: cpuidfs mount [--replay FILE] DIR"
	done
	run -0 cpuidfs --help
	expect_equal "${lines[0]}" "usage: cpuidfs mount [--replay FILE] DIR"
}

@test "a malformed dump is refused with its file and line, before mounting" {
	local dump="$BATS_TEST_TMPDIR/bad.txt"
	printf '%s\n' '------[ Logical CPU #0 ]------' \
	    'CPUID 00000000: 00000001-756E6547-6C65746E-49656E69' \
	    'CPUID 00000001: 000906EA-0010080-7FFAFBBF-BFEBFBFF' >"$dump"
	mkdir "$BATS_TEST_TMPDIR/mnt"

	run -1 --separate-stderr cpuidfs mount --replay "$dump" "$BATS_TEST_TMPDIR/mnt"
	[[ "$stderr" == "cpuidfs: $dump:3: "* ]]
	expect_equal "${#stderr_lines[@]}" 1

	run -125 --separate-stderr cpuidfs run --replay "$dump" -- touch "$BATS_TEST_TMPDIR/ran"
	[[ "$stderr" == "cpuidfs: $dump:3: "* ]]
	[ ! -e "$BATS_TEST_TMPDIR/ran" ]

	run -125 --separate-stderr cpuidfs run --replay "$BATS_TEST_TMPDIR/none" -- true
	[[ "$stderr" == "cpuidfs: $BATS_TEST_TMPDIR/none:"* ]]
}

@test "what can't work is told on one line: not root, no /dev/fuse" {
	run -1 --separate-stderr setpriv --reuid=nobody --regid=nogroup \
	    --clear-groups "$CPUIDFS" mount /tmp
	expect_equal "$stderr" "cpuidfs: must be run as root"
	run -125 --separate-stderr setpriv --reuid=nobody --regid=nogroup \
	    --clear-groups "$CPUIDFS" run -- true
	expect_equal "$stderr" "cpuidfs: must be run as root"

	# In a namespace of its own, with an empty /dev.
	run -125 --separate-stderr unshare --mount --propagation private \
	    sh -c 'mount -t tmpfs none /dev && exec "$0" run -- true' "$CPUIDFS"
	expect_equal "$stderr" "cpuidfs: /dev/fuse: No such file or directory"
}

@test "mount refuses a missing directory, a file and a busy mount point" {
	local dir="$BATS_TEST_TMPDIR"
	touch "$dir/file"
	mkdir "$dir/busy"
	mount -t tmpfs none "$dir/busy"

	local c path want
	for c in "missing|No such file or directory" "file|Not a directory" \
	    "busy|busy: already a mount point"; do
		path="$dir/${c%%|*}" want=${c#*|}
		run -1 --separate-stderr cpuidfs mount "$path"
		expect_equal "$stderr" "cpuidfs: $path: $want"
	done
	umount "$dir/busy"
}

# Starts cpuidfs mount at $BATS_TEST_TMPDIR/mnt in the background, with
# the default action for SIGINT, and waits for its files.
start_mount() {
	MNT="$BATS_TEST_TMPDIR/mnt"
	mkdir -p "$MNT"
	env --default-signal=INT timeout -k 5 60 "$CPUIDFS" mount --replay "$FAULTS" "$MNT" &
	MOUNT_PID=$!
	wait_for test -e "$MNT/0/cpuid"
}

@test "a mount serves until SIGINT or SIGTERM, then unmounts and exits 0" {
	local sig
	for sig in INT TERM; do
		start_mount
		run -0 "$DEVREAD" "$MNT/1/cpuid" 1:16
		expect_equal "${lines[1]}" "  000906ea 01100800 7ffafbbf bfebfbff"
		# timeout passes the signal on to cpuidfs.
		kill "-$sig" "$MOUNT_PID"
		wait "$MOUNT_PID"
		run ! grep -q " $MNT " /proc/self/mountinfo
	done
}

@test "a mount unmounted from outside ends cpuidfs with status 0" {
	start_mount
	umount "$MNT"
	wait "$MOUNT_PID"
}
