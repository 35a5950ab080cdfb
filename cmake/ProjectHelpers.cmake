# Helpers shared by every deliverable.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

set(PROJECT_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)

# Warnings as errors, on our own targets only.
function(project_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Test programs compile without optimisation: they are most of the build's compile time, and what
# they drive (the libraries, daemons and stand-ins) keeps the build's own optimisation.
set(PROJECT_TEST_COMPILE_OPTIONS -O0)
if(SANITIZE)
  # Without optimisation: every access the source makes is checked (none is folded away), and
  # the build takes a third less time than at -O1, which decides CI time on a small machine. The
  # price is speed at run time: the tests wait on sockets and timers far more than they compute,
  # and the fuzz stage runs fewer inputs in its time.
  add_compile_options(-O0)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  # Built with clang, the sanitizer build also links every fuzz target as a libFuzzer binary in
  # fuzz-bin/, from the same coverage-instrumented objects, so no separate fuzz build is needed.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set(SANITIZE_FUZZ ON)
    add_compile_options(-fsanitize=fuzzer-no-link)
    # Test programs need no coverage counters: only the code the fuzz targets reach does.
    list(APPEND PROJECT_TEST_COMPILE_OPTIONS -fno-sanitize=fuzzer-no-link)
  endif()
endif()
if(TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(FUZZ)
  # Everything the fuzz targets link is built with coverage; only the targets get libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# The project's libraries are static, except in the sanitizer build: there each test program
# linked statically held all it links at -O0 with checks and coverage (about 190 MB a program, a
# 22 GB tree that filled small CI disks); linked as shared libraries, each library is on disk once.
# A library that a shared one links must be shared too (project_check_library_kinds() says which).
option(PROJECT_SHARED_LIBS "Build the project's libraries as shared libraries" ${SANITIZE})
if(PROJECT_SHARED_LIBS)
  set(PROJECT_LIB_KIND SHARED)
else()
  set(PROJECT_LIB_KIND STATIC)
endif()

# A static library or GoogleTest inside a shared library would be there and in each program that
# links both: two copies of its globals, which sanitizers report and registries see twice.
function(project_check_library_kinds)
  if(NOT PROJECT_SHARED_LIBS)
    return()
  endif()
  set(dirs ${CMAKE_SOURCE_DIR})
  set(shared)
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "SHARED_LIBRARY")
        list(APPEND shared ${t})
      endif()
    endforeach()
  endwhile()
  set(bad)
  foreach(t IN LISTS shared)
    get_target_property(libs ${t} LINK_LIBRARIES)
    foreach(l IN LISTS libs)
      if(l MATCHES "^GTest::")
        list(APPEND bad "${t} links ${l}")
      elseif(TARGET ${l})
        get_target_property(imported ${l} IMPORTED)
        get_target_property(type ${l} TYPE)
        if(NOT imported AND type STREQUAL "STATIC_LIBRARY")
          list(APPEND bad "${t} links the static ${l}")
        endif()
      endif()
    endforeach()
  endforeach()
  if(bad)
    list(JOIN bad "\n  " text)
    message(FATAL_ERROR "shared libraries that link static ones:\n  ${text}")
  endif()
endfunction()

# Library target with our warnings. Usage: project_library(name SOURCES ...)
# Kept thin: targets are ordinary add_library() targets otherwise.
function(project_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;INCLUDES" ${ARGN})
  add_library(${name} ${PROJECT_LIB_KIND} ${A_SOURCES})
  project_warnings(${name})
  target_include_directories(${name} PUBLIC ${A_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
endfunction()

find_package(GTest QUIET)

# add_gtest_entries(program out SOURCES ...): each GoogleTest test that the sources declare a
# CTest entry of its own, `program/Suite.Test`, running `program --gtest_filter=Suite.Test`; the
# entries' names in `out`, for their properties. The tests are read from the sources when CMake
# configures (an edit of a source configures again); `program/others` runs whatever that reading
# did not name (a test declared over two lines, say), so that none is left out. The reading also
# names tests that do not exist (from a comment, `#if 0`, a macro's definition, a parameterised
# test instantiated without a prefix): such an entry runs no test, and fails for it rather than
# showing a test passed. `others` may run none.
function(add_gtest_entries program out)
  cmake_parse_arguments(A "" "" "SOURCES" ${ARGN})
  include(GoogleTest)
  gtest_add_tests(TARGET ${program} SOURCES ${A_SOURCES} TEST_PREFIX "${program}/"
                  TEST_LIST tests)
  if(tests)
    set_tests_properties(${tests} PROPERTIES FAIL_REGULAR_EXPRESSION
                                             "\\[==========\\] Running 0 tests? from")
  endif()
  string(LENGTH "${program}/" skip)
  set(named)
  foreach(t ${tests})
    string(SUBSTRING "${t}" ${skip} -1 filter)
    list(APPEND named "${filter}")
  endforeach()
  list(JOIN named ":" named)
  add_test(NAME ${program}/others COMMAND ${program} "--gtest_filter=-${named}")
  list(APPEND tests ${program}/others)
  set(${out} ${tests} PARENT_SCOPE)
endfunction()

# add_unit_test(name SOURCES ... LIBS ... [LABEL unit|integration|system|gui] [TSAN] [EACH_TEST]
#               [TIMEOUT s])
# A GoogleTest skip shows as skipped in CTest. Tests with the TSAN flag also run in the
# ThreadSanitizer build (label tsan). With EACH_TEST, each GoogleTest test of the sources is a
# CTest entry of its own (add_gtest_entries) and TIMEOUT is the limit of one test: a program of
# many slow tests (namespaces, daemons) under one limit would have it measure the machine.
function(add_unit_test name)
  cmake_parse_arguments(A "TSAN;NO_GTEST_MAIN;EACH_TEST" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(FUZZ)
    return()
  endif()
  if(TSAN AND NOT A_TSAN)
    return()
  endif()
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # The sanitizer build runs only the unit and integration tests: the others are left out of `all`.
  set(only_on_request)
  if(SANITIZE AND NOT A_LABEL MATCHES "^(unit|integration)$")
    set(only_on_request EXCLUDE_FROM_ALL)
  endif()
  add_executable(${name} ${only_on_request} ${A_SOURCES})
  project_warnings(${name})
  target_compile_options(${name} PRIVATE ${PROJECT_TEST_COMPILE_OPTIONS})
  if(A_NO_GTEST_MAIN)
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock
                                          Threads::Threads)
  endif()
  set_property(TARGET ${name} PROPERTY PROJECT_TEST_PROGRAM ON)
  if(A_EACH_TEST)
    add_gtest_entries(${name} tests SOURCES ${A_SOURCES})
  else()
    add_test(NAME ${name} COMMAND ${name})
    set(tests ${name})
  endif()
  set(labels ${A_LABEL})
  if(TSAN)
    list(APPEND labels tsan)
  endif()
  set_tests_properties(${tests} PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT}
                                           SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  if(A_ENV)
    set_tests_properties(${tests} PROPERTIES ENVIRONMENT "${A_ENV}")
  endif()
endfunction()

# add_fuzz_target(name SOURCES ... LIBS ...)
# The source defines LLVMFuzzerTestOneInput. Built with clang's libFuzzer (the FUZZ build, and the
# sanitizer build's fuzz-bin/), the target is a libFuzzer binary, and in the sanitizer build its
# unit test runs that same binary once over its corpus fuzz/corpus/<name>/ (-runs=0), so each
# target is compiled and linked once. Elsewhere it is linked with the replay driver, which runs the
# corpus the same way.
function(add_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(TSAN)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  project_warnings(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set(corpus ${PROJECT_FUZZ_DIR}/corpus/${name})
  if(FUZZ OR SANITIZE_FUZZ)
    if(FUZZ)
      target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    endif()
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # One folder for every fuzz binary, so the test script finds them all.
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-bin)
    set_property(GLOBAL APPEND PROPERTY PROJECT_FUZZ_TARGETS ${name})
    if(FUZZ)
      return()
    endif()
    # libFuzzer refuses a corpus folder that does not exist; without one it runs the empty input.
    set(args -runs=0)
    if(IS_DIRECTORY ${corpus})
      list(APPEND args ${corpus})
    endif()
    add_test(NAME ${name} COMMAND ${name} ${args})
  else()
    if(NOT TARGET fuzz_replay_main)
      add_library(fuzz_replay_main STATIC ${PROJECT_FUZZ_DIR}/replay_main.cpp)
      project_warnings(fuzz_replay_main)
    endif()
    target_link_libraries(${name} PRIVATE fuzz_replay_main)
    # Only the corpus runs here, no fuzzing: a test program like any other.
    target_compile_options(${name} PRIVATE ${PROJECT_TEST_COMPILE_OPTIONS})
    set_property(TARGET ${name} PROPERTY PROJECT_TEST_PROGRAM ON)
    add_test(NAME ${name} COMMAND ${name} ${corpus})
  endif()
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300)
endfunction()

find_package(benchmark QUIET)

# add_benchmark(name SOURCES ... LIBS ...): built with the default build, never run by the tests.
function(add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(FUZZ OR TSAN OR SANITIZE)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  project_warnings(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# add_gui_test(name SOURCES ... LIBS ... [XVFB] [LABELS ...] [ENV ...] [TIMEOUT s])
# A Qt Widgets test (label gui plus LABELS). It runs on the offscreen platform, or with XVFB under
# its own X server (web views, screenshots). Each test gets private XDG folders and a file
# keychain, so it never reads or writes the user's settings. LIBS must bring a main that creates
# the QApplication (gelmora_gui_test_main does, and installs the Qt main queue).
function(add_gui_test name)
  cmake_parse_arguments(A "XVFB" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(FUZZ OR TSAN)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  # Only unit and integration tests run in the sanitizer build, so it leaves these out of `all`.
  set(only_on_request)
  if(SANITIZE)
    set(only_on_request EXCLUDE_FROM_ALL)
  endif()
  add_executable(${name} ${only_on_request} ${A_SOURCES})
  project_warnings(${name})
  target_compile_options(${name} PRIVATE ${PROJECT_TEST_COMPILE_OPTIONS})
  set_target_properties(${name} PROPERTIES AUTOMOC ON PROJECT_TEST_PROGRAM ON)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock Threads::Threads)

  set(home ${CMAKE_CURRENT_BINARY_DIR}/gui-${name})
  # The runtime folder must be private to the user, or Qt refuses it.
  file(MAKE_DIRECTORY ${home}/config ${home}/data ${home}/cache ${home}/runtime ${home}/keychain)
  file(CHMOD ${home}/runtime ${home}/keychain DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE
       OWNER_EXECUTE)
  set(env
      QT_SCALE_FACTOR=1
      QTWEBENGINE_DISABLE_SANDBOX=1
      QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu
      XDG_CONFIG_HOME=${home}/config
      XDG_DATA_HOME=${home}/data
      XDG_CACHE_HOME=${home}/cache
      XDG_RUNTIME_DIR=${home}/runtime
      GELMORA_KEYCHAIN_DIR=${home}/keychain
      GELMORA_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots
      ${A_ENV})
  # Each test gets a session bus of its own that ends with it; without one, the D-Bus library
  # would start a bus through the X display that outlives the test.
  find_program(DBUS_RUN_SESSION dbus-run-session REQUIRED)
  if(A_XVFB)
    find_program(XVFB_RUN xvfb-run REQUIRED)
    add_test(NAME ${name} COMMAND ${XVFB_RUN} -a -s "-screen 0 1280x1024x24" ${DBUS_RUN_SESSION} --
                                  $<TARGET_FILE:${name}>)
    list(APPEND env QT_QPA_PLATFORM=xcb)
  else()
    add_test(NAME ${name} COMMAND ${DBUS_RUN_SESSION} -- $<TARGET_FILE:${name}>)
    list(APPEND env QT_QPA_PLATFORM=offscreen)
  endif()
  set(labels gui ${A_LABELS})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT}
                                          SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
                                          ENVIRONMENT "${env}")
endfunction()

# --- precompiled headers shared by a folder's test programs -----------------------------------
# Most of a test file's compile time is parsing the headers every test of its folder includes
# (GoogleTest, Qt, the generated service models) and instantiating their templates. With clang,
# project_test_pch() compiles those headers once per folder and configuration, and every test
# program the folder declared with add_unit_test() or add_gui_test() reuses them (about three
# fifths less time per file). Two precompiled headers: one for the test programs without Qt and
# one for those with it, since Qt needs position-independent code (-fPIC) where the others build
# position-independent executables, and clang refuses a header compiled with the other.
# -DTEST_PCH=OFF builds without them, e.g. to check that each test file includes what it uses.
option(TEST_PCH "Test programs share precompiled headers (clang)" ON)

# _project_links(target regex out): whether target links a target whose name matches regex,
# directly or through its libraries (an imported target need not be visible here).
function(_project_links target regex out)
  set(todo ${target})
  set(seen)
  set(found OFF)
  while(todo)
    list(POP_FRONT todo t)
    if(t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(t MATCHES "${regex}")
      set(found ON)
      break()
    endif()
    if(NOT TARGET ${t})
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    set(props INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND props LINK_LIBRARIES)
    endif()
    foreach(prop IN LISTS props)
      get_target_property(libs ${t} ${prop})
      if(libs)
        foreach(lib IN LISTS libs)
          # $<LINK_ONLY:x> and similar wrappers around a target name
          string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" lib "${lib}")
          list(APPEND todo ${lib})
        endforeach()
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# _project_links_qt(target out): whether target links Qt, directly or through its libraries.
function(_project_links_qt target out)
  _project_links(${target} "^Qt6::" found)
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Headers every test folder's precompiled header holds besides its own.
set(PROJECT_TEST_PCH_HEADERS <gtest/gtest.h> <nlohmann/json.hpp> <filesystem> <fstream> <functional>
    <map> <string> <thread> <vector>)

# project_test_pch(prefix HEADERS ... LIBS ... [QT_HEADERS ... QT_LIBS ...])
# Call at the end of a folder's CMakeLists.txt, after its tests and fuzz targets (those built as
# test programs; the sanitizer build compiles fuzz targets with other flags). Test programs
# without Qt use PROJECT_TEST_PCH_HEADERS and HEADERS, compiled against LIBS by the target
# <prefix>_test_pch; those with Qt add QT_HEADERS and QT_LIBS, in <prefix>_qt_test_pch, and
# compile on their own when QT_HEADERS is empty. LIBS must bring the JSON library.
function(project_test_pch prefix)
  cmake_parse_arguments(A "" "" "HEADERS;LIBS;QT_HEADERS;QT_LIBS" ${ARGN})
  if(NOT TEST_PCH OR FUZZ OR TSAN OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(is_test ${t} PROJECT_TEST_PROGRAM)
    if(NOT is_test)
      continue()
    endif()
    _project_links_qt(${t} qt)
    if(qt AND NOT A_QT_HEADERS)
      continue()
    endif()
    if(qt)
      set(holder ${prefix}_qt_test_pch)
      set(headers ${PROJECT_TEST_PCH_HEADERS} ${A_HEADERS} ${A_QT_HEADERS})
      set(libs ${A_LIBS} ${A_QT_LIBS})
    else()
      set(holder ${prefix}_test_pch)
      set(headers ${PROJECT_TEST_PCH_HEADERS} ${A_HEADERS})
      set(libs ${A_LIBS})
    endif()
    if(NOT TARGET ${holder})
      # A program that is never run: it exists to compile the headers with exactly the flags of
      # the test programs (the same options and, through the same libraries, the same defines).
      add_executable(${holder} EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/test_pch_main.cpp)
      project_warnings(${holder})
      target_compile_options(${holder} PRIVATE ${PROJECT_TEST_COMPILE_OPTIONS})
      target_link_libraries(${holder} PRIVATE ${libs} GTest::gtest GTest::gmock Threads::Threads)
      target_precompile_headers(${holder} PRIVATE ${headers})
    endif()
    target_precompile_headers(${t} REUSE_FROM ${holder})
  endforeach()
endfunction()

# _project_targets(dir out): the targets of dir and of every folder below it.
function(_project_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _project_targets(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# project_shared_test_pch(): called once, after every folder. A test program whose folder has
# no precompiled header of its own (a folder of one or two tests, a system suite) reuses one:
# the application's (gelmora_test_pch) when it links the application's core, else
# project_test_pch, which holds PROJECT_TEST_PCH_HEADERS alone. Clang accepts a precompiled
# header compiled with other include folders, and a program's defines of its own as long as none
# differs from one the header was compiled with; what must match (optimisation, sanitizers,
# position-independent code) is the same for every test program without Qt. Qt test programs keep
# their folder's: QtTest defines the folder as a macro.
function(project_shared_test_pch)
  if(NOT TEST_PCH OR FUZZ OR TSAN OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  _project_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t IN LISTS targets)
    get_target_property(is_test ${t} PROJECT_TEST_PROGRAM)
    get_target_property(reuse ${t} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(own ${t} PRECOMPILE_HEADERS)
    if(NOT is_test OR reuse OR own)
      continue()
    endif()
    _project_links_qt(${t} qt)
    if(qt)
      continue()
    endif()
    _project_links(${t} "^gelmora_core$" app)
    if(app AND TARGET gelmora_test_pch)
      target_precompile_headers(${t} REUSE_FROM gelmora_test_pch)
    else()
      if(NOT TARGET project_test_pch)
        find_package(nlohmann_json REQUIRED)
        add_executable(project_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/test_pch_main.cpp)
        project_warnings(project_test_pch)
        target_compile_options(project_test_pch PRIVATE ${PROJECT_TEST_COMPILE_OPTIONS})
        target_link_libraries(project_test_pch PRIVATE nlohmann_json::nlohmann_json GTest::gtest
                                                       GTest::gmock Threads::Threads)
        target_precompile_headers(project_test_pch PRIVATE ${PROJECT_TEST_PCH_HEADERS})
      endif()
      target_precompile_headers(${t} REUSE_FROM project_test_pch)
    endif()
  endforeach()
endfunction()
