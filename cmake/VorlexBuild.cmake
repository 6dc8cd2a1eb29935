# Shared build settings: ccache, warnings and precompiled Qt headers.

find_program(VORLEX_CCACHE ccache)
if(VORLEX_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER "${VORLEX_CCACHE}")
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(VORLEX_CCACHE)
    # ccache can only cache units that use a precompiled header with this flag.
    add_compile_options(-fpch-preprocess)
endif()

set(VORLEX_PCH_CORE <QtCore/QtCore> <QtNetwork/QtNetwork>)
set(VORLEX_PCH_WIDGETS <QtCore/QtCore> <QtNetwork/QtNetwork> <QtGui/QtGui> <QtWidgets/QtWidgets>)

# vorlex_use_pch(target [WIDGETS] [TEST])
function(vorlex_use_pch target)
    cmake_parse_arguments(ARG "WIDGETS;TEST" "" "" ${ARGN})
    if(ARG_WIDGETS)
        set(headers ${VORLEX_PCH_WIDGETS})
    else()
        set(headers ${VORLEX_PCH_CORE})
    endif()
    if(ARG_TEST)
        list(APPEND headers <QtTest/QtTest>)
    endif()
    target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# Qt Test's usage requirements define its build and source folders as absolute
# paths, which would keep ccache from sharing objects between clones. Take
# only its headers and library.
function(vorlex_link_qttest target)
    target_link_libraries(${target} PUBLIC $<LINK_ONLY:Qt6::Test> Qt6::Core)
    target_include_directories(${target} PUBLIC $<TARGET_PROPERTY:Qt6::Test,INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PUBLIC QT_TESTLIB_LIB)
endfunction()

# One object library per flavour whose only job is to hold the shared header.
function(vorlex_test_pch_holder flavour lib)
    set(holder vorlex_testpch_${flavour})
    if(TARGET ${holder})
        return()
    endif()
    add_library(${holder} OBJECT ${PROJECT_SOURCE_DIR}/tests/support/pchholder.cpp)
    target_link_libraries(${holder} PRIVATE vorlex_testsupport ${lib})
    if(flavour STREQUAL "widgets")
        vorlex_use_pch(${holder} WIDGETS TEST)
    else()
        vorlex_use_pch(${holder} TEST)
    endif()
endfunction()

# vorlex_add_test(name SOURCES ... [LIBS ...] [WIDGETS])
# One Qt Test executable per area, run by ctest with an isolated environment.
function(vorlex_add_test name)
    cmake_parse_arguments(ARG "WIDGETS" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE vorlex_testsupport ${ARG_LIBS})
    # Tests share one precompiled header per flavour: a copy per test costs
    # ~300 MB of disk and ten seconds of compiling each.
    if(ARG_WIDGETS)
        vorlex_test_pch_holder(widgets vorlex_app)
        target_precompile_headers(${name} REUSE_FROM vorlex_testpch_widgets)
    else()
        vorlex_test_pch_holder(core vorlex_core)
        target_precompile_headers(${name} REUSE_FROM vorlex_testpch_core)
    endif()
    add_dependencies(${name} vorlex)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VORLEX_BINARY=$<TARGET_FILE:vorlex>"
        TIMEOUT 600)
endfunction()
