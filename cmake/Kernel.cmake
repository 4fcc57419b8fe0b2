# The qemu beds and kernel module builds. The host configuration boots Debian's
# amd64 kernel of the main line and builds modules against the headers of the
# same version; the armel configuration builds a kernel for the versatilepb
# board from Debian's kernel source and boots that (the ARM system bed).
# PLINTH_QEMU_BED says a bed is there; PLINTH_ARM_BED which one.
# Beside the main bed the host configuration has extra beds the module tests
# also run on (PLINTH_EXTRA_BEDS): a debug kernel built from Debian's source
# with the kernel's checkers on (label qemu-debug), and Debian's kernel of a
# second line (label qemu-<line>). Each bed <b> names PLINTH_BED_<b>_KDIR,
# _MODDIR, _KERNEL, _LABEL, _TARGET (a target the module builds wait for),
# _RUNNER (runner arguments) and _SLOWER (factor on the tests' time limits).

set(PLINTH_QEMU_BED OFF)
set(PLINTH_ARM_BED OFF)
set(PLINTH_EXTRA_BEDS)
set(PLINTH_KERNEL_JOBS "" CACHE STRING "Jobs of a bed kernel's build (empty: one per processor)")

# The newest /boot/vmlinuz-<line>.* of Debian's plain amd64 flavour that has
# its headers installed, in <prefix>_KVER and <prefix>_KERNEL.
function(_plinth_debian_kernel line prefix)
  file(GLOB _kernels /boot/vmlinuz-${line}.*)
  list(SORT _kernels COMPARE NATURAL)
  set(_ver)
  set(_image)
  foreach(k ${_kernels})
    string(REGEX REPLACE "^/boot/vmlinuz-" "" _v ${k})
    if(_v MATCHES "-(cloud|rt)-amd64$")
      continue()
    endif()
    if(EXISTS /lib/modules/${_v}/build/Makefile)
      set(_ver ${_v})
      set(_image ${k})
    endif()
  endforeach()
  set(${prefix}_KVER ${_ver} PARENT_SCOPE)
  set(${prefix}_KERNEL ${_image} PARENT_SCOPE)
endfunction()

