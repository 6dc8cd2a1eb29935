# The Windows programs of the Qt-free Win32 layers: smoke tests that ctest
# runs under wine, and benchmarks. Debian has no Qt for mingw, so only those
# layers are cross compiled; the Qt glue compiles on Windows alone.
#
#   vorlex_add_win_smoke(name [DISPLAY] SOURCES ... [LIBS ...] [ARGS ...])
#       in a tests/ folder: a program and a ctest entry that runs it under
#       wine (sources relative to the calling folder, or absolute); with
#       DISPLAY on an Xvfb display of its own, for windows and input.
#   vorlex_add_win_bench(name SOURCES ... [LIBS ...])
#       in bench/: a program only, run by hand under wine.
#   vorlex_add_win_glue(SOURCES ...)
#       the program's own sources whose Q_OS_WIN branches must compile: the
#       tst_win_qt_glue test type-checks them with the cross compiler against
#       this build's Qt headers (syntax only; there is no Qt to link).
#
# The programs build as one external project when the cross compiler is
# found; without it, or without wine, the smoke tests report SKIP.

find_program(VORLEX_MINGW_CXX x86_64-w64-mingw32-g++-posix)
set(VORLEX_WIN_DIR ${PROJECT_BINARY_DIR}/win)
set(VORLEX_WIN_PREFIX ${VORLEX_WIN_DIR}/prefix)
set(VORLEX_WIN_RUNNER ${PROJECT_SOURCE_DIR}/tests/win/runwine.sh)
if(VORLEX_MINGW_CXX)
    set(VORLEX_HAVE_MINGW 1)
else()
    set(VORLEX_HAVE_MINGW 0)
endif()

