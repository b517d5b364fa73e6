#!/usr/bin/env bats
# The guest harness itself, in a small guest.

# shellcheck disable=SC2154 # bats sets $stderr
bats_require_minimum_version 1.5.0

@test "a guest whose kernel locks up boots once more, then fails" {
	run --separate-stderr "$BATS_TEST_DIRNAME/guest" --smp 1 --timeout 300 \
		"$BATS_TEST_DIRNAME/lockup.sh"
	[ "$status" != 77 ] || skip "$output"
	[ "$status" = 1 ]
	[ "$(grep -c 'BUG: soft lockup' <<<"$output")" = 2 ]
	[ "$stderr" = "guest: the guest's kernel locked up; booting it again on one thread
guest: the guest (-cpu qemu64 -smp 1) ended without a status" ]
}