if(NOT CMAKE_CROSSCOMPILING AND NOT PLINTH_SANITIZE)
  find_program(PLINTH_QEMU_SYSTEM qemu-system-x86_64)
  # Named, not the newest installed: a second line's packages must not move
  # the main bed.
  set(PLINTH_KERNEL_LINE 6.1 CACHE STRING "Debian kernel line of the main qemu bed")
  set(PLINTH_SECOND_KERNEL_LINE 6.12 CACHE STRING
    "Debian kernel line the module tests also run on (empty: none)")
  _plinth_debian_kernel(${PLINTH_KERNEL_LINE} PLINTH)
  if(PLINTH_QEMU_SYSTEM AND PLINTH_KVER)
    set(PLINTH_QEMU_BED ON)
    set(PLINTH_KDIR /lib/modules/${PLINTH_KVER}/build)
    set(PLINTH_MODDIR /lib/modules/${PLINTH_KVER})
    message(STATUS "qemu bed: kernel ${PLINTH_KVER}")
  else()
    message(STATUS "qemu bed off: needs qemu-system-x86_64 and a /boot/vmlinuz-${PLINTH_KERNEL_LINE}.* with its headers")
  endif()

  if(PLINTH_QEMU_BED AND PLINTH_SECOND_KERNEL_LINE)
    set(_b ${PLINTH_SECOND_KERNEL_LINE})
    _plinth_debian_kernel(${_b} _second)
    if(_second_KVER)
      list(APPEND PLINTH_EXTRA_BEDS ${_b})
      set(PLINTH_BED_${_b}_KDIR /lib/modules/${_second_KVER}/build)
      set(PLINTH_BED_${_b}_MODDIR /lib/modules/${_second_KVER})
      set(PLINTH_BED_${_b}_KERNEL ${_second_KERNEL})
      set(PLINTH_BED_${_b}_LABEL qemu-${_b})
      set(PLINTH_BED_${_b}_TARGET)
      set(PLINTH_BED_${_b}_RUNNER)
      set(PLINTH_BED_${_b}_SLOWER 1)
      message(STATUS "qemu bed ${_b}: kernel ${_second_KVER}")
    else()
      message(STATUS "qemu bed ${_b} off: needs a /boot/vmlinuz-${_b}.* with its headers (scripts/test installs them)")
    endif()
  endif()

  option(PLINTH_DEBUG_BED "Build a debug kernel and run the module tests on it too" ON)
  set(PLINTH_DEBUG_KERNEL_SOURCE /usr/src/linux-source-6.1.tar.xz CACHE FILEPATH
    "Debian's kernel source the debug bed's kernel is built from")
  if(PLINTH_QEMU_BED AND PLINTH_DEBUG_BED)
    set(_missing)
    foreach(tool make flex bison bc)
      find_program(_found_${tool} ${tool})
      if(NOT _found_${tool})
        list(APPEND _missing ${tool})
      endif()
    endforeach()
    # objtool reads the objects with libelf.
    find_path(_found_gelf gelf.h)
    if(NOT _found_gelf)
      list(APPEND _missing libelf-dev)
    endif()
    if(NOT EXISTS ${PLINTH_DEBUG_KERNEL_SOURCE})
      list(APPEND _missing ${PLINTH_DEBUG_KERNEL_SOURCE})
    endif()
    if(_missing)
      message(STATUS "debug bed off: missing ${_missing} (scripts/test installs them)")
    else()
      set(_kdir ${CMAKE_BINARY_DIR}/debug-kernel)
      set(_fragment ${CMAKE_SOURCE_DIR}/testing/qemu/debug/kernel.config)
      set(_stamp ${_kdir}/stamp)
      set(_jobs)
      if(PLINTH_KERNEL_JOBS)
        set(_jobs --jobs ${PLINTH_KERNEL_JOBS})
      endif()
      add_custom_command(OUTPUT ${_stamp}
        COMMAND ${CMAKE_SOURCE_DIR}/testing/qemu/build-kernel --arch x86_64
          --source ${PLINTH_DEBUG_KERNEL_SOURCE} --fragment ${_fragment}
          --dir ${_kdir} --stamp ${_stamp} ${_jobs}
        DEPENDS ${_fragment} ${CMAKE_SOURCE_DIR}/testing/qemu/build-kernel
          ${PLINTH_DEBUG_KERNEL_SOURCE}
        BYPRODUCTS ${_kdir}/out/bzImage
        COMMENT "debug bed kernel (x86_64_defconfig + debug/kernel.config)"
        USES_TERMINAL VERBATIM)
      add_custom_target(debug_kernel ALL DEPENDS ${_stamp})
      list(APPEND PLINTH_EXTRA_BEDS debug)
      set(PLINTH_BED_debug_KDIR ${_kdir}/obj)
      set(PLINTH_BED_debug_MODDIR ${_kdir}/out/modules)
      set(PLINTH_BED_debug_KERNEL ${_kdir}/out/bzImage)
      set(PLINTH_BED_debug_LABEL qemu-debug)
      set(PLINTH_BED_debug_TARGET debug_kernel)
      set(PLINTH_BED_debug_STAMP ${_stamp})
      # The checkers slow the guest down several times and need memory of their own.
      set(PLINTH_BED_debug_RUNNER --splats --memory 1536)
      set(PLINTH_BED_debug_SLOWER 4)
      message(STATUS "debug bed: kernel from ${PLINTH_DEBUG_KERNEL_SOURCE}")
    endif()
  endif()
