# shellcheck shell=dash
# The benchmark's measurements in the guest, run by bench/guest in a 2-CPU
# guest with the kernel's CPUID driver: times per read and whole tolvi runs
# through the driver and through cpuidfs, and through the driver with CPU 0
# busy, with the spinners' work that a run takes.  Prints each figure as a
# line "figure NAME VALUE" (ns; "skipped" for one left out, "failed" where
# every run failed, "-" for work lost with no pace alone to it), which
# bench/guest makes into rows.  Every figure is the best of RUNS
# (tolvi.runs= on the kernel's command line); tolvi.quick=1 makes fewer
# reads and leaves out the whole runs through cpuidfs and all but one of
# the busy runs with their spinners' work, to check that it works.
set -u

bin=/tolvi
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

# figure NAME CMD...: the least of RUNS timings printed by CMD.
figure() {
	local name=$1 i=0 least
	shift
	least=$(while [ $i -lt "$runs" ]; do
		"$@" || echo "bench: $* failed" >&2
		i=$((i + 1))
	done | sort -n | head -n 1)
	echo "figure $name ${least:-failed}"
}

# started_on CPU CMD...: the wall time of CMD, started on CPU with the
# other CPU allowed too; fails unless CMD exits 0.
started_on() {
	local cpu=$1
	shift
	$bin/tolvi-bench-launch -c "$cpu" -a $((1 - cpu)) /dev/null "$@" |
		{
			read -r wall _ status
			[ "$status" = 0 ] && echo "$wall"
		}
}

tolvi0() {
	started_on "$1" $bin/tolvi 0
}

# The same through cpuidfs run; left out in quick mode.
cpuidfs0() {
	if [ "$quick" = 1 ]; then
		echo skipped
	else
		started_on "$1" $bin/cpuidfs run -- $bin/tolvi 0
	fi
}

mkdir /tmp/fs
$bin/cpuidfs mount -f /tmp/fs &
server=$!
tries=0
while [ ! -e /tmp/fs/0/cpuid ] && [ $tries -lt 100 ]; do
	sleep 0.1
	tries=$((tries + 1))
done
figure read.driver.0 $bin/tolvi-bench-perread /dev/cpu/0/cpuid 0 $reads
figure read.driver.1 $bin/tolvi-bench-perread /dev/cpu/0/cpuid 1 $reads
figure read.cpuidfs.0 $bin/tolvi-bench-perread /tmp/fs/0/cpuid 0 $reads
figure read.cpuidfs.1 $bin/tolvi-bench-perread /tmp/fs/0/cpuid 1 $reads
kill -TERM $server
wait $server

figure run.driver.0 tolvi0 0
figure run.driver.1 tolvi0 1
figure run.cpuidfs.0 cpuidfs0 0
figure run.cpuidfs.1 cpuidfs0 1
taskset -c 0 sh -c 'while :; do :; done' &
spinner=$!
figure busy.driver.0 tolvi0 0
figure busy.driver.1 tolvi0 1
figure busy.cpuidfs.0 cpuidfs0 0
figure busy.cpuidfs.1 cpuidfs0 1
kill $spinner
wait $spinner 2>/dev/null || true

# spun NAME COUNT HOW PLACEMENT...: figure NAME, the best of RUNS runs of
# tolvi 0 placed by tolvi-bench-launch's PLACEMENT while COUNT processes
# spin on CPU 0 at HOW (tolvi-bench-spin's); figure NAME.lost, the ns of
# the spinners' work that that run took from them.
spun() {
	local name=$1 count=$2 how=$3 i=0
	shift 3
	while [ $i -lt "$runs" ]; do
		$bin/tolvi-bench-spin -a 0 "$count" "$how" \
			$bin/tolvi-bench-launch "$@" /dev/null $bin/tolvi 0 |
			{
				read -r wall _ status
				read -r during alone
				[ "$status" = 0 ] && awk -v w="$wall" -v d="$during" \
					-v a="$alone" 'BEGIN {
					if (a > 0)
						printf "%.0f %.0f\n", w, w * (1 - d / a)
					else
						printf "%.0f -\n", w }'
			}
		i=$((i + 1))
	done | sort -n | head -n 1 | {
		read -r wall lost
		echo "figure $name ${wall:-failed}"
		echo "figure $name.lost ${lost:-failed}"
	}
}
# Started on CPU 1 with CPU 0 allowed, and kept on CPU 1, where every
# read is a cross-processor call that interrupts the spinners; in quick
# mode, behind the spinners at nice -20 alone.
spun high4 4 -20 -c 1 -a 0
spun high4.off 4 -20 -c 1
if [ "$quick" = 1 ]; then
	for name in spin4 spin4.off fifo fifo.off; do
		echo "figure $name skipped"
		echo "figure $name.lost skipped"
	done
	exit 0
fi
spun spin4 4 0 -c 1 -a 0
spun spin4.off 4 0 -c 1
spun fifo 1 fifo1 -c 1 -a 0
spun fifo.off 1 fifo1 -c 1
