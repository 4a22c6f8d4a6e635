# kestovane_lc3_codec: the LC3 codec the client's own code encodes and decodes with.
#
# By default Debian's liblc3 (pkg-config lc3), linked as a shared library. With
# KESTOVANE_LC3_SOURCE set to an unpacked liblc3 source tree (scripts/package takes Debian's
# source package), the codec is compiled from it into the client instead: liblc3's soname, and
# so its package name, changes between Debian releases, and one package is to install on all
# of them.
set(KESTOVANE_LC3_SOURCE "" CACHE PATH "liblc3 source tree to compile the codec from (empty: the system's liblc3)")
add_library(kestovane_lc3_codec INTERFACE)
if(KESTOVANE_LC3_SOURCE)
  set(lc3_files attdet bits bwdet energy lc3 ltpf mdct plc sns spec tables tns)
  list(TRANSFORM lc3_files PREPEND ${KESTOVANE_LC3_SOURCE}/src/)
  list(TRANSFORM lc3_files APPEND .c)
  foreach(file IN LISTS lc3_files ITEMS ${KESTOVANE_LC3_SOURCE}/include/lc3.h)
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "KESTOVANE_LC3_SOURCE: ${file} is missing")
    endif()
  endforeach()
  add_library(kestovane_lc3_static STATIC ${lc3_files})
  # As liblc3's own build compiles it: fast floating point, its symbols not exported.
  target_compile_options(kestovane_lc3_static PRIVATE -ffast-math -fvisibility=hidden -w)
  set_target_properties(kestovane_lc3_static PROPERTIES UNITY_BUILD OFF
    POSITION_INDEPENDENT_CODE ON)
  target_include_directories(kestovane_lc3_static SYSTEM BEFORE PUBLIC
    ${KESTOVANE_LC3_SOURCE}/include)
  target_link_libraries(kestovane_lc3_static PUBLIC m)
  target_link_libraries(kestovane_lc3_codec INTERFACE kestovane_lc3_static)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LC3_CODEC REQUIRED IMPORTED_TARGET lc3)
  target_link_libraries(kestovane_lc3_codec INTERFACE PkgConfig::LC3_CODEC)
endif()