function(vorlex_win_register name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    set(line "vorlex_win_program(${name} SOURCES")
    foreach(src IN LISTS ARG_SOURCES)
        get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        string(APPEND line " \"${abs}\"")
    endforeach()
    if(ARG_LIBS)
        string(APPEND line " LIBS")
        foreach(lib IN LISTS ARG_LIBS)
            string(APPEND line " ${lib}")
        endforeach()
    endif()
    string(APPEND line ")")
    set_property(GLOBAL APPEND PROPERTY VORLEX_WIN_PROGRAMS "${line}")
endfunction()

function(vorlex_add_win_smoke name)
    cmake_parse_arguments(ARG "DISPLAY" "" "SOURCES;LIBS;ARGS" ${ARGN})
    vorlex_win_register(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
    set(mode run)
    if(ARG_DISPLAY)
        set(mode runx)
    endif()
    add_test(NAME ${name}
             COMMAND bash ${VORLEX_WIN_RUNNER} ${mode} ${VORLEX_WIN_PREFIX} ${VORLEX_HAVE_MINGW}
                     ${VORLEX_WIN_DIR}/build/${name}.exe ${ARG_ARGS})
    # The first wine start in a prefix is slow, and a busy machine slower.
    set_tests_properties(${name} PROPERTIES
        FIXTURES_REQUIRED vorlex_win_prefix
        SKIP_RETURN_CODE 77
        TIMEOUT 180)
    vorlex_test_cost(${name})
endfunction()

function(vorlex_add_win_bench name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    vorlex_win_register(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS})
endfunction()

function(vorlex_add_win_glue)
    cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
    foreach(src IN LISTS ARG_SOURCES)
        get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        set_property(GLOBAL APPEND PROPERTY VORLEX_WIN_GLUE "${abs}")
    endforeach()
endfunction()

function(vorlex_win_glue_test)
    get_property(glue GLOBAL PROPERTY VORLEX_WIN_GLUE)
    if(NOT glue OR NOT VORLEX_BUILD_TESTS)
        return()
    endif()
    if(NOT VORLEX_MINGW_CXX)
        add_test(NAME tst_win_qt_glue COMMAND bash -c
                 "echo 'SKIP: x86_64-w64-mingw32-g++-posix is missing (scripts/deps.sh installs g++-mingw-w64-x86-64-posix)'; exit 77")
        set_tests_properties(tst_win_qt_glue PROPERTIES SKIP_RETURN_CODE 77)
        return()
    endif()
    set(includes -I${PROJECT_SOURCE_DIR})
    foreach(target Qt6::Core Qt6::Gui Qt6::Network Qt6::Concurrent)
        get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
        foreach(dir IN LISTS dirs)
            if(NOT dir MATCHES "\\$<")
                list(APPEND includes -I${dir})
            endif()
        endforeach()
    endforeach()
    # The headers the program's units get in front (VorlexBuild.cmake).
    set(header "")
    foreach(name IN LISTS VORLEX_PCH_CORE)
        string(APPEND header "#include ${name}\n")
    endforeach()
    file(WRITE ${VORLEX_WIN_DIR}/glue_pch.h "${header}")
    # The Linux build's Qt headers: some exports differ (dllimport), never the API.
    add_test(NAME tst_win_qt_glue
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/win/gluecheck.sh
                     ${VORLEX_MINGW_CXX} -std=c++20 -Wall -Wextra -Wno-unused-parameter -Wno-attributes
                     -D_WIN32_WINNT=0x0A00 -DNTDDI_VERSION=0x0A000006 -DUNICODE -D_UNICODE
                     -DVORLEX_VERSION="0" -DVORLEX_ORG_DOMAIN="vorlex.app"
                     ${includes} --header ${VORLEX_WIN_DIR}/glue_pch.h -- ${glue})
    set_tests_properties(tst_win_qt_glue PROPERTIES TIMEOUT 300)
    vorlex_test_cost(tst_win_qt_glue)
endfunction()

# Called once, after every folder has registered its programs.
function(vorlex_win_project)
    vorlex_win_glue_test()
    get_property(lines GLOBAL PROPERTY VORLEX_WIN_PROGRAMS)
    if(NOT lines)
        return()
    endif()
    if(VORLEX_BUILD_TESTS)
        # One fresh prefix per test run, built before any smoke test starts.
        add_test(NAME win_prefix COMMAND bash ${VORLEX_WIN_RUNNER} prefix ${VORLEX_WIN_PREFIX})
        set_tests_properties(win_prefix PROPERTIES FIXTURES_SETUP vorlex_win_prefix TIMEOUT 300)
        vorlex_test_cost(win_prefix)
        # The prefix's server and services, kept up for the run, end with it.
        add_test(NAME win_prefix_end COMMAND bash ${VORLEX_WIN_RUNNER} end ${VORLEX_WIN_PREFIX})
        set_tests_properties(win_prefix_end PROPERTIES FIXTURES_CLEANUP vorlex_win_prefix TIMEOUT 60)
    endif()
    if(NOT VORLEX_MINGW_CXX)
        message(STATUS "x86_64-w64-mingw32-g++-posix not found: the Windows smoke tests will skip")
        return()
    endif()
    list(JOIN lines "\n" text)
    # Rewritten only when it changes, so the cross project is not reconfigured.
    file(CONFIGURE OUTPUT ${VORLEX_WIN_DIR}/programs.cmake CONTENT "${text}\n" @ONLY)
    set(launcher)
    if(VORLEX_CCACHE)
        set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${VORLEX_CCACHE})
    endif()
    include(ExternalProject)
    # Stamps beside the build, so removing build/win starts it afresh.
    ExternalProject_Add(vorlex_win
        PREFIX ${VORLEX_WIN_DIR}/project
        SOURCE_DIR ${PROJECT_SOURCE_DIR}/tests/win
        BINARY_DIR ${VORLEX_WIN_DIR}/build
        CMAKE_ARGS
            -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-w64.cmake
            -DCMAKE_BUILD_TYPE=Release
            -DVORLEX_SOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DVORLEX_WIN_LIST=${VORLEX_WIN_DIR}/programs.cmake
            ${launcher}
        BUILD_ALWAYS ON
        INSTALL_COMMAND "")
endfunction()
