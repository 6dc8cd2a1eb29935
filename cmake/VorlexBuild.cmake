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

# vorlex_add_test(name SOURCES ... [LIBS ...] [WIDGETS])
# One Qt Test executable per area, run by ctest with an isolated environment.
function(vorlex_add_test name)
    cmake_parse_arguments(ARG "WIDGETS" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE vorlex_testsupport Qt6::Test ${ARG_LIBS})
    if(ARG_WIDGETS)
        vorlex_use_pch(${name} WIDGETS TEST)
    else()
        vorlex_use_pch(${name} TEST)
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_FORCE_STDERR_LOGGING=1"
        TIMEOUT 600)
endfunction()
