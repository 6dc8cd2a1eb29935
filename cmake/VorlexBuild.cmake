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

# Debug information at -g1 (functions and lines: enough for stack traces)
# keeps the build folder small; a Debug build still gets full information.
add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)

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

# Qt Test's usage requirements define its build and source folders as absolute
# paths, which would keep ccache from sharing objects between clones. Take
# only its headers and library.
function(vorlex_link_qttest target)
    target_link_libraries(${target} PUBLIC $<LINK_ONLY:Qt6::Test> Qt6::Core)
    target_include_directories(${target} PUBLIC $<TARGET_PROPERTY:Qt6::Test,INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_definitions(${target} PUBLIC QT_TESTLIB_LIB)
endfunction()

# vorlex_add_test(name SOURCES ... [LIBS ...] [WIDGETS])
# One Qt Test executable per area, run by ctest with an isolated environment.
function(vorlex_add_test name)
    cmake_parse_arguments(ARG "WIDGETS" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE vorlex_testsupport ${ARG_LIBS})
    # Test code is light at run time and heavy to compile (Qt Test's macros):
    # -Og compiles it in about 60% of the -O2 time.
    target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Og>)
    # A header of its own would cost each test ~150 MB of disk and seconds of
    # compiling.
    if(ARG_WIDGETS)
        vorlex_use_pch(${name} WIDGETS)
    else()
        vorlex_use_pch(${name})
    endif()
    add_dependencies(${name} vorlex)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VORLEX_BINARY=$<TARGET_FILE:vorlex>;VORLEX_TEST_SHOTS=${PROJECT_BINARY_DIR}/test-shots"
        TIMEOUT 600)
endfunction()
