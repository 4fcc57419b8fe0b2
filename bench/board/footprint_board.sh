#!/bin/bash
# Footprint on the board: stripped sizes of the armel products and of kvela.ko
# beside static busybox; then the board's image booted twice, once with warden
# as process 1 (the device's boot: kvela, the camera program, the shell) and
# once with busybox init asking for one console shell, and for each process
# 1's resident memory, its threads and how often they woke while idle (the
# growth of their voluntary switches over 10 s after a 10 s settle), and
# kvela's size in the kernel.
#
# usage: footprint_board --kernel ZIMAGE --dtb FILE --dtc FILE --initrd FILE
#                        --workdir DIR --armel BUILD_DIR --busybox FILE
set -u
kernel= dtb= dtc= initrd= workdir= armel= busybox=
while [ $# -gt 0 ]; do
	case $1 in
	--kernel) kernel=$2 ;;
	--dtb) dtb=$2 ;;
	--dtc) dtc=$2 ;;
	--initrd) initrd=$2 ;;
	--workdir) workdir=$2 ;;
	--armel) armel=$2 ;;
	--busybox) busybox=$2 ;;
	*) echo "footprint_board: unknown argument $1" >&2; exit 2 ;;
	esac
	shift 2
done
[ -n "$kernel" ] && [ -n "$dtb" ] && [ -n "$dtc" ] && [ -n "$initrd" ] && [ -n "$workdir" ] &&
	[ -n "$armel" ] && [ -n "$busybox" ] || { echo "footprint_board: missing arguments" >&2; exit 2; }
mkdir -p "$workdir" || exit 2
status=0

echo "footprint: armel products as the board runs them, stripped"
total=0
for f in warden/warden libplinth/libplinth.so libvela/libvela.so libbreltimer/libbreltimer.so; do
	if ! arm-linux-gnueabi-strip -o "$workdir/stripped" "$armel/$f" 2>/dev/null; then
		echo "  $f: not built"; status=1; continue
	fi
	size=$(stat -c %s "$workdir/stripped")
	total=$((total + size))
	printf '  %-18s %8d bytes\n' "$(basename "$f")" "$size"
done
printf '  %-18s %8d bytes\n' "all four" "$total"
ko=$(find "$armel/kvela" -name kvela.ko -path '*kbuild*' | head -1)
if [ -n "$ko" ] && arm-linux-gnueabi-strip --strip-debug -o "$workdir/stripped" "$ko"; then
	printf '  %-18s %8d bytes (debug information stripped)\n' kvela.ko "$(stat -c %s "$workdir/stripped")"
fi
printf '  %-18s %8d bytes (Debian busybox-static, armel)\n' busybox "$(stat -c %s "$busybox")"
rm -f "$workdir/stripped"

qemu_pid=
stop_qemu() {
	[ -n "$qemu_pid" ] || return 0
	kill -TERM "$qemu_pid" 2>/dev/null
	for _ in $(seq 50); do
		kill -0 "$qemu_pid" 2>/dev/null || break
		sleep 0.2
	done
	kill -KILL "$qemu_pid" 2>/dev/null
	wait "$qemu_pid" 2>/dev/null
	qemu_pid=
}
trap stop_qemu EXIT
trap 'exit 1' INT TERM HUP

# waits_for TEXT SECONDS: TEXT in the console log while qemu runs.
waits_for() {
	local limit=$((SECONDS + $2))
	until grep -aqF -- "$1" "$log"; do
		kill -0 "$qemu_pid" 2>/dev/null && [ $SECONDS -lt $limit ] || return 1
		sleep 0.2
	done
}

