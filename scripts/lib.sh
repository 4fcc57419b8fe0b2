# Shared by scripts/test and scripts/boot.

# Debian packages the build and the tests need.
TEST_PACKAGES=(
	cmake ninja-build g++ googletest
	gcc-arm-linux-gnueabi g++-arm-linux-gnueabi binutils-arm-linux-gnueabi
	qemu-user-static iproute2 busybox-static dnsmasq-base pkg-config
	sparse perl
)

# The fuzz targets: Debian's clang with its libFuzzer and sanitizer runtimes.
FUZZ_PACKAGES=(
	clang libclang-rt-dev
)

# The qemu bed: Debian's amd64 kernel with the headers of the same version, in one call;
# the same for the second kernel line the module tests also run on (xz: its
# modules are compressed).
QEMU_PACKAGES=(
	linux-image-amd64 linux-headers-amd64 qemu-system-x86 cpio make kmod
	linux-image-6.12-amd64 linux-headers-6.12-amd64 xz-utils
)

# The debug bed: an amd64 kernel with the kernel's checkers on, built from
# Debian's source (objtool needs libelf).
DEBUG_BED_PACKAGES=(
	linux-source-6.1 flex bison bc xz-utils libelf-dev
)

# The ARM system bed: a kernel built from Debian's source for the versatilepb
# board, and the board's emulator.
ARM_BED_PACKAGES=(
	linux-source-6.1 qemu-system-arm flex bison bc xz-utils
)

# Files of armel packages the ARM bed's guest needs, unpacked (not installed:
# these cannot be installed beside the host's own): busybox, and the programs
# the DNS and ARP tests run (dnsmasq, iproute2's ip) with the libraries they load.
ARM_GUEST_PACKAGES=(
	busybox-static:armel dnsmasq-base:armel iproute2:armel
	libdbus-1-3:armel libsystemd0:armel libcap2:armel libgcrypt20:armel
	libgpg-error0:armel liblz4-1:armel liblzma5:armel libzstd1:armel
	libidn2-0:armel libunistring2:armel libnetfilter-conntrack3:armel
	libnfnetlink0:armel libmnl0:armel libnettle8:armel libhogweed6:armel
	libgmp10:armel libnftables1:armel libjansson4:armel libnftnl11:armel
	libxtables12:armel libbpf1:armel libelf1:armel zlib1g:armel libbsd0:armel
	libmd0:armel
)
ARM_GUEST_ROOT=build/armel-root

# The armel C library itself (not only the cross one): its gconv modules let
# iconv work under qemu-arm-static.
ARMEL_PACKAGES=(
	libc6:armel
)

# Debian packages only the benchmarks under bench/ need (peers to compare with).
BENCH_PACKAGES=(
	libspeexdsp-dev
	libevent-dev
	libuv1-dev
	pkg-config
	libc-ares-dev
	dbus
	libdbus-1-dev
	libzmq3-dev
	zlib1g-dev
)

# Installs whichever of the named packages are missing.
install_packages() {
	local missing=()
	local p
	for p in "$@"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
			missing+=("$p")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	echo "installing: ${missing[*]}"
	local sudo=
	[ "$(id -u)" -ne 0 ] && sudo=sudo
	case " ${missing[*]}" in
	*:armel*) dpkg --print-foreign-architectures | grep -qx armel ||
		$sudo dpkg --add-architecture armel || return 1 ;;
	esac
	$sudo apt-get update -q &&
		DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Unpacks the named packages' files into DIR (not installed; their scripts do
# not run). DIR/.versions records what is there; a newer candidate replaces it.
unpack_packages() {
	local dir=$1; shift
	local want
	# One query for all: "name=candidate" a line, in the order asked.
	want=$(apt-cache policy "$@" 2>/dev/null |
		awk '/^[^ ].*:$/ { sub(/:$/, ""); p = $0 } /^ +Candidate:/ { print p "=" $2 }')
	if [ "$(printf '%s\n' "$want" | grep -v '=(none)$' | grep -c .)" -ne $# ]; then
		echo "unpack_packages: no candidate for some of: $*" >&2; return 1
	fi
	[ -f "$dir/.versions" ] && [ "$(cat "$dir/.versions")" = "$want" ] && return 0
	echo "unpacking: $*"
	local debs
	debs=$(mktemp -d) || return 1
	# _apt downloads into the directory, so it must be able to write there.
	chmod 755 "$debs"
	[ "$(id -u)" -eq 0 ] && chown _apt "$debs" 2>/dev/null
	if ! (cd "$debs" && apt-get download -q "$@" >/dev/null); then
		rm -rf "$debs"; return 1
	fi
	rm -rf "$dir" && mkdir -p "$dir" || { rm -rf "$debs"; return 1; }
	local deb
	for deb in "$debs"/*.deb; do
		dpkg-deb -x "$deb" "$dir" || { rm -rf "$debs"; return 1; }
	done
	rm -rf "$debs"
	printf '%s\n' "$want" >"$dir/.versions"
}
