# The project's target helpers. Every library, test and benchmark goes through
# them, so the build's speed-ups (precompiled headers, unity builds) and its
# checks reach a new module without it asking.

option(QM_PCH "Precompiled headers for the heavy library headers" ON)
option(QM_UNITY "Unity builds: each target's sources compiled in a few batches" ON)
set(QM_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch (0: one batch per target)")
# Test code is mostly assertion macros: optimising it costs compile time and
# buys little (scripts/test passes -O0 here, the libraries stay at -O1).
set(QM_TEST_CXX_FLAGS "" CACHE STRING "Extra compile flags for test sources (after the build type's)")

set(QM_CMAKE_DIR ${CMAKE_CURRENT_LIST_DIR})

# Source files compiled on their own, outside their target's unity batches,
# because a name in their anonymous namespace clashes with one in a sibling
# file. Renaming the clashing helper is the better fix; then drop the entry.
set(QM_UNITY_SKIP
)

# Precompiled headers are built once per kind (library, test) by an anchor
# target and reused by every target of that kind: a header compiled per target
# would cost more than it saves. Reuse is sound because every target compiles
# with the same flags; -Winvalid-pch reports a target where that stops holding.
function(qm_pch_anchor kind)
  set(anchor qm_pch_${kind})
  if(NOT QM_PCH OR TARGET ${anchor})
    return()
  endif()
  add_library(${anchor} OBJECT ${QM_CMAKE_DIR}/pch_anchor.cpp)
  target_precompile_headers(${anchor} PRIVATE ${QM_CMAKE_DIR}/pch_${kind}.h)
  target_compile_options(${anchor} PRIVATE -Winvalid-pch)
  if(kind STREQUAL "test")
    target_link_libraries(${anchor} PRIVATE GTest::gtest GTest::gmock)
    qm_test_flags(${anchor})
  endif()
  target_link_libraries(${anchor} PRIVATE nlohmann_json::nlohmann_json)
endfunction()

function(qm_test_flags target)
  separate_arguments(flags UNIX_COMMAND "${QM_TEST_CXX_FLAGS}")
  target_compile_options(${target} PRIVATE ${flags})
endfunction()

function(qm_speed_up target kind)
  if(QM_PCH)
    qm_pch_anchor(${kind})
    target_precompile_headers(${target} REUSE_FROM qm_pch_${kind})
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
  if(QM_UNITY)
    set_target_properties(${target} PROPERTIES
      UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QM_UNITY_BATCH_SIZE})
    # In a unity file every source is an included one, so g++ takes each
    # anonymous-namespace type used by a test or class as one in a header.
    # A build with QM_UNITY=OFF still reports the real cases.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      get_filename_component(path ${source} ABSOLUTE)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${path})
      if(rel IN_LIST QM_UNITY_SKIP)
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()

