# The board's unattended check, sourced by `board --check`: three boots of
# the check image, driven through the serial console. Each step waits for
# what it looks for with a generous bound; the run is bounded by --timeout.
# It prints what it checked ("board check: ok: ..."), the console as it goes
# (without its terminal control), and ends 0 only when every step passed and
# the board powered off.

deadline=$((SECONDS + timeout))
boot_number=0
printer=
console_out=

say() {
	echo "board check: $*"
}
pass() {
	say "ok: $*"
}
skip() {
	say "skipped: $*"
}

end_boot() {
	stop_qemu
	[ -z "$printer" ] || wait "$printer" 2>/dev/null
	printer=
	[ -z "$console_out" ] || exec {console_out}>&-
	console_out=
}
fail() {
	say "FAILED: $*"
	end_boot
	say "the last of the console:"
	tr -d '\r' <"$log" | tail -40
	say "FAILED"
	exit 1
}
trap end_boot EXIT
trap 'say "interrupted"; exit 1' INT TERM HUP

# boot [EXTRA QEMU ARGUMENTS]: the next boot, its console on a FIFO and a log.
boot() {
	local dtb_now fifo
	end_boot
	boot_number=$((boot_number + 1))
	log=$workdir/console-$boot_number.log
	fifo=$workdir/console-in
	: >"$log"
	seen=0 mark=0
	rm -f "$fifo" && mkfifo "$fifo" || fail "cannot make $fifo"
	# Open both ways, so qemu's open for reading does not wait.
	exec {console_out}<>"$fifo"
	dtb_now=$(boot_dtb) || fail "cannot make the device tree"
	say "boot $boot_number${1:+ ($*)}"
	setpriv --pdeathsig KILL "${qemu[@]}" -dtb "$dtb_now" "$@" -serial stdio -monitor none \
		<"$fifo" >"$log" 2>"$workdir/qemu.err" &
	qemu_pid=$!
	# The console as it goes, without carriage returns and terminal control.
	tail -c +1 -f --pid="$qemu_pid" "$log" 2>/dev/null |
		sed -u 's/\r//g; s/\x1b\[[0-9;?]*[A-Za-z]//g' &
	printer=$!
}

# type LINE: a line typed on the console.
type_line() {
	printf '%s\r' "$1" >&$console_out || fail "cannot type on the console"
}

