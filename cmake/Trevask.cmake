# Helpers that keep each folder's CMakeLists.txt to a few lines.
#
#   trevask_library(NAME common_core SRCS a.cpp b.cpp DEPS fmt::fmt)
#   trevask_test(NAME core_test SRCS error_test.cpp DEPS common_core LABELS unit)

# g++ 12 reports members left out of a designated initializer even when they have a default
# member initializer; our settings records rely on exactly that, so that one check is off.
set(TREVASK_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

function(trevask_apply_options target)
    target_compile_options(${target} PRIVATE ${TREVASK_WARNINGS})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

function(trevask_library)
    cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
    add_library(${ARG_NAME} STATIC ${ARG_SRCS})
    trevask_apply_options(${ARG_NAME})
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS})
    string(REPLACE "common_" "common::" alias ${ARG_NAME})
    if(NOT alias STREQUAL ARG_NAME)
        add_library(${alias} ALIAS ${ARG_NAME})
    endif()
endfunction()

# One ctest entry per test binary; the binary writes its gtest report as JSON so that the test
# script can count individual cases.
function(trevask_test)
    cmake_parse_arguments(ARG "" "NAME;TIMEOUT" "SRCS;DEPS;LABELS" ${ARGN})
    if(NOT TREVASK_TESTS)
        return()
    endif()
    add_executable(${ARG_NAME} ${ARG_SRCS})
    trevask_apply_options(${ARG_NAME})
    target_include_directories(${ARG_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME ${ARG_NAME}
             COMMAND ${ARG_NAME} --gtest_output=json:${CMAKE_BINARY_DIR}/test-reports/${ARG_NAME}.json)
    if(NOT ARG_LABELS)
        set(ARG_LABELS unit)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
    if("tsan" IN_LIST ARG_LABELS)
        add_dependencies(tsan_tests ${ARG_NAME})
    endif()
endfunction()
