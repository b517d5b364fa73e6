# Shared by the end-to-end tests.  The programs come from the environment:
# TOLVI, CPUIDFS, CPUID_PROBE and DEVREAD, and SHARED names the folder of
# recorded dumps and expected tables.

bats_require_minimum_version 1.5.0

# shellcheck disable=SC2034 # used by the tests that load this file
FIXTURES="$BATS_TEST_DIRNAME/fixtures"
# shellcheck disable=SC2034
HEADER='Leaf     Subleaf    EAX            EBX            ECX            EDX            '

# Every cpuidfs is bounded in time, so a hang fails the test instead of
# stalling the suite.
cpuidfs() {
	timeout -k 5 120 "$CPUIDFS" "$@"
}

# The mount points of this namespace.
mount_points() {
	cut -d' ' -f5 /proc/self/mountinfo | sort
}

setup() {
	MOUNTS_BEFORE=$(mount_points)
}

# No test leaves a mount behind.  Only mounts added count: one of the
# host's that goes away meanwhile (its directory removed) leaves this
# namespace too.
teardown() {
	local left
	# A file's own clean-up, of what a failed test leaves running.
	if declare -F cleanup >/dev/null; then cleanup; fi
	left=$(comm -13 <(echo "$MOUNTS_BEFORE") <(mount_points))
	if [ -n "$left" ]; then
		echo "mounts left behind:"
		echo "$left"
		return 1
	fi
}

# Fails with both texts when they differ.
expect_equal() {
	if [ "$1" != "$2" ]; then
		printf 'expected: %s\n     got: %s\n' "$2" "$1"
		return 1
	fi
}

# Polls for a condition (a command) for up to ten seconds.
wait_for() {
	local _
	for _ in $(seq 100); do
		"$@" && return 0
		sleep 0.1
	done
	echo "timed out waiting for: $*"
	return 1
}

# The connection of the FUSE mount at $1 cut from outside, as an
# administrator would through fusectl: the mount stays, dead.
abort_connection() {
	local ctl="$BATS_TEST_TMPDIR/fusectl" dev
	mkdir -p "$ctl"
	mount -t fusectl none "$ctl"
	# fusectl names a connection by the kernel's device number, major << 20
	# | minor; stat's %d is the C library's encoding, another number once
	# the minor passes 255, as on a machine with many mounts.
	dev=$(stat -c '%Hd %Ld' "$1")
	echo 1 >"$ctl/$((${dev% *} << 20 | ${dev#* }))/abort"
	umount "$ctl"
}

# Whether process $1 has ended (a zombie has, until reaped).
gone() {
	! [ -e "/proc/$1" ] || [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" = Z ]
}

# The hex columns of a tolvi table: leaf, sub-leaf and the four registers,
# as cpuid_probe prints them.
hex_columns() {
	tail -n +2 | cut -c1-28,36-43,51-58,66-73 --output-delimiter=' '
}

# The processors of a list as the kernel writes it ("0,2-5"), one a line.
cpu_list() {
	tr ',' '\n' | awk -F- '{ for (c = $1; c <= ($2 == "" ? $1 : $2); c++) print c }'
}

# The processors this test may run on: a cpuset (a container's, say) or
# taskset may leave some out, and cpuidfs answers for a processor only
# where it can run CPUID.
allowed_cpus() {
	sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | cpu_list
}

# The lowest and the highest of them.
first_cpu() {
	allowed_cpus | head -n 1
}
last_cpu() {
	allowed_cpus | tail -n 1
}