# qm_library(<name> SOURCES ... DEPS ...): the library target qm_<name> of one
# folder under src/. What it may use is stated by its DEPS, so the layering is
# enforced by the build.
function(qm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qm_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(qm_${name} PUBLIC ${ARG_DEPS})
  qm_speed_up(qm_${name} lib)
endfunction()

# qm_test(<name> SOURCES ... DEPS ... [LABELS unit|integration|e2e]): one
# GoogleTest executable per module, registered with CTest under its labels.
function(qm_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;LAUNCHER" ${ARGN})
  # Every program keeps one test's main-thread mark from reaching the next.
  add_executable(test_${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/per_test_main_thread.cpp)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} qm_util GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(test_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  qm_test_flags(test_${name})
  qm_speed_up(test_${name} test)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  # LAUNCHER: a command the program runs under (a screen of its own).
  add_test(NAME ${name} COMMAND ${ARG_LAUNCHER} $<TARGET_FILE:test_${name}>)
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600)
endfunction()

# qm_loopback_port(<out> <seed>): a port for a suite's service stand-in, from
# the seed and the build folder's path (builds side by side do not meet), in
# 10000-32767: below the kernel's ephemeral range (32768-60999), whose ports
# outgoing connections take at any moment.
function(qm_loopback_port out seed)
  string(MD5 hash "${seed}:${CMAKE_BINARY_DIR}")
  string(SUBSTRING "${hash}" 0 4 hash)
  math(EXPR port "10000 + (0x${hash} % 22768)")
  set(${out} ${port} PARENT_SCOPE)
endfunction()

# qm_bench(<name> SOURCES ... DEPS ...): a Google Benchmark program; built by
# CI, not run as a test.
function(qm_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  qm_speed_up(bench_${name} lib)
  add_dependencies(qm_benchmarks bench_${name})
endfunction()

# qm_add_folders(<folder>...): adds the given subfolders of the current source
# folder in the given order (lower layers first). A folder holding sources
# that is not in the list, or a listed folder without a CMakeLists.txt, stops
# the configuration: a new module cannot silently stay out of the build.
# qm_add_folders(ALL): every subfolder holding sources, in name order; one
# without a CMakeLists.txt stops the configuration.
function(qm_add_folders)
  set(listed ${ARGN})
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT entries)
  set(with_sources "")
  foreach(entry ${entries})
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${entry})
    if(IS_DIRECTORY ${dir})
      file(GLOB_RECURSE code ${dir}/*.cpp ${dir}/*.h ${dir}/*.c ${dir}/CMakeLists.txt)
      if(code)
        list(APPEND with_sources ${entry})
      endif()
    endif()
  endforeach()
  if(listed STREQUAL "ALL")
    set(listed ${with_sources})
  endif()
  set(unlisted ${with_sources})
  list(REMOVE_ITEM unlisted ${listed})
  if(unlisted)
    message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: folder(s) with sources not in the list of "
                        "folders to build: ${unlisted}. Add each in its layer's place.")
  endif()
  foreach(folder ${listed})
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}/${folder} has no CMakeLists.txt: "
                          "its sources would not be built.")
    endif()
    add_subdirectory(${folder})
  endforeach()
endfunction()

function(qm_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    qm_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# qm_check_sources(<folder>... EXCEPT <folder>...): every .cpp/.c file under
# the folders belongs to a target; a file left out of its folder's list (a
# test that would never run) stops the configuration. Folders named after
# EXCEPT hold sources built elsewhere only.
function(qm_check_sources)
  cmake_parse_arguments(ARG "" "" "EXCEPT" ${ARGN})
  qm_collect_targets(${PROJECT_SOURCE_DIR} targets)
  set(built "")
  foreach(target ${targets})
    get_target_property(sources ${target} SOURCES)
    get_target_property(interface_sources ${target} INTERFACE_SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(source ${sources} ${interface_sources})
      if(source MATCHES "-NOTFOUND$")
        continue()
      endif()
      if(NOT source MATCHES "^\\$<")
        get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
        list(APPEND built ${path})
      endif()
    endforeach()
  endforeach()
  set(missing "")
  foreach(folder ${ARG_UNPARSED_ARGUMENTS})
    file(GLOB_RECURSE files ${PROJECT_SOURCE_DIR}/${folder}/*.cpp ${PROJECT_SOURCE_DIR}/${folder}/*.c)
    foreach(file ${files})
      set(skip OFF)
      foreach(except ${ARG_EXCEPT})
        if(file MATCHES "^${PROJECT_SOURCE_DIR}/${except}/")
          set(skip ON)
        endif()
      endforeach()
      if(NOT skip AND NOT file IN_LIST built)
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${file})
        list(APPEND missing ${rel})
      endif()
    endforeach()
  endforeach()
  if(missing)
    list(JOIN missing "\n  " text)
    message(FATAL_ERROR "Source files that no target builds (add them to their folder's "
                        "CMakeLists.txt, or remove them):\n  ${text}")
  endif()
endfunction()