# What is typed: settle, count, count again, then one line of figures. The
# tag is split in what is typed, so the console's echo never passes for it.
switches='cat /proc/1/task/*/status | awk "/^voluntary_ctxt_switches/ { s += \$2 } END { print s }"'
measure="mount -t proc proc /proc 2>/dev/null; sleep 10; a=\$($switches); sleep 10; b=\$($switches);"\
" echo \"FOOT\"\"PRINT rss=\$(awk '/^VmRSS/ { print \$2 }' /proc/1/status)"\
" threads=\$(awk '/^Threads/ { print \$2 }' /proc/1/status) woke=\$((b - a))"\
" kvela=\$(awk '\$1 == \"kvela\" { print \$2 }' /proc/modules)\""

# one LABEL RDINIT INITRD: a boot, and its line of figures.
one() {
	local label=$1 init=$2 image=$3 fifo=$workdir/console-in line rss threads woke kv
	log=$workdir/console-${label// /-}.log
	: >"$log"
	rm -f "$fifo" && mkfifo "$fifo" || return 1
	{
		"$dtc" -q -I dtb -O dts "$dtb" &&
			echo "/ { chosen { rng-seed = [$(od -An -tx1 -N64 /dev/urandom | tr -d '\n')]; }; };"
	} >"$workdir/board.dts" &&
		"$dtc" -q -I dts -O dtb -o "$workdir/board.dtb" "$workdir/board.dts" || return 1
	exec {console}<>"$fifo"
	setpriv --pdeathsig KILL qemu-system-arm -M versatilepb -m 256 -audiodev none,id=none \
		-global pl041.audiodev=none -display none -nic none -no-reboot -kernel "$kernel" \
		-initrd "$image" -dtb "$workdir/board.dtb" -serial stdio -monitor none \
		-append "console=ttyAMA0 rdinit=$init quiet panic=5" \
		<"$fifo" >"$log" 2>"$workdir/qemu.err" &
	qemu_pid=$!
	if ! waits_for "$4" 300; then
		printf '  %-14s did not reach its console (see %s)\n' "$label" "$log"
		stop_qemu; exec {console}>&-; return 1
	fi
	printf '\r' >&$console
	sleep 1
	printf '%s\r' "$measure" >&$console
	if ! waits_for "FOOTPRINT rss=" 120; then
		printf '  %-14s gave no figures (see %s)\n' "$label" "$log"
		stop_qemu; exec {console}>&-; return 1
	fi
	stop_qemu
	exec {console}>&-
	line=$(tr -d '\r' <"$log" | grep -a -m1 '^FOOTPRINT rss=')
	rss=$(sed -n 's/.* rss=\([0-9]*\).*/\1/p' <<<"$line")
	threads=$(sed -n 's/.* threads=\([0-9]*\).*/\1/p' <<<"$line")
	woke=$(sed -n 's/.* woke=\([0-9]*\).*/\1/p' <<<"$line")
	kv=$(sed -n 's/.* kvela=\([0-9]*\).*/\1/p' <<<"$line")
	printf '  %-14s VmRSS %5s KiB, %2s threads, %5s wake-ups/s over 10 s while idle%s\n' \
		"$label" "$rss" "$threads" "$(awk -v w="$woke" 'BEGIN { printf "%.1f", w / 10 }')" \
		"${kv:+; kvela in the kernel: $kv bytes}"
}

echo "footprint: process 1 on the board (its image, emulated), idle after a 10 s settle"
one warden /sbin/warden "$initrd" 'camera:/# ' || status=1
# The same image with an inittab of one console shell on top, as warden
# starts one; busybox's init without one would also ask on tty2 to tty4.
extra=$workdir/inittab-root
rm -rf "$extra" && mkdir -p "$extra/etc" &&
	printf '::askfirst:-/bin/sh\n' >"$extra/etc/inittab" &&
	(cd "$extra" && echo ./etc/inittab | cpio -o -H newc -R 0:0 --quiet | gzip -1) >"$workdir/inittab.gz" &&
	cat "$initrd" "$workdir/inittab.gz" >"$workdir/busybox-init.gz" || exit 1
one "busybox init" /sbin/init "$workdir/busybox-init.gz" 'Please press Enter' || status=1
exit $status
