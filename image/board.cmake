# The ARM board's images, in the armel configuration with the ARM system bed:
# image/board/initrd.gz, which scripts/boot --qemu boots, and
# image/board-check/initrd.gz, the same with the warden built for the
# unattended check (CTest qemu_arm_board_check). The images are made at the
# end of the top directory, once every module target is known.

function(plinth_board_images source_dir binary_dir)
  foreach(t warden warden_check camsim kvela_ko)
    if(NOT TARGET ${t})
      message(STATUS "board image off: no ${t} in this build")
      return()
    endif()
  endforeach()

  set(_args --busybox ${PLINTH_ARM_BUSYBOX} --sysroot ${PLINTH_ARM_SYSROOT}
    --main $<TARGET_FILE:camsim>)
  set(_deps camsim ${PLINTH_KERNEL_STAMP})
  # The tools for people, and what tells camsim to misbehave.
  get_property(_products GLOBAL PROPERTY PLINTH_PRODUCTS)
  set(_tools)
  foreach(t ${_products})
    get_target_property(_type ${t} TYPE)
    get_target_property(_dir ${t} SOURCE_DIR)
    if(_type STREQUAL EXECUTABLE AND _dir MATCHES "/tools/")
      list(APPEND _tools ${t})
    endif()
  endforeach()
  if(TARGET camsimctl)
    list(APPEND _tools camsimctl)
  endif()
  foreach(t ${_tools})
    list(APPEND _args --tool $<TARGET_FILE:${t}>)
    list(APPEND _deps ${t})
  endforeach()
  if(TARGET motorctl)
    list(APPEND _args --file ${CMAKE_SOURCE_DIR}/tools/motorctl/simulated-chip.conf=etc/motorctl/simulated-chip.conf)
    list(APPEND _deps ${CMAKE_SOURCE_DIR}/tools/motorctl/simulated-chip.conf)
  endif()
  # Our modules (kvela's self-test module is there for people and the check
  # to load), and the kernel's watchdog; its core may be built in.
  foreach(m kvela_ko ptmotor_ko tmi8150b_sim_ko kvela_selftest_ko)
    if(TARGET ${m})
      list(APPEND _args --module $<TARGET_PROPERTY:${m},KO_FILE>)
      list(APPEND _deps ${m} $<TARGET_PROPERTY:${m},KO_FILE>)
    endif()
  endforeach()
  foreach(m watchdog softdog)
    list(APPEND _args --kernel-module ${PLINTH_MODDIR}/kernel/drivers/watchdog/${m}.ko)
  endforeach()
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${source_dir}/files/* ${source_dir}/board/*)
  list(APPEND _deps ${source_dir}/make-board.sh ${_files})

  set(_stamps)
  foreach(kind board board-check)
    set(_warden warden)
    if(kind STREQUAL board-check)
      set(_warden warden_check)
    endif()
    set(_stamp ${binary_dir}/${kind}.stamp)
    add_custom_command(OUTPUT ${_stamp}
      COMMAND ${source_dir}/make-board.sh --out ${binary_dir}/${kind}
        --warden $<TARGET_FILE:${_warden}> ${_args}
      COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
      DEPENDS ${_deps} ${_warden}
      COMMENT "Building the ARM board's image (${kind})"
      VERBATIM)
    list(APPEND _stamps ${_stamp})
  endforeach()
  add_custom_target(board_image ALL DEPENDS ${_stamps})
  add_dependencies(board_image arm_kernel)

  # The whole device, unattended; most of a boot is the emulated board, and
  # boots run in parallel with every other test.
  add_test(NAME qemu_arm_board_check
    COMMAND ${CMAKE_SOURCE_DIR}/testing/qemu/board --check
      --kernel ${PLINTH_KERNEL} --dtb ${PLINTH_DTB} --dtc ${PLINTH_DTC}
      --initrd ${binary_dir}/board-check/initrd.gz
      --workdir ${CMAKE_BINARY_DIR}/qemu-arm/board_check)
  set_tests_properties(qemu_arm_board_check PROPERTIES LABELS qemu-arm TIMEOUT 1000)

  # The stall is the check build's alone: warden and the board's image have
  # none (its message, found in the check build, is nowhere else).
  add_test(NAME board_image_has_no_check_stall
    COMMAND sh -c "grep -q \"$0\" \"$1\" && ! grep -q \"$0\" \"$2\" && ! grep -q \"$0\" \"$3\""
      "stalled for the check" $<TARGET_FILE:warden_check> $<TARGET_FILE:warden>
      ${binary_dir}/board/rootfs/sbin/warden)
  set_tests_properties(board_image_has_no_check_stall PROPERTIES LABELS unit)
endfunction()

# The arguments are fixed now, where this directory's paths are known.
cmake_language(EVAL CODE "
  cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL plinth_board_images
    [[${CMAKE_CURRENT_SOURCE_DIR}]] [[${CMAKE_CURRENT_BINARY_DIR}]])")