elseif(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm" AND NOT PLINTH_SANITIZE)
  set(PLINTH_ARM_KERNEL_SOURCE /usr/src/linux-source-6.1.tar.xz CACHE FILEPATH
    "Debian's kernel source the ARM bed's kernel is built from")
  set(PLINTH_ARM_GUEST_ROOT ${CMAKE_SOURCE_DIR}/build/armel-root CACHE PATH
    "Unpacked armel packages for the ARM bed's guest (scripts/lib.sh unpack_packages)")
  set(PLINTH_ARM_SYSROOT /usr/arm-linux-gnueabi)
  set(PLINTH_ARM_BUSYBOX ${PLINTH_ARM_GUEST_ROOT}/bin/busybox)
  find_program(PLINTH_QEMU_SYSTEM_ARM qemu-system-arm)
  find_program(PLINTH_QEMU_USER_ARM qemu-arm-static)
  set(_missing)
  foreach(p PLINTH_QEMU_SYSTEM_ARM PLINTH_QEMU_USER_ARM)
    if(NOT ${p})
      list(APPEND _missing ${p})
    endif()
  endforeach()
  # What the kernel's own build needs besides the cross compiler.
  foreach(tool make flex bison bc)
    find_program(_found_${tool} ${tool})
    if(NOT _found_${tool})
      list(APPEND _missing ${tool})
    endif()
  endforeach()
  foreach(f PLINTH_ARM_KERNEL_SOURCE PLINTH_ARM_BUSYBOX)
    if(NOT EXISTS ${${f}})
      list(APPEND _missing ${${f}})
    endif()
  endforeach()
  if(_missing)
    message(STATUS "ARM bed off: missing ${_missing} (scripts/test installs and unpacks them)")
  else()
    set(PLINTH_QEMU_BED ON)
    set(PLINTH_ARM_BED ON)
    set(_kdir ${CMAKE_BINARY_DIR}/arm-kernel)
    set(PLINTH_KDIR ${_kdir}/obj)
    set(PLINTH_MODDIR ${_kdir}/out/modules)
    set(PLINTH_KERNEL ${_kdir}/out/zImage)
    set(PLINTH_DTB ${_kdir}/out/versatile-pb.dtb)
    set(PLINTH_DTC ${_kdir}/out/dtc)
    set(PLINTH_KERNEL_STAMP ${_kdir}/stamp)
    set(_fragment ${CMAKE_SOURCE_DIR}/testing/qemu/arm/kernel.config)
    set(_jobs)
    if(PLINTH_KERNEL_JOBS)
      set(_jobs --jobs ${PLINTH_KERNEL_JOBS})
    endif()
    # Once per build directory: the script rebuilds only when the source
    # package or the fragment changed.
    add_custom_command(OUTPUT ${PLINTH_KERNEL_STAMP}
      COMMAND ${CMAKE_SOURCE_DIR}/testing/qemu/build-kernel
        --source ${PLINTH_ARM_KERNEL_SOURCE} --fragment ${_fragment}
        --dir ${_kdir} --stamp ${PLINTH_KERNEL_STAMP} ${_jobs}
      DEPENDS ${_fragment} ${CMAKE_SOURCE_DIR}/testing/qemu/build-kernel
        ${PLINTH_ARM_KERNEL_SOURCE}
      BYPRODUCTS ${PLINTH_KERNEL} ${PLINTH_DTB} ${PLINTH_DTC}
      COMMENT "ARM bed kernel (versatile_defconfig + kernel.config)"
      USES_TERMINAL VERBATIM)
    add_custom_target(arm_kernel ALL DEPENDS ${PLINTH_KERNEL_STAMP})
    message(STATUS "ARM bed: kernel from ${PLINTH_ARM_KERNEL_SOURCE}")
  endif()
endif()

# plinth_kbuild(NAME mod MODULE_DIR dir [TREE dir...] [DEPENDS file...]
#               [SYMBOLS ko_target...])
# Builds mod.ko with kbuild exactly as `make -C <kernel build dir> M=<dir>`
# would in the source tree, but in a staging copy, so no object lands in the
# sources: MODULE_DIR (the folder with the module's Kbuild) and the TREE
# folders its Kbuild reaches through relative paths (../core) are copied to
# the same places under the stage.
# The older form, plinth_kbuild(NAME mod KBUILD_DIR dir [COPY dir...] ...),
# puts KBUILD_DIR's files at the stage's root and each COPY folder under its
# own name beside them.
# SYMBOLS are plinth_kbuild targets whose exported symbols the module uses
# (they may be defined later); their Module.symvers go in KBUILD_EXTRA_SYMBOLS.
# Target: <NAME>_ko, with the properties KO_FILE and KO_SYMVERS.
function(plinth_kbuild)
  cmake_parse_arguments(K "" "NAME;KBUILD_DIR;MODULE_DIR" "COPY;TREE;DEPENDS;SYMBOLS" ${ARGN})
  if(NOT PLINTH_QEMU_BED)
    return()
  endif()
  # The main bed's build is <NAME>_ko; each extra bed <b> has its own,
  # <NAME>_ko_<b>, against that bed's kernel.
  _plinth_kbuild_one("" ${PLINTH_KDIR} "${PLINTH_KERNEL_STAMP}" "")
  foreach(b ${PLINTH_EXTRA_BEDS})
    _plinth_kbuild_one(_${b} ${PLINTH_BED_${b}_KDIR} "${PLINTH_BED_${b}_STAMP}"
      "${PLINTH_BED_${b}_TARGET}")
  endforeach()
endfunction()

# One plinth_kbuild build, in the caller's scope (K_*): SUFFIX ends the
# target's and the stage's names, KDIR is the kernel it builds against, STAMP
# a file and TARGET a target of that kernel's own build (both may be empty).
macro(_plinth_kbuild_one suffix kdir stamp target)
  set(_stage ${CMAKE_CURRENT_BINARY_DIR}/kbuild-${K_NAME}${suffix})
  set(_copy)
  set(_deps)
  if(K_MODULE_DIR)
    file(RELATIVE_PATH _mdir ${PROJECT_SOURCE_DIR} ${K_MODULE_DIR})
    set(_m ${_stage}/${_mdir})
    set(_pairs)
    foreach(d ${K_MODULE_DIR} ${K_TREE})
      file(RELATIVE_PATH _rel ${PROJECT_SOURCE_DIR} ${d})
      list(APPEND _pairs "${d}|${_stage}/${_rel}")
    endforeach()
  else()
    set(_m ${_stage})
    set(_pairs "${K_KBUILD_DIR}|${_stage}")
    foreach(d ${K_COPY})
      get_filename_component(_base ${d} NAME)
      list(APPEND _pairs "${d}|${_stage}/${_base}")
    endforeach()
  endif()
  foreach(p ${_pairs})
    string(REPLACE "|" ";" p "${p}")
    list(GET p 0 _from)
    list(GET p 1 _to)
    list(APPEND _copy COMMAND ${CMAKE_COMMAND} -E copy_directory ${_from} ${_to})
    file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${_from}/*)
    list(APPEND _deps ${_src})
  endforeach()
  set(_kcflags)
  if(PLINTH_WERROR)
    set(_kcflags KCFLAGS=-Werror)
  endif()
  set(_karch)
  if(PLINTH_ARM_BED)
    # A 64-bit division helper is a modpost error here, as on the device.
    set(_karch ARCH=arm CROSS_COMPILE=arm-linux-gnueabi-)
  endif()
  if("${stamp}" STREQUAL "")
  else()
    list(APPEND _deps ${stamp})
  endif()
  set(_symvers)
  foreach(m ${K_SYMBOLS})
    list(APPEND _symvers $<TARGET_PROPERTY:${m}${suffix},KO_SYMVERS>)
    list(APPEND _deps $<TARGET_PROPERTY:${m}${suffix},KO_FILE>)
  endforeach()
  set(_extra)
  if(_symvers)
    set(_extra "KBUILD_EXTRA_SYMBOLS=$<JOIN:${_symvers}, >")
  endif()
  add_custom_command(OUTPUT ${_m}/${K_NAME}.ko
    BYPRODUCTS ${_m}/Module.symvers
    ${_copy}
    COMMAND make -s -C ${kdir} M=${_m} ${_karch} ${_kcflags} ${_extra} modules
    DEPENDS ${_deps} ${K_DEPENDS}
    COMMENT "kbuild ${K_NAME}.ko${suffix}"
    VERBATIM)
  add_custom_target(${K_NAME}_ko${suffix} ALL DEPENDS ${_m}/${K_NAME}.ko)
  set_target_properties(${K_NAME}_ko${suffix} PROPERTIES KO_FILE ${_m}/${K_NAME}.ko
    KO_SYMVERS ${_m}/Module.symvers)
  foreach(m ${K_SYMBOLS})
    add_dependencies(${K_NAME}_ko${suffix} ${m}${suffix})
  endforeach()
  if(PLINTH_ARM_BED)
    add_dependencies(${K_NAME}_ko${suffix} arm_kernel)
  endif()
  if("${target}" STREQUAL "")
  else()
    add_dependencies(${K_NAME}_ko${suffix} ${target})
  endif()
endmacro()

# plinth_qemu_test(NAME n [BINS target...] [PATHS target...] [PROGRAMS file...]
#                  [FILES file...] [MODULES ko_target...] [WATCHDOG] [SMP n]
#                  [TIMEOUT s] [ONLY_BED b] COMMAND guest command...)
# One boot of the bed. BINS are executables copied to the guest's /bin with their
# libraries, PATHS executables copied to their own build path (for programs a
# test names by that path), PROGRAMS executable files copied to /bin with their
# libraries, FILES (scripts) go to /bin as they are, MODULES are
# plinth_kbuild targets copied to /lib/modules (they may be defined later). SMP
# gives the guest n processors instead of one; the ARM board has one only.
# Test qemu_<n> (label qemu) on the amd64 bed, qemu_arm_<n> (label qemu-arm)
# on the ARM bed. A test with MODULES also runs as qemu_<b>_<n> on each extra
# bed <b> (label PLINTH_BED_<b>_LABEL), with the modules built for that bed;
# ONLY_BED b makes it a test of that extra bed alone. TIMEOUT is multiplied
# by the bed's PLINTH_BED_<b>_SLOWER there.
function(plinth_qemu_test)
  cmake_parse_arguments(Q "WATCHDOG" "NAME;TIMEOUT;SMP;ONLY_BED" "BINS;PATHS;PROGRAMS;FILES;MODULES;COMMAND"
    ${ARGN})
  if(NOT PLINTH_QEMU_BED)
    return()
  endif()
  if(Q_ONLY_BED AND NOT Q_ONLY_BED IN_LIST PLINTH_EXTRA_BEDS)
    return()
  endif()
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 240)
  endif()
  set(_args)
  foreach(b ${Q_BINS})
    list(APPEND _args --bin $<TARGET_FILE:${b}>)
  endforeach()
  foreach(b ${Q_PATHS})
    list(APPEND _args --path $<TARGET_FILE:${b}>)
  endforeach()
  foreach(f ${Q_PROGRAMS} ${Q_FILES})
    list(APPEND _args --bin ${f})
  endforeach()
  if(Q_WATCHDOG)
    list(APPEND _args --watchdog)
  endif()
  set(_modules)
  foreach(m ${Q_MODULES})
    list(APPEND _modules --module $<TARGET_PROPERTY:${m},KO_FILE>)
  endforeach()
  if(PLINTH_ARM_BED)
    set(_name qemu_arm_${Q_NAME})
    set(_label qemu-arm)
    list(APPEND _args --arch arm --dtb ${PLINTH_DTB} --dtc ${PLINTH_DTC}
      --busybox ${PLINTH_ARM_BUSYBOX}
      --sysroot ${PLINTH_ARM_SYSROOT} --workdir ${CMAKE_BINARY_DIR}/qemu-arm/${Q_NAME}
      --libdir ${PLINTH_ARM_GUEST_ROOT}/lib/arm-linux-gnueabi
      --libdir ${PLINTH_ARM_GUEST_ROOT}/usr/lib/arm-linux-gnueabi)
  else()
    set(_name qemu_${Q_NAME})
    set(_label qemu)
    if(Q_SMP)
      list(APPEND _args --smp ${Q_SMP})
    endif()
  endif()
  set(_workdir)
  if(NOT PLINTH_ARM_BED)
    set(_workdir --workdir ${CMAKE_BINARY_DIR}/qemu/${Q_NAME})
  endif()
  if(NOT Q_ONLY_BED)
    add_test(NAME ${_name}
      COMMAND ${CMAKE_SOURCE_DIR}/testing/qemu/qemu-test --kernel ${PLINTH_KERNEL}
        --moddir ${PLINTH_MODDIR} --timeout ${Q_TIMEOUT} ${_args} ${_workdir} ${_modules}
        -- ${Q_COMMAND})
    math(EXPR _ctest_timeout "${Q_TIMEOUT} + 60")
    set_tests_properties(${_name} PROPERTIES LABELS ${_label} TIMEOUT ${_ctest_timeout})
  endif()

  # Tests of our modules run on every extra bed, with the modules built for it.
  if(NOT Q_MODULES)
    return()
  endif()
  set(_beds ${PLINTH_EXTRA_BEDS})
  if(Q_ONLY_BED)
    set(_beds ${Q_ONLY_BED})
  endif()
  foreach(b ${_beds})
    set(_modules)
    foreach(m ${Q_MODULES})
      list(APPEND _modules --module $<TARGET_PROPERTY:${m}_${b},KO_FILE>)
    endforeach()
    math(EXPR _timeout "${Q_TIMEOUT} * ${PLINTH_BED_${b}_SLOWER}")
    add_test(NAME qemu_${b}_${Q_NAME}
      COMMAND ${CMAKE_SOURCE_DIR}/testing/qemu/qemu-test --kernel ${PLINTH_BED_${b}_KERNEL}
        --moddir ${PLINTH_BED_${b}_MODDIR} --timeout ${_timeout} ${_args}
        --workdir ${CMAKE_BINARY_DIR}/qemu-${b}/${Q_NAME} ${PLINTH_BED_${b}_RUNNER} ${_modules}
        -- ${Q_COMMAND})
    math(EXPR _ctest_timeout "${_timeout} + 60")
    set_tests_properties(qemu_${b}_${Q_NAME} PROPERTIES LABELS ${PLINTH_BED_${b}_LABEL}
      TIMEOUT ${_ctest_timeout})
  endforeach()
endfunction()
