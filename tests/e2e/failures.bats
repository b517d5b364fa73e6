#!/usr/bin/env bats
# How tolvi's run ends when something is wrong, through the real device: a
# CPU number that doesn't fit, output that can't be written, a reader that
# goes away, reads that fail.
# shellcheck disable=SC2016,SC2154 # scripts quoted for sh -c; bats sets $stderr

load helpers

FAULTS="$FIXTURES/faults.txt"

@test "a CPU number past 32 bits is a usage error, -1 a missing device" {
	local cpu
	for cpu in 4294967296 4294967297; do
		run -127 --separate-stderr \
		    cpuidfs run --replay "$FAULTS" -- "$TOLVI" "$cpu"
		expect_equal "$output" ""
		expect_equal "$stderr" "Usage: tolvi [processor # (default 0)]"
	done
	run -127 --separate-stderr cpuidfs run --replay "$FAULTS" -- "$TOLVI" -1
	expect_equal "$output" "$HEADER"
	expect_equal "$stderr" "tolvi: open: No such file or directory"
}

@test "a full disk and a closed output fail with status 1" {
	run -1 --separate-stderr cpuidfs run --replay "$FAULTS" -- \
	    sh -c 'exec "$0" > /dev/full' "$TOLVI"
	expect_equal "$stderr" "tolvi: write error: No space left on device"

	# cpuidfs hands the command its standard output closed, as it got it.
	run -1 --separate-stderr sh -c '"$@" >&-' _ \
	    timeout 120 "$CPUIDFS" run --replay "$FAULTS" -- "$TOLVI"
	expect_equal "$stderr" "tolvi: write error: Bad file descriptor"
}

@test "a reader that goes away ends tolvi by SIGPIPE, passed on by cpuidfs" {
	# Whatever the suite's own disposition, tolvi starts with the default.
	run -0 bash -c '"$@" | head -1; echo "${PIPESTATUS[0]}"' _ \
	    env --default-signal=PIPE timeout 120 "$CPUIDFS" run -- \
	    "$TOLVI" "$(first_cpu)"
	expect_equal "${lines[0]}" "$HEADER"
	expect_equal "${lines[1]}" 141
}

@test "failed reads end with the first one, their count and status 1" {
	# CPU 4's reads fail after the first: its range 0 probe.  The probe
	# of the unsupported leaf fails first, then leaves 0 and 1 and every
	# other range's base.
	run -1 --separate-stderr cpuidfs run --replay "$FAULTS" -- "$TOLVI" 4
	expect_equal "$output" "$HEADER"
	expect_equal "$stderr" "tolvi: read error at leaf 00000002 sub-leaf 00000000: Input/output error; failed reads: 65538"
}
