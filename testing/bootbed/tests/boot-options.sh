#!/bin/bash
# scripts/boot and the board's runner refuse what they cannot do before they
# install, build or boot anything: the reason first, then how to call them,
# exit status 2.
# usage: boot-options.sh SCRIPTS_BOOT BOARD
set -u
boot=$1 board=$2
failed=0
# PROGRAM|ARGUMENTS|FIRST LINE (@F stands for a readable file: this script)
file=$0
while IFS='|' read -r which args want; do
	args=${args//@F/$file} want=${want//@F/$file}
	program=$boot name=scripts/boot
	[ "$which" = boot ] || program=$board name=board
	# shellcheck disable=SC2086 # the table's arguments split on spaces
	said=$(timeout 30 "$program" $args 2>&1 </dev/null)
	status=$?
	first=${said%%$'\n'*}
	if [ $status != 2 ] || [ "$first" != "$want" ] || [[ $said != *$'\n'"usage: $name "* ]]; then
		echo "FAILED: $name $args: exit $status, said:"
		echo "$said" | head -5
		failed=1
	else
		echo "refused: $name $args: $first"
	fi
done <<'EOF_TABLE'
boot|--bogus|scripts/boot: unknown option '--bogus'
boot|--check --bogus|scripts/boot: unknown option '--bogus'
boot|stray|scripts/boot: unexpected argument 'stray'
boot|--check --check-containment|scripts/boot: one check at a time
boot|--processes|scripts/boot: --processes wants a value
boot|--add|scripts/boot: --add wants FILE[:PATH]
boot|--add @F:/usr/../etc/passwd|scripts/boot: --add @F:/usr/../etc/passwd: the path /usr/../etc/passwd holds ".."
boot|--add @F:/usr/bin/..|scripts/boot: --add @F:/usr/bin/..: the path /usr/bin/.. holds ".."
boot|--add @F:/usr/bin/.|scripts/boot: --add @F:/usr/bin/.: the path /usr/bin/. holds "."
boot|--add @F:usr/bin/x|scripts/boot: --add @F:usr/bin/x: the path usr/bin/x is not absolute
boot|--add @F:/tmp/x|scripts/boot: --add @F:/tmp/x: the path /tmp/x is under /proc, /sys or /tmp, which the boot mounts over
boot|--add @F:/usr/bin/|scripts/boot: --add @F:/usr/bin/: the path /usr/bin/ names a directory
boot|--add /nonexistent/prog|scripts/boot: --add /nonexistent/prog: /nonexistent/prog is no readable file
board|--bogus|board: unknown option '--bogus'
board|--kernel|board: --kernel wants a value
board|stray|board: unexpected argument 'stray'
EOF_TABLE
exit $failed
