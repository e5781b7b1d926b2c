# Helpers that keep each folder's CMakeLists.txt to a few lines.
#
#   trevask_library(NAME common_core SRCS a.cpp b.cpp DEPS fmt::fmt)
#   trevask_test(NAME core_test SRCS error_test.cpp DEPS common_core LABELS unit)

# g++ 12 reports members left out of a designated initializer even when they have a default
# member initializer; our settings records rely on exactly that, so that one check is off.
set(TREVASK_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

function(trevask_apply_options target)
    # One section per function and object, so that a lean binary can leave out unused ones.
    target_compile_options(${target} PRIVATE ${TREVASK_WARNINGS} -ffunction-sections
                           -fdata-sections)
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# The headers nearly every source parses, compiled once for each kind of target whose flags
# differ: the libraries, the tests (built at -O1 in Release), and the tests that speak gRPC
# (which brings flags of its own). Each target reuses its kind's header; a header that does not
# fit the flags of a target would be refused by -Winvalid-pch, so a mismatch fails the build
# rather than slowing it silently. About a sixth of a Release build's compile time.
set(TREVASK_PCH_HEADERS <nlohmann/json.hpp> <fmt/format.h> <functional> <map> <memory> <mutex>
    <optional> <string> <string_view> <vector>)

function(trevask_use_pch target kind)
    if(NOT TREVASK_PCH OR TREVASK_FUZZ)
        return()
    endif()
    set(pch trevask_pch_${kind})
    if(NOT TARGET ${pch})
        set(source ${CMAKE_BINARY_DIR}/${pch}.cpp)
        file(WRITE ${source} "// The precompiled header's own translation unit.\n")
        add_library(${pch} STATIC ${source})
        target_compile_options(${pch} PRIVATE ${TREVASK_WARNINGS} -ffunction-sections
                               -fdata-sections)
        target_link_libraries(${pch} PUBLIC fmt::fmt-header-only nlohmann_json::nlohmann_json
                              simdjson::simdjson Threads::Threads)
        set(headers ${TREVASK_PCH_HEADERS})
        if(NOT kind STREQUAL "lib")
            target_compile_options(${pch} PRIVATE $<$<CONFIG:Release>:-O1>)
            target_link_libraries(${pch} PUBLIC GTest::gtest GTest::gmock)
            list(APPEND headers <gtest/gtest.h>)
        endif()
        if(kind STREQUAL "test_grpc")
            target_link_libraries(${pch} PUBLIC otlp_proto)
        endif()
        target_precompile_headers(${pch} PRIVATE ${headers})
    endif()
    target_precompile_headers(${target} REUSE_FROM ${pch})
endfunction()

function(trevask_library)
    cmake_parse_arguments(ARG "" "NAME" "SRCS;DEPS" ${ARGN})
    add_library(${ARG_NAME} STATIC ${ARG_SRCS})
    trevask_apply_options(${ARG_NAME})
    trevask_use_pch(${ARG_NAME} lib)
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
    # A test's own code is built for build speed: -O3 buys it nothing and costs about a third
    # of its compile time. The libraries under test keep the build type's optimisation.
    target_compile_options(${ARG_NAME} PRIVATE $<$<CONFIG:Release>:-O1>)
    if("otlp_proto" IN_LIST ARG_DEPS)
        trevask_use_pch(${ARG_NAME} test_grpc)
    else()
        trevask_use_pch(${ARG_NAME} test)
    endif()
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

# Libraries of the system that a binary may link statically: one with the property
# TREVASK_STATIC_DEPS set takes their archives (and libstdc++'s and libgcc's), so that only
# the code it uses is mapped into the process instead of whole shared libraries and what they
# pull in; every other target links the shared libraries. Folders link `system::ssl` and the
# like, never the plain names. Archives are searched once, in the order given.
#
#   trevask_system_library(ssl ARCHIVES libssl.a libcrypto.a SHARED ssl crypto)
function(trevask_system_library name)
    cmake_parse_arguments(ARG "" "" "ARCHIVES;SHARED" ${ARGN})
    add_library(system_${name} INTERFACE)
    set(static "$<BOOL:$<TARGET_PROPERTY:TREVASK_STATIC_DEPS>>")
    foreach(archive IN LISTS ARG_ARCHIVES)
        string(MAKE_C_IDENTIFIER "${archive}" id)
        find_library(TREVASK_ARCHIVE_${id} NAMES ${archive} REQUIRED)
        target_link_libraries(system_${name} INTERFACE "$<${static}:${TREVASK_ARCHIVE_${id}}>")
    endforeach()
    foreach(shared IN LISTS ARG_SHARED)
        target_link_libraries(system_${name} INTERFACE "$<$<NOT:${static}>:${shared}>")
    endforeach()
    add_library(system::${name} ALIAS system_${name})
endfunction()

# Builds target to map as little as it can: its system libraries linked statically (see
# trevask_system_library), the functions and data nothing calls left out, and its relative
# relocations packed (DT_RELR), which would otherwise take hundreds of KiB of tables. GNU ld
# links it: it packs them since 2.38, while LLVM's linker learnt to only in version 15 (Debian
# bookworm's is 14, which warns and writes the full table).
function(trevask_lean_binary target)
    set_target_properties(${target} PROPERTIES TREVASK_STATIC_DEPS ON)
    target_link_options(${target} PRIVATE -fuse-ld=bfd -static-libstdc++ -static-libgcc
                        -Wl,--gc-sections -Wl,-z,pack-relative-relocs)
endfunction()
