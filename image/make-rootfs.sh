#!/bin/sh
# make-rootfs.sh OUT BUSYBOX WARDEN CAMSIM [TOOL...]
# Builds the sandbox's root file system in OUT: busybox and its applets, the
# stand-ins and settings under files/, warden as /sbin/warden, the camera
# simulator as /bin/main, the tools in /usr/bin, and the shared libraries all
# of them need. Safe to run again: OUT is rebuilt from scratch.
set -eu
out=$1 busybox=$2 warden=$3 camsim=$4
shift 4
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$out"
mkdir -p "$out"
cd "$out"
mkdir -p bin sbin usr/bin usr/sbin etc dev proc sys tmp var root lib
cp "$busybox" bin/busybox
for applet in $(bin/busybox --list-full); do
	[ -e "$applet" ] || ln -s /bin/busybox "$applet"
done
# Our stand-ins and settings replace the applets of the same name.
(cd "$here/files" && find . -type f) | while read -r f; do
	rm -f "$f"
	mkdir -p "$(dirname "$f")"
	cp -p "$here/files/$f" "$f"
done
rm -f bin/insmod
# Mount points for the nodes the bed binds in.
for n in ttySAK0 console null zero urandom tty; do : > "dev/$n"; done
cp "$warden" sbin/warden
cp "$camsim" bin/main
for tool in "$@"; do cp "$tool" usr/bin/; done

# Shared libraries, with the paths the loader looks them up under.
for prog in sbin/warden bin/main "$@"; do
	[ -f "$prog" ] || prog=usr/bin/$(basename "$prog")
	ldd "$prog" 2>/dev/null | sed -n 's/.*=> \(\/[^ ]*\).*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (.*/\1/p'
done | sort -u | while read -r lib; do
	case "$lib" in
	/lib/* | /lib64/* | /usr/lib/*) dest=$lib ;;
	# Ours, from the build tree: the loader finds them in /lib.
	*) dest=/lib/$(basename "$lib") ;;
	esac
	mkdir -p ".$(dirname "$dest")"
	cp -L "$lib" ".$dest"
done
