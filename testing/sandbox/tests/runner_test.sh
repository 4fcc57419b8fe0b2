#!/bin/bash
# Checks what sandbox-run prints and its exit status for each way a program
# can end. Arguments: the command that starts sandbox-run.
set -u
run=("$@")
if ! why=$("${run[@]}" --check 2>&1); then
	echo "no sandbox: $why"
	exit 77
fi

failed=0
# expect STATUS LINE ARG...: exits with STATUS and prints LINE
expect() {
	local want_status=$1 want_line=$2
	shift 2
	local out status
	out=$(timeout 120 "${run[@]}" "$@" 2>&1 </dev/null)
	status=$?
	if [ "$status" != "$want_status" ] || ! grep -Fxq -- "$want_line" <<<"$out"; then
		echo "FAIL: sandbox-run $*: status $status; want $want_status and '$want_line'"
		echo "$out" | sed 's/^/  | /'
		failed=1
	else
		echo "ok: sandbox-run $*: $want_line"
	fi
}

expect 3 "exited 3" -- /bin/sh -c 'exit 3'
expect 0 "exited 0" --pid -- sh -c 'test $$ = 1'
expect 143 "killed by signal 15" /bin/sh -c 'kill -TERM $$'
expect 124 "timed out" --pid --timeout 1 -- /bin/sh -c 'sleep 60; exit 0'
# Guarded: reboot only where the shell really is process 1 of its namespace.
expect 122 "rebooted" --pid -- /bin/sh -c 'test $$ = 1 || exit 99; exec busybox reboot -f'
expect 123 "powered off" --pid -- /bin/sh -c 'test $$ = 1 || exit 99; exec busybox poweroff -f'
expect 125 "failed to start: cannot run /nonexistent/program: No such file or directory" \
	-- /nonexistent/program
expect 125 "sandbox-run: --timeout wants whole seconds, not soon" --timeout soon -- true
expect 125 "sandbox-run: --bind wants HOST:INSIDE, not nocolon" --bind nocolon -- true
exit $failed
