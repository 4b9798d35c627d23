# Shared helpers for the project's CMake files.

set(VELMOR_WITH_ENV ${PROJECT_SOURCE_DIR}/scripts/with-env)

# velmor_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [NEEDS x11 pulse netns] [TIMEOUT <s>])
#
# Builds a GoogleTest executable and registers its cases with CTest. NEEDS lists the
# services that scripts/with-env starts around each case: a private Xvfb (DISPLAY),
# a private PulseAudio daemon with the null sink "vsink" (PULSE_SERVER), and/or a
# private network namespace with loopback up and a broadcast route over lo.
# Every case also gets private HOME, XDG_* folders.
function(velmor_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;NEEDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(emulator ${VELMOR_WITH_ENV})
  foreach(need IN LISTS ARG_NEEDS)
    list(APPEND emulator --${need})
  endforeach()
  list(APPEND emulator --)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_NEEDS}")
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
