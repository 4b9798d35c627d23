# Shared helpers for the project's CMake files.

set(VELMOR_WITH_ENV ${PROJECT_SOURCE_DIR}/scripts/with-env)

# The three programs sit side by side in one folder, in the build tree as where they are
# installed: the launcher starts velmor-link from its own folder, and velmor-link finds
# screen-host beside itself. A test or benchmark that must find screen-host the way
# velmor-link does is built into VELMOR_PROGRAM_DIR too (it is not installed).
set(VELMOR_PROGRAM_DIR ${CMAKE_BINARY_DIR}/bin)
set(VELMOR_INSTALL_PROGRAM_DIR ${CMAKE_INSTALL_BINDIR} CACHE STRING
  "Folder below the install prefix that receives velmor-link, screen-host and velmor-link-st")

# velmor_place_programs(<targets...>)
# Builds the given programs into VELMOR_PROGRAM_DIR and installs them into
# VELMOR_INSTALL_PROGRAM_DIR. Called once at the end of the top-level CMakeLists.txt, after
# every folder has made its targets; a program whose target does not exist is skipped.
function(velmor_place_programs)
  foreach(program IN LISTS ARGN)
    if(TARGET ${program})
      set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELMOR_PROGRAM_DIR})
      install(TARGETS ${program} RUNTIME DESTINATION ${VELMOR_INSTALL_PROGRAM_DIR})
    endif()
  endforeach()
endfunction()

# velmor_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [NEEDS x11 pulse netns]
#                  [TIMEOUT <s>] [ALSO_ON_PIPEWIRE])
#
# Builds a GoogleTest executable and registers its cases with CTest. NEEDS lists the
# services that scripts/with-env starts around each case: a private Xvfb (DISPLAY),
# a private PulseAudio daemon with the null sink "vsink" (PULSE_SERVER), and/or a
# private network namespace with loopback up and a broadcast route over lo.
# Every case also gets private HOME, XDG_* folders.
# ALSO_ON_PIPEWIRE (with NEEDS pulse) builds the cases a second time as <name>-on-pipewire,
# run against PipeWire's pulse server instead, with the CTest names prefixed "pipewire.".
function(velmor_add_gtest name)
  cmake_parse_arguments(ARG "ALSO_ON_PIPEWIRE" "TIMEOUT" "SOURCES;LIBS;NEEDS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  _velmor_gtest_target(${name} "${ARG_NEEDS}" "")
  if(ARG_ALSO_ON_PIPEWIRE)
    list(TRANSFORM ARG_NEEDS REPLACE "^pulse$" "pipewire" OUTPUT_VARIABLE pipewire_needs)
    _velmor_gtest_target(${name}-on-pipewire "${pipewire_needs}" "pipewire.")
  endif()
endfunction()

# One executable of velmor_add_gtest's cases, run under scripts/with-env with `needs`.
function(_velmor_gtest_target target needs prefix)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(emulator ${VELMOR_WITH_ENV})
  foreach(need IN LISTS needs)
    list(APPEND emulator --${need})
  endforeach()
  list(APPEND emulator --)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  gtest_discover_tests(${target}
    TEST_PREFIX "${prefix}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${needs}")
endfunction()

# velmor_add_script_test(<name> COMMAND <cmd...> [NEEDS ...] [TIMEOUT <s>])
# A test that runs a command (a script, a Python client) under scripts/with-env.
function(velmor_add_script_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "COMMAND;NEEDS" ${ARGN})
  set(cmd ${VELMOR_WITH_ENV})
  foreach(need IN LISTS ARG_NEEDS)
    list(APPEND cmd --${need})
  endforeach()
  list(APPEND cmd -- ${ARG_COMMAND})
  add_test(NAME ${name} COMMAND ${cmd})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_NEEDS}")
endfunction()
