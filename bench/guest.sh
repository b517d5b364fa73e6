# shellcheck shell=dash
# The guest benchmark, run by bench/guest in a 2-CPU guest with the kernel's
# CPUID driver: times per read and whole tolvi runs through the driver and
# through cpuidfs, printed as ratios to a baseline, since TCG's absolute
# figures say little about hardware.  Every figure is the best of RUNS
# (tolvi.runs= on the kernel's command line); tolvi.quick=1 makes fewer
# reads and leaves out the whole runs through cpuidfs, to check that it
# works.
set -u

bin=/tolvi
t=$bin/tolvi-bench-guest
runs=3
reads=20000
quick=0
read -r cmdline </proc/cmdline
for arg in $cmdline; do
	case $arg in
	tolvi.runs=*) runs=${arg#tolvi.runs=} ;;
	tolvi.quick=1) quick=1 reads=2000 ;;
	esac
done

# best CMD...: the least of RUNS timings printed by CMD.
best() {
	local i=0
	while [ $i -lt "$runs" ]; do
		"$@" || echo "bench: $* failed" >&2
		i=$((i + 1))
	done | sort -n | head -n 1
}

# row FIGURE VALUE BASE [GOAL]: the figure's ratio to BASE.
row() {
	awk -v f="$1" -v v="$2" -v b="$3" -v g="${4:-}" 'BEGIN {
		if (v == 0)
			printf "  %-56s  skipped (-q)\n", f
		else
			printf "  %-56s %7.2fx  %s\n", f, v / b, g }'
}

spin_on() {
	taskset -c "$1" sh -c 'while :; do :; done' &
	spinner=$!
}

mkdir /tmp/fs
$bin/cpuidfs mount /tmp/fs &
server=$!
tries=0
while [ ! -e /tmp/fs/0/cpuid ] && [ $tries -lt 100 ]; do
	sleep 0.1
	tries=$((tries + 1))
done

d0=$(best $t reads /dev/cpu/0/cpuid 0 $reads)
d1=$(best $t reads /dev/cpu/0/cpuid 1 $reads)
f0=$(best $t reads /tmp/fs/0/cpuid 0 $reads)
f1=$(best $t reads /tmp/fs/0/cpuid 1 $reads)
kill -TERM $server
wait $server

echo "time per read of CPU 0's device, to the driver's from CPU 0 ($d0 ns):"
row "driver, read from CPU 0" "$d0" "$d0"
row "driver, read from CPU 1" "$d1" "$d0"
row "cpuidfs live, read from CPU 0" "$f0" "$d0"
row "cpuidfs live, read from CPU 1" "$f1" "$d0"

tolvi0() {
	$t start "$1" $bin/tolvi 0
}
cpuidfs0() {
	$t start "$1" $bin/cpuidfs run -- $bin/tolvi 0
}
# In quick mode the runs through cpuidfs are left out: 0 makes their rows
# say so.
through_cpuidfs() {
	if [ "$quick" = 1 ]; then
		echo 0
	else
		best cpuidfs0 "$1"
	fi
}
s0=$(best tolvi0 0)
s1=$(best tolvi0 1)
c0=$(through_cpuidfs 0)
c1=$(through_cpuidfs 1)
spin_on 0
b0=$(best tolvi0 0)
b1=$(best tolvi0 1)
bc0=$(through_cpuidfs 0)
bc1=$(through_cpuidfs 1)
kill $spinner
wait $spinner 2>/dev/null

echo "tolvi 0, to tolvi 0 started on CPU 0 through the driver ($((s0 / 1000000)) ms):"
row "driver, started on CPU 1 (CPUs 0 and 1 allowed)" "$s1" "$s0" "goal <= 1.15x"
row "cpuidfs run, started on CPU 0" "$c0" "$s0"
row "cpuidfs run, started on CPU 1" "$c1" "$s0"
echo "the same with CPU 0 busy (a process spinning there):"
row "driver, started on CPU 0" "$b0" "$s0"
row "driver, started on CPU 1" "$b1" "$s0"
row "cpuidfs run, started on CPU 0" "$bc0" "$s0"
row "cpuidfs run, started on CPU 1" "$bc1" "$s0"
