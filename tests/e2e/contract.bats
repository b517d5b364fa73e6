#!/usr/bin/env bats
# The CPUID device's contract as cpuidfs serves it, seen through plain reads
# of a replayed fixture (fixtures/faults.txt).
# shellcheck disable=SC2016,SC2154 # scripts quoted for sh -c; bats sets $stderr

load helpers

FAULTS="$FIXTURES/faults.txt"

# devread inside cpuidfs run, replaying the fixture.
devread() {
	cpuidfs run --replay "$FAULTS" -- "$DEVREAD" "$@"
}

@test "one root-only file per processor, opened for writing but never written, and no other names" {
	run -0 cpuidfs run --replay "$FAULTS" -- sh -c '
		ls /dev/cpu | sort -n | tr "\n" " "; echo
		stat -c "%A %u %g" /dev/cpu/0/cpuid
		ls /dev/cpu/6
		for name in 7/cpuid 00/cpuid +1/cpuid 0/msr; do
			test -e /dev/cpu/$name && echo "$name exists"
		done
		exec 3>/dev/cpu/0/cpuid && echo opened
		echo 2>/dev/null >&3 || echo "write failed"'
	expect_equal "${lines[0]}" "0 1 2 3 4 5 6 "
	expect_equal "${lines[1]}" "-rw------- 0 0"
	expect_equal "${lines[2]}" "cpuid"
	# The write's error is FUSE's: EINVAL, as the driver's, or EIO on
	# kernels that turn a failed direct write into EIO (6.18).
	expect_equal "${lines[3]}" "opened"
	expect_equal "${lines[4]}" "write failed"
	expect_equal "${#lines[@]}" 5
}

@test "a read of several records answers the positions that follow, sub-leaf carry included" {
	run -0 devread /dev/cpu/0/cpuid 0:48 ffffffff:32
	expect_equal "$output" "$(cat <<-'EOF'
	0 48: 48 bytes
	  00000004 756e6547 6c65746e 49656e69
	  000906ea 00100800 7ffafbbf bfebfbff
	  00feff01 000000f0 00000000 00000000
	ffffffff 32: 32 bytes
	  1c004121 01c0003f 0000003f 00000000
	  00000004 756e6547 6c65746e 49656e69
	EOF
	)"
}

@test "a read answers at most 4096 records, at the right positions" {
	# From position 0xfffff003, record 4093 is leaf 0 sub-leaf 1 and
	# record 4094 leaf 1 sub-leaf 1; the last, 4095, is leaf 2 sub-leaf 1.
	run -0 devread /dev/cpu/0/cpuid fffff003:65536 fffff003:1048576
	expect_equal "${lines[0]}" "fffff003 65536: 65536 bytes"
	expect_equal "${lines[4094]}" "  00000004 756e6547 6c65746e 49656e69"
	expect_equal "${lines[4095]}" "  000906ea 00100800 7ffafbbf bfebfbff"
	expect_equal "${lines[4097]}" "fffff003 1048576: 65536 bytes"
	expect_equal "${#lines[@]}" $((2 * 4097))
}

@test "a read of a size not a multiple of 16 fails with EINVAL, as does a negative position" {
	run -0 devread /dev/cpu/0/cpuid 0:1 0:15 0:17 0:40 0:65535 0:0 \
	    8000000000000000:16
	expect_equal "$output" "$(cat <<-'EOF'
	0 1: EINVAL
	0 15: EINVAL
	0 17: EINVAL
	0 40: EINVAL
	0 65535: EINVAL
	0 0: 0 bytes
	8000000000000000 16: EINVAL
	EOF
	)"
}

@test "nothing is cached: a repeated read reaches the processor again" {
	# CPU 4 fails every read after its first, counted per open file.
	run -0 devread /dev/cpu/4/cpuid 0:16 0:16
	expect_equal "$output" "$(cat <<-'EOF'
	0 16: 16 bytes
	  00000001 756e6547 6c65746e 49656e69
	0 16: EIO
	EOF
	)"
	run -0 cpuidfs run --replay "$FAULTS" -- sh -c \
	    '"$0" /dev/cpu/4/cpuid 1:16; "$0" /dev/cpu/4/cpuid 1:16' "$DEVREAD"
	expect_equal "${lines[0]}" "1 16: 16 bytes"
	expect_equal "${lines[2]}" "1 16: 16 bytes"
}

@test "a failing read fails with EIO, or ends a read of several records" {
	# CPU 6 fails leaf 2 and sub-leaf 1 of leaf 4.
	run -0 devread /dev/cpu/6/cpuid 2:16 1:48 0:32 100000004:16 4:16
	expect_equal "$output" "$(cat <<-'EOF'
	2 16: EIO
	1 48: 16 bytes
	  000906ea 06100800 7ffafbbf bfebfbff
	0 32: 32 bytes
	  00000004 756e6547 6c65746e 49656e69
	  000906ea 06100800 7ffafbbf bfebfbff
	100000004 16: EIO
	4 16: 16 bytes
	  1c004121 01c0003f 0000003f 00000000
	EOF
	)"
}

@test "the open fails as the processor's fault says" {
	local c cpu want
	for c in 2:EIO 3:EACCES 5:ENXIO 7:ENOENT; do
		cpu=${c%:*} want=${c#*:}
		run -1 devread "/dev/cpu/$cpu/cpuid"
		expect_equal "$output" "open: $want"
	done
}

@test "readers of two processors at once each get their own answers" {
	run -0 devread --parallel 20000 1 /dev/cpu/0/cpuid /dev/cpu/1/cpuid
	expect_equal "$output" "$(cat <<-'EOF'
	/dev/cpu/0/cpuid: 0 differed from 000906ea 00100800 7ffafbbf bfebfbff
	/dev/cpu/1/cpuid: 0 differed from 000906ea 01100800 7ffafbbf bfebfbff
	EOF
	)"
}
