#!/usr/bin/env bats
# The guest harness itself, in a small guest.

# shellcheck disable=SC2154 # bats sets $stderr
bats_require_minimum_version 1.5.0

# The harness's own messages on standard error are MESSAGES; what else is
# there (apt's, QEMU's) is shown on failure but not compared.
harness_says() { # MESSAGES
	local said
	said=$(grep '^guest: ' <<<"$stderr" || true)
	[ "$said" = "$1" ] && return
	printf 'expected the harness to say:\n%s\nits standard error was:\n%s\n' \
		"$1" "$stderr" >&2
	return 1
}

@test "a guest whose kernel locks up boots once more, then fails" {
	run --separate-stderr "$BATS_TEST_DIRNAME/guest" --smp 1 --timeout 300 \
		"$BATS_TEST_DIRNAME/lockup.sh"
	[ "$status" != 77 ] || skip "$output"
	[ "$status" = 1 ]
	# Each boot's kernel messages, on standard error.
	[ "$(grep -c 'BUG: soft lockup' <<<"$stderr")" = 2 ]
	harness_says "guest: the guest's kernel locked up; booting it again on one thread
guest: the guest (-cpu qemu64 -smp 1) ended without a status"
}

@test "a guest's output is its script's alone; the kernel's console shows only when it fails" {
	local script=$BATS_TEST_TMPDIR/script.sh
	printf 'echo table; echo note >&2\n' >"$script"
	run --separate-stderr "$BATS_TEST_DIRNAME/guest" --smp 1 "$script"
	[ "$status" != 77 ] || skip "$output"
	[ "$status" = 0 ]
	[ "$output" = "table
note" ]
	[ "$stderr" = "" ]

	echo 'exit 3' >>"$script"
	run --separate-stderr "$BATS_TEST_DIRNAME/guest" --smp 1 "$script"
	[ "$status" = 3 ]
	[ "$output" = "table
note" ]
	grep -q 'reboot: Power down' <<<"$stderr"
}
