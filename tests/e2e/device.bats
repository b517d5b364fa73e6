#!/usr/bin/env bats
# tolvi's device-open outcomes through cpuidfs: each message and exit status,
# after the header line, and one open per run.
# shellcheck disable=SC2016,SC2154 # scripts quoted for sh -c; bats sets $stderr

load helpers

FAULTS="$FIXTURES/faults.txt"

@test "each way the open fails has its message and status, after the header" {
	# CPU|status|message, by the faults of fixtures/faults.txt; CPU 7 has
	# no file at all.
	local cases=(
		"5|2|tolvi: No CPU 5"
		"2|3|tolvi: CPU 2 doesn't support cpuid"
		"3|127|tolvi: open: Permission denied"
		"7|127|tolvi: open: No such file or directory"
	)
	local c cpu want message
	for c in "${cases[@]}"; do
		IFS='|' read -r cpu want message <<<"$c"
		run "-$want" --separate-stderr \
		    cpuidfs run --replay "$FAULTS" -- "$TOLVI" "$cpu"
		expect_equal "$stderr" "$message"
		expect_equal "$output" "$HEADER"
	done
}

@test "a reader other than root is refused by the file's mode" {
	# The program must be reachable by nobody, wherever the build is.
	local dir
	dir=$(mktemp -d /tmp/tolvi-e2e.XXXXXX)
	chmod 755 "$dir"
	cp "$TOLVI" "$dir/tolvi"
	run -127 --separate-stderr cpuidfs run --replay "$FAULTS" -- \
	    setpriv --reuid=nobody --regid=nogroup --clear-groups "$dir/tolvi" 0
	rm -r "$dir"
	expect_equal "$stderr" "tolvi: open: Permission denied"
	expect_equal "$output" "$HEADER"
}

@test "a user other than root sees the processors' names, and nothing of their files that would ask the thread serving them" {
	local cpu=0
	# What nobody tries, and what it gets: its status and output.
	local cases=(
	    "ls /dev/cpu/$cpu|0 cpuid"
	    "stat -c %F /dev/cpu/$cpu|0 directory"
	    "stat -c %a /dev/cpu/$cpu/cpuid|1 stat: cannot statx '/dev/cpu/$cpu/cpuid': Permission denied"
	    "stat --cached=never -c %a /dev/cpu/$cpu/cpuid|1 stat: cannot statx '/dev/cpu/$cpu/cpuid': Permission denied"
	    "test -r /dev/cpu/$cpu/cpuid|1 "
	    "dd status=none if=/dev/cpu/$cpu/cpuid bs=16 count=1|1 dd: failed to open '/dev/cpu/$cpu/cpuid': Permission denied"
	)
	local script='for c; do
		setpriv --reuid=nobody --regid=nogroup --clear-groups \
		    sh -c "out=\$(${c%%|*} 2>&1); echo \"\$? \$out\""
	done'
	run -0 cpuidfs run --replay "$FAULTS" -- bash -c "$script" _ "${cases[@]}"
	local c i=0
	for c in "${cases[@]}"; do
		expect_equal "${lines[i++]}" "${c#*|}"
	done
	# Root's view is the driver's.
	run -0 cpuidfs run --replay "$FAULTS" -- stat -c '%a %U' /dev/cpu/$cpu/cpuid
	expect_equal "$output" "600 root"
}

@test "a whole run opens the device once" {
	command -v strace >/dev/null || skip "needs strace"
	local trace="$BATS_TEST_TMPDIR/trace"
	run -0 --separate-stderr cpuidfs run --replay "$FAULTS" -- \
	    strace -f -qq -e trace=open,openat,openat2 -o "$trace" \
	    env ASAN_OPTIONS=detect_leaks=0 "$TOLVI" 1
	expect_equal "$(grep -c '"/dev/cpu/1/cpuid"' "$trace")" 1
	expect_equal "$(grep -c '/dev/cpu/' "$trace")" 1
}
