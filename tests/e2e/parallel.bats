#!/usr/bin/env bats
# Every processor at once through one cpuidfs: each is served by a thread of
# its own, on a mount of its own.  The tables printed while all run at once
# are their tables alone; readers of one processor don't see what happens
# to another's; and however it ends, nothing is left behind.
# shellcheck disable=SC2016,SC2154 # scripts quoted for sh -c; bats sets $stderr

load helpers

DUMPS="$SHARED/cpuid-dumps"
EXPECTED="$SHARED/cpuid-expected"

# The processors that cpuidfs serves each by a thread and a mount of its own
# here: the online ones that this test, and so cpuidfs, may run on.
own_cpus() {
	allowed_cpus | grep -Fx -f <(cpu_list </sys/devices/system/cpu/online)
}

# Inside cpuidfs run: tolvi on every processor named after the first two
# arguments at once, each table in DIR/table.N and its status in
# DIR/status.N.
ALL_AT_ONCE='dir=$1 tolvi=$2; shift 2
	for c; do ("$tolvi" "$c" > "$dir/table.$c"; echo $? > "$dir/status.$c") & done
	wait'

@test "live, each table printed while every processor is read at once is the CPUID instruction's there" {
	local cpus c dir=$BATS_TEST_TMPDIR
	mapfile -t cpus < <(own_cpus)
	cpuidfs run -- sh -c "$ALL_AT_ONCE" _ "$dir" "$TOLVI" "${cpus[@]}"
	for c in "${cpus[@]}"; do
		expect_equal "$(cat "$dir/status.$c")" 0
		hex_columns <"$dir/table.$c" >"$dir/rows.$c"
		"$CPUID_PROBE" "$c" <"$dir/table.$c" | cmp - "$dir/rows.$c"
		[ "$(wc -l <"$dir/rows.$c")" -gt 1 ]
	done
}

@test "replayed, a hybrid processor's P-cores and E-cores all read at once give their tables" {
	local dump=intel/x86-64/golden-cove/intel-pentium-gold-8505 c
	local dir=$BATS_TEST_TMPDIR
	[ -d "$SHARED" ] || skip "needs $SHARED"
	cpuidfs run --replay "$DUMPS/$dump.txt" -- sh -c "$ALL_AT_ONCE" _ "$dir" \
	    "$TOLVI" 0 1 2 3 4 5
	for c in 0 1 2 3 4 5; do
		expect_equal "$(cat "$dir/status.$c")" 0
		cmp "$EXPECTED/$dump/cpu$c.txt" "$dir/table.$c"
	done
	# Leaf 0x1A tells the core type: the tables differ.
	run ! cmp -s "$dir/table.0" "$dir/table.2"
}