# expect TEXT [SECONDS]: waits for TEXT in the console after the mark (the
# end of the last text expected in this boot) and moves the mark past it.
expect() {
	local text=$1 limit=$((SECONDS + ${2:-120})) at alive
	[ $limit -le $deadline ] || limit=$deadline
	while :; do
		alive=0
		kill -0 "$qemu_pid" 2>/dev/null && alive=1
		at=$(tail -c +$((mark + 1)) "$log" | grep -aboF -m1 -- "$text" | head -1 | cut -d: -f1)
		if [ -n "$at" ]; then
			mark=$((mark + at + ${#text}))
			return 0
		fi
		[ $alive = 1 ] && [ $SECONDS -lt $limit ] || return 1
		sleep 0.1
	done
}

# printed TEXT [SECONDS]: waits for TEXT anywhere in this boot's console.
printed() {
	local limit=$((SECONDS + ${2:-120}))
	[ $limit -le $deadline ] || limit=$deadline
	until grep -aqF -- "$1" "$log"; do
		kill -0 "$qemu_pid" 2>/dev/null && [ $SECONDS -lt $limit ] || return 1
		sleep 0.1
	done
}

prompt='camera:/# '
asked=0
# ask COMMAND: types COMMAND on the console; its output, as one line, is then
# in $answer. The output comes tagged, and the tag is split in what is
# typed, so the console's echo of the command never passes for the answer.
answer=
ask() {
	asked=$((asked + 1))
	local tag="A$boot_number.$asked=" at
	type_line "echo \"${tag:0:1}\"\"${tag:1}\$( { $1; } 2>&1 | tr '\n' ' ' | sed 's/ \$//')\""
	expect "$tag" 120 || fail "no answer to \"$1\""
	at=$mark
	expect "$prompt" 60 || fail "no prompt after \"$1\""
	answer=$(tail -c +$((at + 1)) "$log" | head -n 1 | tr -d '\r')
}
# is WHAT COMMAND WANT: COMMAND must answer WANT.
is() {
	ask "$2"
	[ "$answer" = "$3" ] || fail "$1: \"$2\" answered \"$answer\", not \"$3\""
}

# boot_resets [SECONDS]: waits for the board's reset, which ends qemu.
boot_resets() {
	local limit=$((SECONDS + ${1:-120}))
	[ $limit -le $deadline ] || limit=$deadline
	while kill -0 "$qemu_pid" 2>/dev/null; do
		[ $SECONDS -lt $limit ] || return 1
		sleep 0.2
	done
	wait "$qemu_pid"
	local status=$?
	qemu_pid=
	[ $status = 0 ] || { cat "$workdir/qemu.err"; fail "qemu failed (exit status $status)"; }
	end_boot
}

# The console lines the boot's start-ups print, in their order.
boot_lines() {
	tr -d '\r' <"$log" |
		sed -n 's/^create son pid=[1-9][0-9]*, \(process=.*\)$/\1/p; /^monitor father collect son pid=[1-9]/s/pid=.*//p; /^Monitor: create event handler ok\.$/p'
}
expected_boot_lines="process=/sbin/insmod
monitor father collect son 
process=mknod
monitor father collect son 
process=/sbin/hotplug2
monitor father collect son 
process=/sbin/hotplug2
Monitor: create event handler ok.
process=/bin/main
process=/bin/ash
process=/sbin/sysctl"

no_watchdog_error() {
	if grep -aq 'err(wdt_' "$log"; then
		fail "a watchdog error: $(grep -a 'err(wdt_' "$log" | head -1 | tr -d '\r')"
	fi
	pass "no watchdog error in boot $boot_number"
}

first_prompt() {
	expect "$prompt" 300 || fail "no shell prompt on the console"
}

# --- boot 1: the device as it boots ------------------------------------------

boot
first_prompt
printed "process=/sbin/sysctl" 60 || fail "the boot did not start /sbin/sysctl"
got=$(boot_lines)
[ "$got" = "$expected_boot_lines" ] ||
	fail "the boot lines are out of order:"$'\n'"$got"$'\n'"expected:"$'\n'"$expected_boot_lines"
pass "the boot lines in order: insmod, mknod, the device manager's two passes, the monitor, main, ash, sysctl"
is "process 1" "cat /proc/1/comm; readlink /proc/1/exe" "Monitor /sbin/warden"
pass "process 1 is /sbin/warden, named Monitor"
is "the shell's terminal" "tty" "/dev/ttySAK0"
is "the console's device" "stat -c %t:%T /dev/ttySAK0 /dev/ttyAMA0" "cc:40 cc:40"
pass "the shell prompt on /dev/ttySAK0, the board's UART (ttyAMA0's device)"
is "kvela" "grep -c '^kvela ' /proc/modules" 1
is "the monitor's socket" "awk '\$2 == 30 && \$3 == 5000' /proc/net/netlink | wc -l" 1
pass "kvela loaded by the boot; the monitor's handler 5000 on netlink unit 30"
is "the monitor's event list" "velactl subscribers | grep '^handler 5000:'" \
	"handler 5000: 34 38 61 69 70 71 96 338"
pass "the monitor's event list on the bus: 34 38 61 69 70 71 96 338 (96: the status query)"
is "the watchdog" "ls -l /proc/1/fd | grep -c ' /dev/watchdog\$'" 1
pass "the monitor holds softdog's /dev/watchdog open"

# A kernel module's log line: the monitor echoes it and keeps it for logview.
ask "ls /lib/modules/kvela_selftest.ko"
if [ "$answer" = /lib/modules/kvela_selftest.ko ]; then
	is "the module's log line" "/sbin/insmod kvela_selftest && echo 'pushlog 6 12' >/sys/kernel/debug/kvela_selftest/ctl &&"\
" cat /sys/kernel/debug/kvela_selftest/ctl" 0
	printed "selftest_pushlog():4242 - abcdefghijkl" 60 ||
		fail "the monitor did not echo the module's log line"
	is "logview" "n=0; until logview | grep -q 'abcdefghijkl' || [ \$n -ge 300 ];"\
" do usleep 100000; n=\$((n+1)); done; logview -r | grep -c '^<6>[0-9]*abcdefghijkl\$'" 1
	pass "the self-test module's msg_push_log line reached the console and logview"
else
	skip "a kernel module's log line: kvela's self-test module is not in this build"
fi

# The head: motorctl through /dev/motor, the frames in the chip's log.
ask "ls /dev/motor /sys/kernel/debug/tmi8150b/frames /usr/bin/motorctl"
if [ "$answer" = "/dev/motor /sys/kernel/debug/tmi8150b/frames /usr/bin/motorctl" ]; then
	dbg=/sys/kernel/debug/tmi8150b
	is "motorctl init" "motorctl init /etc/motorctl/simulated-chip.conf && echo x >$dbg/frames && echo done" done
	is "moves" "motorctl move pan 400 120 && motorctl move tilt 200 40 && motorctl pos" \
		"pan  position 120 idle tilt position 40 idle"
	pass "motorctl loaded the sample configuration, moved pan to 120 and tilt to 40, read both back"
	# 120 steps up of 64 phase units, 40 down from 0 (tilt counts down).
	is "the chip's counters" "sed -n 's/^\([a-z]*\) cycle=\([0-9]*\) phase=\([0-9]*\) .* running=\(.\) .*/\1 \2 \3 \4/p' $dbg/state" \
		"pan 7 512 0 tilt 8189 512 0"
	is "the axes' frames" "grep -c ' W 1[0-9] ' $dbg/frames | grep -vx 0 >/dev/null && grep -c ' W 2[0-9] ' $dbg/frames | grep -vx 0 >/dev/null && echo both" both
	is "IR-cut" "motorctl ircut on && motorctl ircut off && grep ' W 40 ' $dbg/frames | awk '{print \$4}'" \
		"06 86 8e 06 06 8a 8e 06"
	pass "the chip's counters stand at both targets; the moves' and the IR-cut pulses' frames are in its log"
else
	skip "motorctl and the head: no /dev/motor or simulated chip on this board (answer: $answer)"
fi

# camsim on unit 30, killed: exception 118, the marker, the reboot.
printed "Monitor: receive process TUVO start." 60 || fail "camsim never announced itself"
printed "] start done." 60 || fail "camsim never said start done"
is "camsim's unit" "grep -c VELA_NETLINK_UNIT /proc/\$(pgrep main)/environ" 0
pass "camsim (/bin/main) announced itself to the monitor over unit 30, no unit override"
# The monitor's own account of itself, asked over the bus: camsim's record
# and its check among the monitor's own, once both reached it.
is "wardenctl status" "n=0; while s=\$(wardenctl status | awk -v p=\$(pgrep main) '\$1 == \"TUVO\" && \$2 == p"\
" {print \"tuvo-\" \$3} /^checks/ {c = 1; next} c && !NF {c = 0} c && \$1 == 210 {print \"check-\" \$1}' |"\
" tr '\\n' ' '); [ \"\$s\" != 'tuvo-watched check-210 ' ] && [ \$n -lt 60 ]; do sleep 0.5; n=\$((n+1)); done;"\
" echo \$s" "tuvo-watched check-210"
pass "wardenctl status: TUVO watched with camsim's pid, the checks 210"
is "wardenctl status --json" "j=\$(wardenctl status --json); case \"\$j\" in"\
" '{\"uptime\":'*'\"name\":\"TUVO\"'*'}') echo parsed;; *) echo \"\$j\";; esac" parsed
pass "wardenctl status --json: an object with the uptime and TUVO"
is "wardenctl boot" "wardenctl boot | awk 'NR > 1 {n++; l = \$1 \" \" \$2 \" \" \$NF} END {print (n > 2) \" \" l}'" \
	"1 monitor loop running"
pass "wardenctl boot: the boot's steps, the monitor loop last and running"
is "wardenctl boot --svg" "wardenctl boot --svg /tmp/boot.svg >/dev/null && head -c 4 /tmp/boot.svg" "<svg"
pass "wardenctl boot --svg: an SVG in /tmp/boot.svg"
no_watchdog_error
# A watcher reads the record and the marker in the second before the reboot.
type_line "(n=0; while [ ! -e /tmp/TUVO_restart ] && [ \$n -lt 6000 ]; do usleep 10000;"\
" n=\$((n+1)); done; grep '^118,' /tmp/exception_file | cut -d, -f1-3 |"\
" sed 's/^/exception-/'; [ -e /tmp/TUVO_restart ] && echo marker-''written) & kill \$(pgrep main)"
expect "exception-118,1,0" 120 || fail "no exception 118 with the restart flag after camsim was killed"
expect "marker-written" 30 || fail "no restart marker /tmp/TUVO_restart"
printed "Monitor: event(118) happened, restart system." 30 || fail "the monitor did not say it restarts"
boot_resets 120 || fail "the board did not reset after exception 118"
pass "camsim killed: exception 118 recorded with the restart flag, the marker, the board reset"

# --- boot 2: a stalled monitor loop, and softdog ----------------------------
# softdog resets 180 s after its last feed (the monitor's own timeout). This
# boot runs on instruction-counted time that skips the board's idle time, so
# the board lives those 180 s in a few seconds here; the check measures them
# on the board's own clock.

boot -icount shift=3,sleep=off
first_prompt
pass "the board booted again after the reset"
is "the watchdog" "ls -l /proc/1/fd | grep -c ' /dev/watchdog\$'" 1
no_watchdog_error
# 64: SIGRTMAX of the board's C library.
type_line "(while :; do echo \"tick \$(cut -d' ' -f1 /proc/uptime)\"; sleep 1; done) &"\
" echo \"stall-at \$(cut -d' ' -f1 /proc/uptime)\"; kill -64 1"
expect "Monitor: stalled for the check" 60 || fail "the check image's monitor did not stall"
printed "softdog: Initiating system reboot" 300 || fail "softdog did not reset the board"
boot_resets 60 || fail "the board did not reset after softdog fired"
clean=$(tr -d '\r' <"$log")
stall_at=$(sed -n 's/^stall-at \([0-9.]*\)$/\1/p' <<<"$clean" | head -1)
last_tick=$(sed -n '/softdog: Initiating system reboot/q; s/^tick \([0-9.]*\)$/\1/p' <<<"$clean" | tail -1)
[ -n "$stall_at" ] && [ -n "$last_tick" ] || fail "no uptime around the stall"
lived=$(awk -v a="$stall_at" -v b="$last_tick" 'BEGIN { print b - a }')
# The last feed came up to a second before the stall, the reset up to a
# second after the last tick.
awk -v d="$lived" 'BEGIN { exit !(d >= 177 && d <= 181) }' ||
	fail "softdog reset the board ${lived} s after the stall, not about 180 s"
pass "softdog reset the board 180 s after the monitor loop stalled (last tick ${lived} s after it, board time)"

# --- boot 3: power-off ------------------------------------------------------

boot
first_prompt
pass "the board booted again after the watchdog reset"
is "the watchdog" "ls -l /proc/1/fd | grep -c ' /dev/watchdog\$'" 1
no_watchdog_error
type_line "poweroff"
limit=$((SECONDS + 120))
until powered_off; do
	kill -0 "$qemu_pid" 2>/dev/null && [ $SECONDS -lt $limit ] || fail "poweroff did not halt the board"
	sleep 0.2
done
end_boot
pass "poweroff ended the run"
say "passed"
exit 0
