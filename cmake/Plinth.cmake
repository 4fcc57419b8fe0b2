# Flags and helpers shared by every target of the tree.

add_compile_options(-Wall -Wextra)
# 64-bit inode numbers and offsets on the 32-bit target (readdir and stat
# fail with EOVERFLOW on large file systems otherwise).
add_compile_definitions(_FILE_OFFSET_BITS=64)
if(PLINTH_WERROR)
  add_compile_options(-Werror)
endif()
if(PLINTH_SANITIZE)
  # vptr checking needs RTTI, which product code is built without.
  set(_san -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
           -fno-omit-frame-pointer)
  add_compile_options(${_san})
  # GCC 12 reports false maybe-uninitialized warnings inside the standard
  # library (std::function in std::regex) once ASan instruments it.
  add_compile_options(-Wno-maybe-uninitialized)
  add_link_options(${_san})
endif()
if(PLINTH_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT CMAKE_C_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PLINTH_FUZZ needs clang: CC=clang CXX=clang++")
  endif()
  # Everything is instrumented for coverage; only the fuzz targets link
  # libFuzzer's main (-fsanitize=fuzzer, fuzz/CMakeLists.txt).
  set(_san -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=undefined
           -fno-omit-frame-pointer)
  add_compile_options(-fsanitize=fuzzer-no-link ${_san})
  add_link_options(${_san})
endif()

# Product code: no exceptions, no RTTI, and nothing that needs libstdc++ at
# run time. Linking through the C driver with --no-undefined turns any use of
# libstdc++ (operator new, guards, iostreams) into a link error.
set(PLINTH_PRODUCT_CXX_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fvisibility=hidden -fvisibility-inlines-hidden)

function(plinth_product target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${PLINTH_PRODUCT_CXX_FLAGS}>)
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  get_target_property(_type ${target} TYPE)
  if(_type STREQUAL SHARED_LIBRARY AND NOT PLINTH_SANITIZE AND NOT PLINTH_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  if(_type STREQUAL SHARED_LIBRARY OR _type STREQUAL EXECUTABLE)
    target_link_options(${target} PRIVATE -Wl,--as-needed)
    set_property(GLOBAL APPEND PROPERTY PLINTH_PRODUCTS ${target})
  endif()
endfunction()

# One GoogleTest binary per area. Extra arguments after LIBS are linked,
# after LABELS become CTest labels (unit is always added).
function(plinth_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} plinth_gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(_labels unit ${T_LABELS})
  list(REMOVE_DUPLICATES _labels)
  # Discovery at test time, so cross builds never run target code while building.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    TEST_LIST ${name}_TESTS PROPERTIES TIMEOUT ${T_TIMEOUT})
  # PROPERTIES flattens a list value, so the labels are set after discovery.
  set(_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${_script}
    "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${_labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_script})
endfunction()

# Fails when a product needs libstdc++ at run time.
function(plinth_add_dependency_check)
  get_property(_products GLOBAL PROPERTY PLINTH_PRODUCTS)
  # What an install needs and nothing else: no tests, no beds, no kernels.
  if(_products)
    add_custom_target(products DEPENDS ${_products})
  endif()
  if(NOT _products OR PLINTH_SANITIZE OR PLINTH_FUZZ)
    return()
  endif()
  set(_files)
  foreach(t ${_products})
    list(APPEND _files $<TARGET_FILE:${t}>)
  endforeach()
  add_test(NAME products_need_no_libstdcxx
    COMMAND ${CMAKE_SOURCE_DIR}/testing/check-no-libstdcxx ${CMAKE_READELF} ${_files})
  set_tests_properties(products_need_no_libstdcxx PROPERTIES LABELS unit)
endfunction()

include(GoogleTest)