# A dump of $2 processors made of the processors of dump $1, in turn: each
# one's table is the expected table of the one it copies.
widen() {
	awk -v n="$2" '/^------\[ Logical CPU #/ { c++ } { block[c] = block[c] $0 "\n" }
	    END { for (i = 0; i < n; i++) { b = block[i % c + 1]
	        sub(/#[0-9]+ /, "#" i " ", b); printf "%s", b } }' "$1"
}

@test "replayed, a machine of many more processors than this one's all read at once gives each its table" {
	local dump=intel/x86-64/golden-cove/intel-pentium-gold-8505 c
	local dir=$BATS_TEST_TMPDIR n=$(($(nproc) * 4))
	[ -d "$SHARED" ] || skip "needs $SHARED"
	widen "$DUMPS/$dump.txt" "$n" >"$dir/wide.txt"
	cpuidfs run --replay "$dir/wide.txt" -- sh -c "$ALL_AT_ONCE" _ "$dir" \
	    "$TOLVI" $(seq 0 $((n - 1)))
	for ((c = 0; c < n; c++)); do
		expect_equal "$(cat "$dir/status.$c")" 0
		cmp "$EXPECTED/$dump/cpu$((c % 6)).txt" "$dir/table.$c"
	done
}

@test "a dump of 4096 processors starts no more threads than this machine has processors" {
	local dump=$BATS_TEST_TMPDIR/wide.txt
	# Leaf 1's EBX holds each processor's number.
	awk 'BEGIN { for (c = 0; c < 4096; c++) printf "------[ Logical CPU #%d ]------\n" \
	    "CPUID 00000000: 00000001-756E6547-6C65746E-49656E69\n" \
	    "CPUID 00000001: 000906EA-%08X-7FFAFBBF-BFEBFBFF\n", c, c }' >"$dump"
	# The last, the first that has a thread here, and the first past
	# those, read at once.
	local first past
	first=$(first_cpu) past=$(($(last_cpu) + 1))
	run -0 cpuidfs run --replay "$dump" -- sh -c '
		ls /proc/$PPID/task | wc -l
		exec "$0" --parallel 2000 1 /dev/cpu/4095/cpuid "/dev/cpu/$1/cpuid" \
		    "/dev/cpu/$2/cpuid"' "$DEVREAD" "$first" "$past"
	[ "${lines[0]}" -le $(($(nproc) + 1)) ]
	local c i=1
	for c in 4095 "$first" "$past"; do
		expect_equal "${lines[i++]}" "/dev/cpu/$c/cpuid: 0 differed from 000906ea $(printf %08x "$c") 7ffafbbf bfebfbff"
	done
}

@test "the mounts: the directories' and one per processor, all made before the command starts" {
	local cpus want
	mapfile -t cpus < <(own_cpus)
	want=$( (echo /dev/cpu; printf '/dev/cpu/%s/cpuid\n' "${cpus[@]}") | sort)
	run -0 cpuidfs run -- sh -c 'findmnt -Rlno TARGET,FSTYPE /dev/cpu | sort'
	expect_equal "$(cut -d' ' -f1 <<<"$output")" "$want"
	expect_equal "$(awk '{ print $NF }' <<<"$output" | sort -u)" fuse.cpuidfs
}

# Whether every pid in file $1 has ended.
all_gone() {
	local pid
	while read -r pid; do
		gone "$pid" || return 1
	done <"$1"
}

# The reads that process $1 and its children have made, with those of its
# children that have ended; 0 once it has ended.
reads_of() {
	local p n=0
	for p in "$1" $(ps -o pid= --ppid "$1"); do
		n=$((n + $(awk '$1 == "syscr:" { print $2 }' "/proc/$p/io" 2>/dev/null || echo 0)))
	done
	echo $n
}

# Until file $1 lists $2 pids, each of which has read more than $3 times.
# Under a loaded machine that takes as long as it takes while the readers
# make progress; ten seconds in which none of them has read fails it.
await_reading() {
	local pid n all total last=-1 still=0
	while :; do
		all=1 total=0
		[ -f "$1" ] && [ "$(wc -l <"$1")" = "$2" ] || all=0
		while read -r pid; do
			n=$(reads_of "$pid")
			total=$((total + n))
			[ "$n" -gt "$3" ] || all=0
		done < <(cat "$1" 2>/dev/null)
		[ $all = 0 ] || return 0
		if [ "$total" = "$last" ]; then
			still=$((still + 1))
			[ $still -lt 100 ] || {
				echo "the readers made no progress for ten seconds"
				return 1
			}
		else
			still=0 last=$total
		fi
		sleep 0.1
	done
}

@test "a reader killed mid-read leaves the others' reads alone" {
	local cpus first last
	mapfile -t cpus < <(own_cpus)
	first=${cpus[0]} last=${cpus[-1]}
	[ "$last" != "$first" ] || skip "needs two processors"
	# 64 KiB reads keep a processor's thread busy: most kills land in one.
	run -0 --separate-stderr cpuidfs run -- sh -c '
		devread=$0 last=$1
		"$devread" --parallel 100000 1 "/dev/cpu/$3/cpuid" > "$2" & reader=$!
		big=$(yes 0:65536 | head -n 300)
		for i in $(seq 20); do
			"$devread" "/dev/cpu/$last/cpuid" $big > /dev/null & victim=$!
			sleep "0.0$i"
			kill -KILL $victim
			wait $victim
		done
		wait $reader || exit 1
		"$devread" "/dev/cpu/$last/cpuid" 0:16' \
	    "$DEVREAD" "$last" "$BATS_TEST_TMPDIR/reader" "$first"
	[[ "$(cat "$BATS_TEST_TMPDIR/reader")" == "/dev/cpu/$first/cpuid: 0 differed from "* ]]
	expect_equal "${lines[0]}" "0 16: 16 bytes"
}

# The cpuidfs process below process $1.
cpuidfs_below() {
	local p
	for p in $(ps -o pid= --ppid "$1"); do
		if [ "$(ps -o comm= -p "$p")" = cpuidfs ]; then
			echo "$p"
		else
			cpuidfs_below "$p"
		fi
	done
}

# Readers in the background outlive a test that fails before they end.
cleanup() {
	local pid
	[ -f "$BATS_TEST_TMPDIR/pids" ] || return 0
	while read -r pid; do
		kill "$pid" 2>/dev/null || true
	done <"$BATS_TEST_TMPDIR/pids"
}

@test "cpuidfs killed while every processor is read leaves no reader and no mount behind" {
	local cpus pids=$BATS_TEST_TMPDIR/pids server
	mapfile -t cpus < <(own_cpus)
	# Each reader runs tolvi again and again until a run fails, so that all
	# of them read when cpuidfs is killed, however the machine's load
	# spreads them out.
	cpuidfs run -- sh -c 'pids=$1 tolvi=$2; shift 2
		for c; do
			while "$tolvi" "$c" > /dev/null 2>&1; do :; done &
			echo $! >> "$pids"
		done
		wait' _ "$pids" "$TOLVI" "${cpus[@]}" &
	local run_pid=$!
	await_reading "$pids" "${#cpus[@]}" 100
	# cpuidfs itself, below the helper's subshell and timeout.
	server=$(cpuidfs_below "$run_pid")
	[ -n "$server" ]
	kill -KILL "$server"
	wait "$run_pid" || true
	# Each reader fails its next read and ends: none waits on a dead mount.
	wait_for all_gone "$pids"
	wait_for gone "$server"
}

# The script that the hotplug test runs under cpuidfs run: takes processor
# LAST offline and online again in the view of cpuidfs, through the file
# DIR/online, while processor FIRST is read, and says what it saw.
HOTPLUG='dir=$1 tolvi=$2 devread=$3 first=$4 last=$5 without=$6 all=$7
	# Waits up to ten seconds for a condition.
	await() {
		for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done
		echo "timed out: $*"
	}
	absent() { ! test -e "/dev/cpu/$last"; }
	mounted() { grep -q " /dev/cpu/$last/cpuid " /proc/self/mountinfo; }
	yes_no() { if "$@"; then echo yes; else echo no; fi; }
	listed() { ls /dev/cpu | grep -qx "$last"; }

	"$tolvi" "$last" > "$dir/before"
	# Until told to stop, or until this script is gone: killed, it would
	# leave the reader holding the output that the test waits to close.
	script=$$
	while [ ! -e "$dir/stop" ] && kill -0 "$script" 2>/dev/null; do
		"$devread" --parallel 2000 1 "/dev/cpu/$first/cpuid" || echo failed
	done > "$dir/reader" &
	echo "online: mounted $(yes_no mounted)"

	# The processor busy with a real-time task meanwhile, which its
	# serving thread may not wait behind to see it go and come back.
	timeout 20 chrt -f 1 taskset -c "$last" sh -c "while :; do :; done" &
	spinner=$!
	spinning() { ps -o cls= --ppid "$spinner" | grep -qw FF; }
	await spinning
	echo "$without" > "$dir/online"
	await absent
	"$tolvi" "$last" > /dev/null 2> "$dir/err"
	echo "offline: $? $(cat "$dir/err")"
	echo "offline: listed $(yes_no listed), mounted $(yes_no mounted)"

	echo "$all" > "$dir/online"
	await test -e "/dev/cpu/$last/cpuid"
	await mounted
	kill "$spinner"
	"$tolvi" "$last" > "$dir/after"
	echo "back: listed $(yes_no listed), same table $(yes_no cmp -s "$dir/before" "$dir/after")"
	touch "$dir/stop"
	wait'

@test "live, a processor taken offline loses its directory and mount, and gets both back, while another's readers go on" {
	local cpus first last online dir=$BATS_TEST_TMPDIR
	mapfile -t cpus < <(own_cpus)
	first=${cpus[0]} last=${cpus[-1]}
	[ "$last" != "$first" ] || skip "needs two processors"
	online=$(cat /sys/devices/system/cpu/online)
	# sysfs as cpuidfs sees it: its online list is this test's to change.
	cp /sys/devices/system/cpu/online "$dir/online"
	run -0 unshare --mount --propagation private sh -c '
		mount --bind "$0/online" /sys/devices/system/cpu/online &&
		cpuidfs=$1 script=$2 && shift 2 &&
		exec timeout -k 5 120 "$cpuidfs" run -- sh -c "$script" _ "$@"' \
	    "$dir" "$CPUIDFS" \
	    "$HOTPLUG" "$dir" "$TOLVI" "$DEVREAD" "$first" "$last" \
	    "$(cpu_list <<<"$online" | grep -vx "$last" | paste -sd,)" "$online"
	expect_equal "$output" "$(cat <<-EOF
	online: mounted yes
	offline: 127 tolvi: open: No such file or directory
	offline: listed no, mounted no
	back: listed yes, same table yes
	EOF
	)"
	# What the other processor's reader met, shown should the count fail.
	grep -v "^/dev/cpu/$first/cpuid: 0 differed from " "$dir/reader" |
	    sort | uniq -c | head -5 || true
	run grep -cv "^/dev/cpu/$first/cpuid: 0 differed from " "$dir/reader"
	expect_equal "$output" 0
}

# The script that the late processor's test runs under cpuidfs run: brings
# processor LAST online in the view of cpuidfs, which started without it,
# reads it, and says what it saw of its mount and of cpuidfs's main thread.
LATE='dir=$1 tolvi=$2 last=$3 all=$4
	await() {
		for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done
		echo "timed out: $*"
	}
	mounted() { grep -q " /dev/cpu/$last/cpuid " /proc/self/mountinfo; }
	yes_no() { if "$@"; then echo yes; else echo no; fi; }
	main=$(taskset -pc "$PPID")

	echo "offline: listed $(yes_no test -e "/dev/cpu/$last")"
	echo "$all" > "$dir/online"
	await test -e "/dev/cpu/$last/cpuid"
	"$tolvi" "$last" > "$dir/table"
	echo "online: $? mounted $(yes_no mounted)"
	echo "main thread bound as before: $(yes_no test "$(taskset -pc "$PPID")" = "$main")"'

@test "live, a processor offline at the start gets its thread and mount once online, and the main thread never binds to it" {
	local cpus first last online without dir=$BATS_TEST_TMPDIR
	mapfile -t cpus < <(own_cpus)
	first=${cpus[0]} last=${cpus[-1]}
	[ "$last" != "$first" ] || skip "needs two processors"
	online=$(cat /sys/devices/system/cpu/online)
	without=$(cpu_list <<<"$online" | grep -vx "$last" | paste -sd,)
	# As the kernel shows a processor offline: out of the online list and
	# of every task's affinity.
	echo "$without" >"$dir/online"
	run -0 unshare --mount --propagation private sh -c '
		mount --bind "$0/online" /sys/devices/system/cpu/online &&
		without=$1 cpuidfs=$2 script=$3 && shift 3 &&
		exec taskset -c "$without" timeout -k 5 120 "$cpuidfs" run -- \
		    sh -c "$script" _ "$@"' \
	    "$dir" "$without" "$CPUIDFS" \
	    "$LATE" "$dir" "$TOLVI" "$last" "$online"
	expect_equal "$output" "$(cat <<-EOF
	offline: listed no
	online: 0 mounted yes
	main thread bound as before: yes
	EOF
	)"
	hex_columns <"$dir/table" >"$dir/rows"
	"$CPUID_PROBE" "$last" <"$dir/table" | cmp - "$dir/rows"
}
