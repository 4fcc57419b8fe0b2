# The qemu bed and kernel module builds. Both need Debian's amd64 kernel image
# and the headers of the same version; only the host configuration uses them.

set(PLINTH_QEMU_BED OFF)
if(NOT CMAKE_CROSSCOMPILING AND NOT PLINTH_SANITIZE)
  find_program(PLINTH_QEMU_SYSTEM qemu-system-x86_64)
  file(GLOB _kernels /boot/vmlinuz-*)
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
    COMMAND make -s -C ${PLINTH_KDIR} M=${_m} ${_kcflags} ${_extra} modules
    DEPENDS ${_deps} ${K_DEPENDS}
    COMMENT "kbuild ${K_NAME}.ko"
    VERBATIM)
  add_custom_target(${K_NAME}_ko ALL DEPENDS ${_m}/${K_NAME}.ko)
  set_target_properties(${K_NAME}_ko PROPERTIES KO_FILE ${_m}/${K_NAME}.ko
    KO_SYMVERS ${_m}/Module.symvers)
  foreach(m ${K_SYMBOLS})
    add_dependencies(${K_NAME}_ko ${m})
  endforeach()
endfunction()

# plinth_qemu_test(NAME n [BINS target...] [FILES file...] [MODULES ko_target...]
#                  [WATCHDOG] [SMP n] [TIMEOUT s] COMMAND guest command...)
# One boot of the bed. BINS are executables copied to the guest's /bin with their
# libraries, FILES (scripts) go to /bin as they are, MODULES are plinth_kbuild
# targets copied to /lib/modules (they may be defined later). SMP gives the guest
# n processors instead of one.
function(plinth_qemu_test)
  cmake_parse_arguments(Q "WATCHDOG" "NAME;TIMEOUT;SMP" "BINS;FILES;MODULES;COMMAND" ${ARGN})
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
  foreach(f ${Q_FILES})
    list(APPEND _args --bin ${f})
  endforeach()
  foreach(m ${Q_MODULES})
    list(APPEND _args --module $<TARGET_PROPERTY:${m},KO_FILE>)
  endforeach()
  if(Q_WATCHDOG)
    list(APPEND _args --watchdog)
  endif()
  if(Q_SMP)
    list(APPEND _args --smp ${Q_SMP})
  endif()
  add_test(NAME qemu_${Q_NAME}
    COMMAND ${CMAKE_SOURCE_DIR}/testing/qemu/qemu-test
      --workdir ${CMAKE_BINARY_DIR}/qemu/${Q_NAME} --kernel ${PLINTH_KERNEL}
      --moddir ${PLINTH_MODDIR} --timeout ${Q_TIMEOUT} ${_args} -- ${Q_COMMAND})
  math(EXPR _ctest_timeout "${Q_TIMEOUT} + 60")
  set_tests_properties(qemu_${Q_NAME} PROPERTIES LABELS qemu TIMEOUT ${_ctest_timeout})
endfunction()
