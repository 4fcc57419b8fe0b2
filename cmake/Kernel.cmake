# The qemu beds and kernel module builds. The host configuration boots Debian's
# amd64 kernel and builds modules against the headers of the same version; the
# armel configuration builds a kernel for the versatilepb board from Debian's
# kernel source and boots that (the ARM system bed). PLINTH_QEMU_BED says a
# bed is there; PLINTH_ARM_BED which one.

set(PLINTH_QEMU_BED OFF)
set(PLINTH_ARM_BED OFF)
if(NOT CMAKE_CROSSCOMPILING AND NOT PLINTH_SANITIZE)
  find_program(PLINTH_QEMU_SYSTEM qemu-system-x86_64)
  # A machine may carry several kernels; the bed's can be named.
  set(PLINTH_BED_KERNEL_RELEASE "" CACHE STRING
    "Kernel release of the amd64 qemu bed (empty: the newest /boot/vmlinuz-* with headers)")
  if(PLINTH_BED_KERNEL_RELEASE)
    set(_kernels /boot/vmlinuz-${PLINTH_BED_KERNEL_RELEASE})
  else()
    file(GLOB _kernels /boot/vmlinuz-*)
  endif()
  list(SORT _kernels)
  foreach(k ${_kernels})
    string(REGEX REPLACE "^/boot/vmlinuz-" "" _ver ${k})
    if(EXISTS /lib/modules/${_ver}/build/Makefile)
      set(PLINTH_KVER ${_ver})
      set(PLINTH_KERNEL ${k})
    endif()
  endforeach()
  if(PLINTH_QEMU_SYSTEM AND PLINTH_KVER)
    set(PLINTH_QEMU_BED ON)
    set(PLINTH_KDIR /lib/modules/${PLINTH_KVER}/build)
    set(PLINTH_MODDIR /lib/modules/${PLINTH_KVER})
    message(STATUS "qemu bed: kernel ${PLINTH_KVER}")
  else()
    message(STATUS "qemu bed off: needs qemu-system-x86_64 and a /boot/vmlinuz-* with its headers")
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
    # Once per build directory: the script rebuilds only when the source
    # package or the fragment changed.
    add_custom_command(OUTPUT ${PLINTH_KERNEL_STAMP}
      COMMAND ${CMAKE_SOURCE_DIR}/testing/qemu/arm/build-kernel
        --source ${PLINTH_ARM_KERNEL_SOURCE} --fragment ${_fragment}
        --dir ${_kdir} --stamp ${PLINTH_KERNEL_STAMP}
      DEPENDS ${_fragment} ${CMAKE_SOURCE_DIR}/testing/qemu/arm/build-kernel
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
  set(_stage ${CMAKE_CURRENT_BINARY_DIR}/kbuild-${K_NAME})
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
    list(APPEND _deps ${PLINTH_KERNEL_STAMP})
  endif()
  set(_symvers)
  foreach(m ${K_SYMBOLS})
    list(APPEND _symvers $<TARGET_PROPERTY:${m},KO_SYMVERS>)
    list(APPEND _deps $<TARGET_PROPERTY:${m},KO_FILE>)
  endforeach()
  set(_extra)
  if(_symvers)
    set(_extra "KBUILD_EXTRA_SYMBOLS=$<JOIN:${_symvers}, >")
  endif()
  add_custom_command(OUTPUT ${_m}/${K_NAME}.ko
    BYPRODUCTS ${_m}/Module.symvers
    ${_copy}
    COMMAND make -s -C ${PLINTH_KDIR} M=${_m} ${_karch} ${_kcflags} ${_extra} modules
    DEPENDS ${_deps} ${K_DEPENDS}
    COMMENT "kbuild ${K_NAME}.ko"
    VERBATIM)
  add_custom_target(${K_NAME}_ko ALL DEPENDS ${_m}/${K_NAME}.ko)
  set_target_properties(${K_NAME}_ko PROPERTIES KO_FILE ${_m}/${K_NAME}.ko
    KO_SYMVERS ${_m}/Module.symvers)
  foreach(m ${K_SYMBOLS})
    add_dependencies(${K_NAME}_ko ${m})
  endforeach()
  if(PLINTH_ARM_BED)
    add_dependencies(${K_NAME}_ko arm_kernel)
  endif()
endfunction()

# plinth_qemu_test(NAME n [BINS target...] [PATHS target...] [PROGRAMS file...]
#                  [FILES file...] [MODULES ko_target...] [WATCHDOG] [SMP n]
#                  [TIMEOUT s] COMMAND guest command...)
# One boot of the bed. BINS are executables copied to the guest's /bin with their
# libraries, PATHS executables copied to their own build path (for programs a
# test names by that path), PROGRAMS executable files copied to /bin with their
# libraries, FILES (scripts) go to /bin as they are, MODULES are
# plinth_kbuild targets copied to /lib/modules (they may be defined later). SMP
# gives the guest n processors instead of one; the ARM board has one only.
# Test qemu_<n> (label qemu) on the amd64 bed, qemu_arm_<n> (label qemu-arm)
# on the ARM bed.
function(plinth_qemu_test)
  cmake_parse_arguments(Q "WATCHDOG" "NAME;TIMEOUT;SMP" "BINS;PATHS;PROGRAMS;FILES;MODULES;COMMAND"
    ${ARGN})
  if(NOT PLINTH_QEMU_BED)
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
  foreach(m ${Q_MODULES})
    list(APPEND _args --module $<TARGET_PROPERTY:${m},KO_FILE>)
  endforeach()
  if(Q_WATCHDOG)
    list(APPEND _args --watchdog)
  endif()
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
    list(APPEND _args --workdir ${CMAKE_BINARY_DIR}/qemu/${Q_NAME})
    if(Q_SMP)
      list(APPEND _args --smp ${Q_SMP})
    endif()
  endif()
  add_test(NAME ${_name}
    COMMAND ${CMAKE_SOURCE_DIR}/testing/qemu/qemu-test --kernel ${PLINTH_KERNEL}
      --moddir ${PLINTH_MODDIR} --timeout ${Q_TIMEOUT} ${_args} -- ${Q_COMMAND})
  math(EXPR _ctest_timeout "${Q_TIMEOUT} + 60")
  set_tests_properties(${_name} PROPERTIES LABELS ${_label} TIMEOUT ${_ctest_timeout})
endfunction()
