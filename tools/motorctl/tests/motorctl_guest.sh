#!/bin/sh
# motorctl against ptmotor.ko and the simulated chip, in one boot.
conf=/bin/simulated-chip.conf
dbg=/sys/kernel/debug/tmi8150b
out=/tmp/out
err=/tmp/err

fail() {
	echo "FAIL: $*"
	echo "--- stdout:"; cat $out 2>/dev/null
	echo "--- stderr:"; cat $err 2>/dev/null
	dmesg | tail -30
	exit 1
}
# run CODE ARGS...: motorctl ARGS must exit with CODE.
run() {
	want=$1; shift
	motorctl "$@" >$out 2>$err
	got=$?
	[ $got = $want ] || fail "motorctl $*: exit $got, want $want"
}
says() { grep -q -- "$1" $err || fail "stderr lacks '$1'"; }
prints() { grep -q -- "$1" $out || fail "stdout lacks '$1'"; }
# Polls a shell condition every 20 ms for up to 60 s.
wait_until() {
	n=0
	while ! eval "$1"; do
		n=$((n + 1))
		[ $n -lt 3000 ] || return 1
		usleep 20000
	done
}
pan_idle_at() { motorctl pos | grep -qx "pan  position $1 idle"; }
pan_moving() { motorctl pos | grep -q "^pan  position [0-9]* speed"; }
frames_have() { grep -q " $1 " $dbg/frames || fail "frame log lacks '$1'"; }
clear_frames() { echo x >$dbg/frames; }

insmod /lib/modules/tmi8150b_sim.ko || fail "insmod tmi8150b_sim"
insmod /lib/modules/ptmotor.ko GPIO_ENABLE_TMI8150B=400 || fail "insmod ptmotor"
[ -c /dev/motor ] || fail "no /dev/motor"

# Before any configuration.
run 1 pos; says "not init: no configuration is loaded"
run 1 move pan 10 10; says "not init"
run 1 ircut on; says "the chip is not initialised"
run 0 show; prints "no configuration loaded yet"

# A bad file never reaches the driver.
sed 's/^steps_per_cycle = 16/steps_per_cycle = 0/' $conf >/tmp/bad.conf
clear_frames
run 1 init /tmp/bad.conf; says "steps_per_cycle must be 1..524287, not 0"; says "nothing was sent"
run 1 pos; says "not init"

# Chip init writes the init pairs, then the IR-cut register.
clear_frames
run 0 init $conf
for f in "W 00 40" "W 30 00" "W 10 07" "W 20 07" "W 40 00"; do frames_have "$f"; done
run 0 init $conf
sed 's/^max_speed = 1600/max_speed = 1500/' $conf >/tmp/other.conf
run 1 load /tmp/other.conf; says "another configuration is in force"
run 0 load $conf
run 0 show; prints "written: stored with bit 7"; prints "max_steps = 2000"
motorctl show >/tmp/shown.conf && run 0 check /tmp/shown.conf

# Moves, and where the chip's counter ends.
run 0 pos; prints "pan  position 0 idle"; prints "tilt position 0 idle"
run 0 move pan 200 100
run 0 pos; prints "pan  position 100 idle"
grep -q "^pan cycle=6 phase=256 .* running=0" $dbg/state || fail "pan counter not at 100 steps up"
clear_frames
run 0 move tilt 800 600
run 0 pos; prints "tilt position 600 idle"
# Tilt counts down for higher positions: 600 steps below 0.
grep -q "^tilt cycle=8154 phase=512 .* running=0" $dbg/state || fail "tilt counter not at 600 steps down"
# The fast move's ramp: start row 13 (cs_el 23), full speed (25 << 5), row 13 again.
frames_have "W 22 17"; frames_have "W 21 5a"; frames_have "W 22 19"

run 1 move pan 200 2001; says "out of range: position 2001, pan takes 0..2000"
run 1 move pan 1601 10; says "out of range: speed 1601, pan takes 1..1600"
run 1 move pan 0 10; says "out of range: speed 0, pan takes 1..1600 (0 moves nothing)"
run 1 move tilt 10 -1; says "out of range: position -1, tilt takes 0..800"

# Queued moves wait for a kick; the seventh finds no slot.
for p in 110 120 130 140 150 160; do run 0 move pan 400 $p --async; done
run 1 move pan 400 170 --async; says "busy: all six message slots are taken"
run 1 stop pan; says "busy"
run 0 pos; prints "pan  position 100 speed 400"	# queued, not started
run 0 kick pan
wait_until "pan_idle_at 160" || fail "the kicked moves did not end at 160"
run 0 move tilt 800 300 --async
run 0 pos; prints "tilt position 600 speed"
run 0 kick tilt
wait_until "motorctl pos | grep -qx 'tilt position 300 idle'" || fail "tilt never reached 300"

# A stop ends a running move early.
run 0 move pan 100 2000 --async
run 0 kick pan
wait_until pan_moving || fail "pan did not start"
run 0 stop pan
motorctl pos | grep -q "^pan  position [0-9]* idle" || fail "pan still moving after stop"
motorctl pos | grep -q "^pan  position 2000 " && fail "the stop came after the end"

# Ctrl-C during a synchronous move stops that axis. A background job of
# this shell starts with SIGINT ignored, as under process 1.
motorctl move pan 100 1900 >$out 2>$err &
pid=$!
wait_until pan_moving || fail "pan did not start for Ctrl-C"
kill -INT $pid
wait $pid
code=$?
[ $code = 130 ] || fail "motorctl after Ctrl-C: exit $code, want 130"
says "stopping pan"
motorctl pos | grep -q "^pan  position [0-9]* idle" || fail "pan still moving after Ctrl-C"
motorctl pos | grep -q "^pan  position 1900 " && fail "Ctrl-C did not cut the move short"

# Zero runs: max first ends at the bottom, min first at the top.
run 0 zero-state; prints "pan  zero never"
run 0 zero pan max-first
run 0 zero tilt min-first
run 0 zero-state; prints "pan  zero done"; prints "tilt zero done"
run 0 pos; prints "pan  position 0 idle"; prints "tilt position 800 idle"

# IR-cut: the pulse's four writes, and a failed write.
clear_frames
run 0 ircut on
grep ' W 40 ' $dbg/frames | awk '{print $4}' | tr '\n' ' ' | grep -qx '06 86 8e 06 ' ||
	fail "IR-cut on: $(grep ' W 40 ' $dbg/frames)"
clear_frames
run 0 ircut off
frames_have "W 40 8a"
# Three failed frames: the idle-bit read and write, then the pulse's first write.
echo "fail 3" >$dbg/fault
run 1 ircut on; says "the IR-cut pulse failed"
echo clear >$dbg/fault

rmmod ptmotor || fail "rmmod ptmotor"
rmmod tmi8150b_sim || fail "rmmod tmi8150b_sim"
echo "motorctl guest tests passed"
