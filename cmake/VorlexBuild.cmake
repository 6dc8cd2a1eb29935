# Shared build settings: ccache, warnings and precompiled Qt headers.

include(${CMAKE_CURRENT_LIST_DIR}/VorlexTestCosts.cmake)

find_program(VORLEX_CCACHE ccache)
if(VORLEX_CCACHE)
    set(CMAKE_CXX_COMPILER_LAUNCHER "${VORLEX_CCACHE}")
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# A build that nobody steps through (CI: .ci/run) keeps only functions and
# lines for the program's code too, as test code has: about a quarter less
# compile time for it. The generated code is the same.
set(VORLEX_DEBUG_INFO full CACHE STRING "Debug information of the program's code: full or lines")
set_property(CACHE VORLEX_DEBUG_INFO PROPERTY STRINGS full lines)
if(VORLEX_DEBUG_INFO STREQUAL "lines")
    add_compile_options($<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
elseif(NOT VORLEX_DEBUG_INFO STREQUAL "full")
    message(FATAL_ERROR "VORLEX_DEBUG_INFO is full or lines, not ${VORLEX_DEBUG_INFO}")
endif()

# lld links the shared library and the test programs several times faster
# than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VORLEX_HAVE_LLD)
if(VORLEX_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
endif()
if(VORLEX_CCACHE)
    # ccache can only cache units that use a precompiled header with this flag.
    add_compile_options(-fpch-preprocess)
endif()

# The program's code keeps its build type's debug information. Static
# libraries are thin: they name their objects instead of holding a second
# copy of them, which at full debug information would double the build folder.
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")

# A precompiled header that no longer matches its user's flags would be
# dropped silently and every unit would compile slowly.
add_compile_options(-Winvalid-pch)

# The Qt headers the code includes most, not Qt's all-in-one module headers.
set(VORLEX_PCH_CORE
    <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QFile> <QFileInfo>
    <QHash> <QJsonArray> <QJsonDocument> <QJsonObject> <QJsonValue> <QList>
    <QMutex> <QObject> <QPointer> <QProcess> <QRegularExpression> <QSaveFile>
    <QSet> <QSettings> <QStandardPaths> <QString> <QStringList> <QThread>
    <QThreadPool> <QTimer> <QUrl> <QUuid> <QVariant>)
set(VORLEX_PCH_WIDGETS ${VORLEX_PCH_CORE}
    <QApplication> <QDialog> <QHBoxLayout> <QLabel> <QLineEdit> <QMainWindow>
    <QPushButton> <QVBoxLayout> <QWidget>)

# Flags every user of a shared header must have alike, so that it stays valid.
add_library(vorlex_pch_flags INTERFACE)
target_link_libraries(vorlex_pch_flags INTERFACE Qt6::Core Qt6::Gui Qt6::Network Qt6::Concurrent)
target_compile_definitions(vorlex_pch_flags INTERFACE
    VORLEX_VERSION="${PROJECT_VERSION}"
    VORLEX_ORG_DOMAIN="${VORLEX_ORG_DOMAIN}")

# Two precompiled headers in all, each built once in an object library of
# its own; every target reuses one of them.
foreach(flavour core widgets)
    add_library(vorlex_pch_${flavour} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pchholder.cpp)
    set_target_properties(vorlex_pch_${flavour} PROPERTIES AUTOMOC OFF)
    target_link_libraries(vorlex_pch_${flavour} PRIVATE vorlex_pch_flags)
endforeach()
target_link_libraries(vorlex_pch_widgets PRIVATE Qt6::Widgets)
target_precompile_headers(vorlex_pch_core PRIVATE ${VORLEX_PCH_CORE})
target_precompile_headers(vorlex_pch_widgets PRIVATE ${VORLEX_PCH_WIDGETS})

# vorlex_use_pch(target [WIDGETS])
function(vorlex_use_pch target)
    cmake_parse_arguments(ARG "WIDGETS" "" "" ${ARGN})
    if(ARG_WIDGETS)
        target_precompile_headers(${target} REUSE_FROM vorlex_pch_widgets)
    else()
        target_precompile_headers(${target} REUSE_FROM vorlex_pch_core)
    endif()
endfunction()

# Test code: the Qt headers of the program's code plus Qt Test's and Qt
# Concurrent's own module headers, which alone took about half of a test
# file's compile time.
set(VORLEX_PCH_TESTS ${VORLEX_PCH_WIDGETS}
    <QtTest/QtTest> <QtConcurrent/QtConcurrent>
    # Waits long enough for a busy machine in every test.
    <tests/support/trydeadline.h>
    <QElapsedTimer> <QMenu> <QPlainTextEdit> <QScrollBar> <QTcpServer> <QTcpSocket> <QTemporaryDir>
    <QToolButton>)

# The flags of all test code, so that it can share one precompiled header.
function(vorlex_test_flags target)
    # Test code is light at run time and heavy to compile (Qt Test's macros):
    # -Og compiles it in about 60% of the -O2 time.
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
    # Functions and lines (enough for a stack trace), kept in the objects'
    # own files, out of the link.
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1> -gsplit-dwarf)
endfunction()

# Qt Test's usage requirements define its build and source folders as absolute
# paths, which would keep ccache from sharing objects between clones. Take
# only its headers and library.
function(vorlex_link_qttest target)
    target_link_libraries(${target} PUBLIC $<LINK_ONLY:Qt6::Test> Qt6::Core)
    target_include_directories(${target} PUBLIC $<TARGET_PROPERTY:Qt6::Test,INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PUBLIC QT_TESTLIB_LIB)
endfunction()

# A test build links the program's code once, as the shared library
# vorlex_shared, into every test program; the shipped binary still links the
# static libraries. Call after the libraries exist.
function(vorlex_add_shared_library)
    add_library(vorlex_shared SHARED ${PROJECT_SOURCE_DIR}/cmake/sharedholder.cpp)
    set_target_properties(vorlex_shared PROPERTIES AUTOMOC OFF)
    target_link_libraries(vorlex_shared PRIVATE vorlex_app)
    # Every object, not only those some test happens to name: a test may reach
    # code through a registry or a resource.
    set_property(TARGET vorlex_shared PROPERTY LINK_LIBRARY_OVERRIDE
                 "WHOLE_ARCHIVE,vorlex_app,vorlex_ui,vorlex_core")
    target_link_options(vorlex_shared PRIVATE LINKER:--no-undefined)
    target_include_directories(vorlex_shared PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(vorlex_shared PUBLIC vorlex_pch_flags Qt6::Widgets Qt6::DBus)
endfunction()

# The product libraries a test names stand for the shared library.
function(vorlex_test_libraries out)
    set(libs)
    foreach(lib IN LISTS ARGN)
        if(lib MATCHES "^vorlex_(core|ui|app)$")
            list(APPEND libs vorlex_shared)
        else()
            list(APPEND libs ${lib})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES libs)
    set(${out} ${libs} PARENT_SCOPE)
endfunction()

# vorlex_test_program(out): the program that holds the tests of this folder,
# tests_<folder>, for example tests_ui_chat for tests/ui/chat.
function(vorlex_test_program out)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" program ${rel})
    set(${out} ${program} PARENT_SCOPE)
endfunction()

# vorlex_add_test(name SOURCES ... [LIBS ...] [WIDGETS] [ALSO name ...])
# WIDGETS is kept for the reader: every test program has the widgets.
# Each folder's tests build into one program (fewer and cheaper link steps);
# ctest still runs each test alone, in its own process, through a link named
# after it, which the program's main uses to pick the test. ALSO names the
# further tests a file registers, each a part of its functions, run apart so
# that no one of them nears the time limit on a busy machine.
function(vorlex_add_test name)
    cmake_parse_arguments(ARG "WIDGETS" "" "SOURCES;LIBS;ALSO" ${ARGN})
    vorlex_test_program(program)
    if(NOT TARGET ${program})
        add_executable(${program})
        target_link_libraries(${program} PRIVATE vorlex_testsupport Qt6::Widgets)
        vorlex_test_flags(${program})
        target_precompile_headers(${program} REUSE_FROM vorlex_pch_tests)
        # The test files include their own moc output, which leaves this file
        # empty nearly always: without the precompiled header it costs nothing.
        set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/${program}_autogen/mocs_compilation.cpp
            PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        add_dependencies(${program} vorlex)
    endif()
    target_sources(${program} PRIVATE ${ARG_SOURCES})
    vorlex_test_libraries(libs ${ARG_LIBS})
    target_link_libraries(${program} PRIVATE ${libs})
    set(units ${ARG_SOURCES})
    list(FILTER units INCLUDE REGEX "\\.cpp$")
    vorlex_test_unity(${program} ${units})
    set_property(DIRECTORY PROPERTY VORLEX_TEST_UNITS_${name} ${units})
    foreach(entry IN ITEMS ${name} ${ARG_ALSO})
        set(link ${CMAKE_CURRENT_BINARY_DIR}/${entry})
        add_custom_command(TARGET ${program} POST_BUILD
            COMMAND ${CMAKE_COMMAND} -E create_symlink ${program} ${link} VERBATIM)
        add_test(NAME ${entry} COMMAND ${link})
        set_tests_properties(${entry} PROPERTIES
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VORLEX_BINARY=$<TARGET_FILE:vorlex>;VORLEX_TEST_SHOTS=${PROJECT_BINARY_DIR}/test-shots"
            TIMEOUT 600)
        vorlex_test_cost(${entry})
    endforeach()
endfunction()

# Test files compile in units of a few files of one test program, as listed
# in VorlexTestUnits.cmake: a test file pays about a second and a half for
# the templates of Qt's headers, once per unit. scripts/test-units.py writes
# the list, keeping apart the files whose own names would clash or be
# borrowed, which tst_unitybatches checks as for the program's units. A file
# not listed compiles alone. -DVORLEX_TEST_UNITY_BUILD=OFF compiles one test
# file per unit.
option(VORLEX_TEST_UNITY_BUILD "Compile the test programs' files in units of a few" ON)

function(vorlex_test_unit program unit)
    foreach(file IN LISTS ARGN)
        set_property(GLOBAL PROPERTY VORLEX_TEST_UNIT_${program}/${file} ${unit})
    endforeach()
endfunction()
include(${CMAKE_CURRENT_LIST_DIR}/VorlexTestUnits.cmake)

function(vorlex_test_unity program)
    if(NOT VORLEX_TEST_UNITY_BUILD)
        return()
    endif()
    foreach(source IN LISTS ARGN)
        get_property(unit GLOBAL PROPERTY VORLEX_TEST_UNIT_${program}/${source})
        if(unit)
            set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${unit})
            # GCC takes a file joined into a unit for a header, whose classes
            # should hold no type of an unnamed namespace; a test's may.
            set_target_properties(${program} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP
                UNITY_BUILD_CODE_BEFORE_INCLUDE "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"")
        endif()
    endforeach()
endfunction()

# Macro definitions for one test's own sources.
function(vorlex_test_definitions name)
    get_property(units DIRECTORY PROPERTY VORLEX_TEST_UNITS_${name})
    set_property(SOURCE ${units} APPEND PROPERTY COMPILE_DEFINITIONS ${ARGN})
endfunction()

# Programs a test starts, built before the folder's test program.
function(vorlex_test_depends name)
    vorlex_test_program(program)
    add_dependencies(${program} ${ARGN})
endfunction()

# The program's libraries compile in units of eight source files: their
# files share most of their headers and inline code, and a cold build of
# them took a third less time so. A file stays alone when a name of its own
# (file-local, or a using-directive) would be seen by the files after it in
# its unit: those are listed in VorlexUnity.cmake, and tst_unitybatches
# checks every unit of the build. -DVORLEX_UNITY_BUILD=OFF compiles one file
# per unit, for a shorter rebuild after editing a single file.
option(VORLEX_UNITY_BUILD "Compile the program's libraries in units of several files" ON)
include(${CMAKE_CURRENT_LIST_DIR}/VorlexUnity.cmake)

# vorlex_unity(target): call in the folder that made the target, after all of
# its sources are added.
function(vorlex_unity target)
    if(NOT VORLEX_UNITY_BUILD)
        return()
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    get_target_property(sources ${target} SOURCES)
    foreach(source IN LISTS sources)
        if(NOT source MATCHES "\\.cpp$")
            continue()
        endif()
        get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${path}")
        # A using-directive at file scope holds to the end of the unit.
        file(STRINGS "${path}" directives REGEX "^using namespace ")
        if(directives OR relative IN_LIST VORLEX_UNITY_ALONE)
            set_source_files_properties("${path}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
    endforeach()
endfunction()
