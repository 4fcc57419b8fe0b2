#!/bin/sh
# motorctl against ptmotor.ko and the simulated chip, as someone at the head
# would use it: its sample configuration, moves, zeroing, IR-cut, refusals.
conf=/bin/simulated-chip.conf
frames=/sys/kernel/debug/tmi8150b/frames
fail() {
	echo "FAIL: $*"
	dmesg | tail -30
	exit 1
}
# expect CODE TEXT COMMAND...: the exit code, and TEXT (if any) in the output.
expect() {
	code=$1 text=$2
	shift 2
	out=$("$@" 2>&1)
	rc=$?
	printf '$ %s -> %s\n%s\n' "$*" "$rc" "$out"
	[ "$rc" = "$code" ] || fail "$*: exit $rc, not $code"
	[ -z "$text" ] || echo "$out" | grep -qF -- "$text" || fail "$*: no '$text'"
}

insmod /lib/modules/tmi8150b_sim.ko || fail "insmod tmi8150b_sim"
insmod /lib/modules/ptmotor.ko GPIO_ENABLE_TMI8150B=500 || fail "insmod ptmotor"

expect 1 "not init" motorctl move pan 400 100
expect 1 "not initialised" motorctl ircut on
expect 0 "" motorctl init $conf
expect 0 "max_steps = 2000" motorctl show
expect 0 "" motorctl move pan 400 100
expect 0 "pan  position 100 idle" motorctl pos
expect 1 "out of range" motorctl move tilt 400 801
expect 0 "" motorctl move tilt 800 300 --async
expect 0 "tilt position 0 speed" motorctl pos	# queued, not started
expect 0 "" motorctl kick tilt
n=0
until motorctl pos | grep -qF "tilt position 300 idle"; do
	n=$((n + 1))
	[ $n -lt 600 ] || fail "tilt never reached 300"
	usleep 50000
done
expect 0 "" motorctl zero tilt max-first
expect 0 "tilt zero done" motorctl zero-state
expect 0 "tilt position 0 idle" motorctl pos
echo x >$frames
expect 0 "" motorctl ircut on
grep -q ' W 40 86 ' $frames || fail "no IR-cut drive frame"
# The driver takes one record per load; another one is told apart.
sed 's/^max_steps = 2000/max_steps = 1999/' $conf >/tmp/other.conf
expect 1 "another configuration is in force" motorctl load /tmp/other.conf
expect 0 "" motorctl load $conf

rmmod ptmotor || fail "rmmod ptmotor"
rmmod tmi8150b_sim || fail "rmmod tmi8150b_sim"
echo "motorctl guest tests passed"
