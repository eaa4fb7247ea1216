# Per-target compile settings, tests with labels, benchmarks and fuzz targets.

if(SV_SANITIZE)
  add_compile_options(-fsanitize=${SV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${SV_SANITIZE})
endif()

# lld links the large test executables several times faster than the BFD linker.
find_program(SV_LLD ld.lld)
if(SV_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Warnings for our own code; third-party sources are compiled without them.
function(sv_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers)
  # A unity build includes each source into its batch's file, so GCC takes a class of one source
  # whose member or base has a type of that source's unnamed namespace for a class of a header
  # that every including file would see differently. Here it is one file's class, as it reads.
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# sv_add_test(name SOURCES ... [LIBS ...] [LABELS unit|integration|concurrency|ui|slow ...]
#             [ENVIRONMENT NAME=VALUE ...] [TIMEOUT seconds])
# One GoogleTest executable; each test case becomes a ctest entry with the labels. Every test
# gets SV_TEST_DATA_DIR and SONARVELLE_SDK_ROOT, plus the ENVIRONMENT entries (for example
# QT_QPA_PLATFORM=offscreen for a test that builds a QGuiApplication). A value may not contain
# a semicolon: ctest's list would split it.
# With SV_ONLY_LABEL set, tests without that label are not even built; with SV_SKIP_LABEL set,
# tests with that label are not built (the asan build never runs the slow ones).
function(sv_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(SV_ONLY_LABEL AND NOT SV_ONLY_LABEL IN_LIST T_LABELS)
    return()
  endif()
  if(SV_SKIP_LABEL AND SV_SKIP_LABEL IN_LIST T_LABELS)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  sv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET sv_test_pch)
    target_precompile_headers(${name} REUSE_FROM sv_test_pch)
    target_compile_options(${name} PRIVATE -fPIC)
  endif()
  set_property(GLOBAL APPEND PROPERTY SV_TEST_TARGETS ${name})
  set_property(TARGET ${name} PROPERTY SV_TEST_LABELS "${T_LABELS}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # Listing the cases runs the binary; on a loaded machine (sanitizer builds, parallel ctest)
    # the default 5 s turns a whole suite into one failing _NOT_BUILT entry.
    DISCOVERY_TIMEOUT 120
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT})
  # gtest_discover_tests flattens list-valued properties (several labels, several environment
  # entries), so those are set by a second include file that ctest reads after the discovery.
  set(environment "SV_TEST_DATA_DIR=${PROJECT_SOURCE_DIR}/tests/data" "SONARVELLE_SDK_ROOT=${SV_DEV_SDK_ROOT}")
  foreach(entry IN LISTS T_ENVIRONMENT)
    if(NOT entry MATCHES "^[A-Za-z_][A-Za-z0-9_]*=")
      message(FATAL_ERROR "sv_add_test(${name}): ENVIRONMENT entry '${entry}' is not NAME=VALUE")
    endif()
    # The entry lands inside a quoted string of the generated file.
    string(REPLACE "\\" "\\\\" entry "${entry}")
    string(REPLACE "\"" "\\\"" entry "${entry}")
    string(REPLACE "$" "\\$" entry "${entry}")
    list(APPEND environment "${entry}")
  endforeach()
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${properties_file}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${T_LABELS}\"\n"
    "    ENVIRONMENT \"${environment}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()

# sv_label_tests(name LABELS ... TESTS ...): more labels for some of the cases that
# sv_add_test(name ...) discovered (its LABELS go to every case of the executable). Cases the
# build does not have (a skipped label) are passed over.
function(sv_label_tests name)
  cmake_parse_arguments(L "" "" "LABELS;TESTS" ${ARGN})
  if(NOT TARGET ${name})
    return()
  endif()
  # Several calls for one executable add up: each call's matches are kept on the target, and the
  # one file gives every case its executable's labels plus those of every call that names it.
  get_target_property(labels ${name} SV_TEST_LABELS)
  get_target_property(matches ${name} SV_MORE_LABEL_MATCHES)
  if(NOT matches)
    set(matches "")
  endif()
  # A value-parameterised case is listed with its value after the name ("Name  # GetParam() = ...").
  foreach(test IN LISTS L_TESTS)
    string(APPEND matches
      "  string(FIND \"\${listed}\" \"${test}  # \" at)\n"
      "  if(listed STREQUAL \"${test}\" OR at EQUAL 0)\n"
      "    list(APPEND more ${L_LABELS})\n"
      "  endif()\n")
  endforeach()
  set_property(TARGET ${name} PROPERTY SV_MORE_LABEL_MATCHES "${matches}")
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_more_labels.cmake)
  file(WRITE ${labels_file}
    "foreach(listed IN LISTS ${name}_TESTS)\n"
    "  set(more \"\")\n"
    "${matches}"
    "  if(more)\n"
    "    list(REMOVE_DUPLICATES more)\n"
    "    set_tests_properties(\"\${listed}\" PROPERTIES LABELS \"${labels};\${more}\")\n"
    "  endif()\n"
    "endforeach()\n")
  get_property(included DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  if(NOT labels_file IN_LIST included)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
endfunction()

# sv_add_bench(name SOURCES ... [LIBS ...]): a Google Benchmark executable under bench/.
function(sv_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  sv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()

# sv_add_fuzzer(name SOURCES ... [LIBS ...]): a libFuzzer target, built only with SV_BUILD_FUZZ.
function(sv_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT SV_BUILD_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  sv_target_defaults(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY SV_FUZZERS ${name})
endfunction()

# sv_test_needs(target ...): a test added with plain add_test runs these targets, so `sv_tests`
# builds them too.
function(sv_test_needs)
  set_property(GLOBAL APPEND PROPERTY SV_TEST_TARGETS ${ARGN})
endfunction()

# sv_add_test_aggregates(): the targets `sv_tests` (every test executable of this build, with what
# each declares it needs) and `sv_fuzzers` (every fuzz target), so a sanitizer build can compile
# just what it runs. Called once, after every folder has been added.
function(sv_add_test_aggregates)
  get_property(needed GLOBAL PROPERTY SV_TEST_TARGETS)
  set(tests "")
  foreach(target IN LISTS needed)
    if(TARGET ${target})
      list(APPEND tests ${target})
    endif()
  endforeach()
  add_custom_target(sv_tests)
  if(tests)
    add_dependencies(sv_tests ${tests})
  endif()
  get_property(fuzzers GLOBAL PROPERTY SV_FUZZERS)
  add_custom_target(sv_fuzzers)
  if(fuzzers)
    add_dependencies(sv_fuzzers ${fuzzers})
  endif()
  # Every library a fuzz target reaches gets libFuzzer's coverage instrumentation, so the target
  # steers by the edges of the parser it links and not only by those of its own harness file.
  # Only those: the instrumentation doubles the run time of what the tests do with the others.
  # A test that links an instrumented library calls the sanitizer runtime's empty coverage hooks.
  set(pending ${fuzzers})
  set(seen "")
  while(pending)
    list(POP_FRONT pending target)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    foreach(item IN LISTS links interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
      if(NOT TARGET "${item}")
        continue()
      endif()
      get_target_property(aliased ${item} ALIASED_TARGET)
      if(aliased)
        set(item ${aliased})
      endif()
      get_target_property(imported ${item} IMPORTED)
      get_target_property(type ${item} TYPE)
      if(imported OR item IN_LIST seen OR NOT type MATCHES "^(STATIC|OBJECT|SHARED|INTERFACE)_LIBRARY$")
        continue()
      endif()
      list(APPEND seen ${item})
      list(APPEND pending ${item})
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        target_compile_options(${item} PRIVATE -fsanitize=fuzzer-no-link)
      endif()
    endforeach()
  endwhile()
endfunction()

# Where the build generates the development model files.
set(SV_DEV_SDK_ROOT ${CMAKE_BINARY_DIR}/dev-sdk/SonarvelleSDK_Apple)
