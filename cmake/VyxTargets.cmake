# Shared settings of our own targets: warnings on (and kept at zero), and
# precompiled Qt/OpenCV headers where a target is big enough to profit.

# The kind of every module library (see VYX_SHARED_LIBS).
if(VYX_SHARED_LIBS)
  set(VYX_LIBRARY_KIND SHARED)
else()
  set(VYX_LIBRARY_KIND STATIC)
endif()

# The allocator of the converter and the benchmarks: the registration's
# searches allocate and free small blocks on every worker at once, and
# jemalloc's caches by thread take about an eighth off their CPU time against
# the C library's. Linked into the program, it serves every library of the
# process; sanitizers bring their own. The desktop keeps the C library's,
# whose arenas and trim it tunes for the memory a closed project leaves.
find_library(VYX_JEMALLOC jemalloc)
function(vyx_allocator target)
  if(VYX_JEMALLOC AND NOT VYX_SANITIZE AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_link_libraries(${target} PRIVATE -Wl,--push-state,--no-as-needed ${VYX_JEMALLOC}
      -Wl,--pop-state)
    target_sources(${target} PRIVATE
      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/allocator/allocatorSettings.cpp)
  endif()
endfunction()

function(vyx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(VYX_USE_PCH)
    # A shared precompiled header that a target cannot use is a silent
    # slowdown otherwise.
    target_compile_options(${target} PRIVATE -Winvalid-pch)
  endif()
endfunction()

# One precompiled header serves every library: each made its own before, at
# the cost of a heavy compile per library. The donor is compiled like the
# libraries (position-independent, the same Qt defines); a macro that only
# some libraries define is never read by these headers.
if(VYX_USE_PCH)
  # OpenCV's headers read _OPENMP: the libraries built with OpenMP get a
  # donor of their own.
  foreach(donor vyx_pch vyx_pch_openmp)
    add_library(${donor} STATIC ${CMAKE_CURRENT_LIST_DIR}/pch/vyx_pch.cpp)
    target_link_libraries(${donor} PRIVATE Qt5::Core Qt5::Gui Qt5::Widgets Qt5::Xml opencv_core)
    target_include_directories(${donor} SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
    set_target_properties(${donor} PROPERTIES AUTOMOC OFF)
    target_precompile_headers(${donor} PRIVATE
      <QtCore/QString> <QtCore/QList> <QtCore/QMap> <QtCore/QVector> <QtCore/QDebug>
      <QtCore/QMutex> <QtCore/QFile> <QtCore/QDir> <QtXml/QDomDocument>
      <opencv2/core.hpp> <memory> <vector> <string>)
  endforeach()
  target_link_libraries(vyx_pch_openmp PRIVATE OpenMP::OpenMP_CXX)
endif()

# vyx_precompile(<target> <libraries it links...>)
function(vyx_precompile target)
  if(VYX_USE_PCH)
    if("OpenMP::OpenMP_CXX" IN_LIST ARGN)
      target_precompile_headers(${target} REUSE_FROM vyx_pch_openmp)
    else()
      target_precompile_headers(${target} REUSE_FROM vyx_pch)
    endif()
  endif()
endfunction()

# vyx_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(vyx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} ${VYX_LIBRARY_KIND} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  vyx_warnings(${name})
  vyx_precompile(${name} ${ARG_PUBLIC_LIBS} ${ARG_PRIVATE_LIBS})
endfunction()

# vyx_folder_library(<name> <folder> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...]):
# one concern folder of a big module (src/<folder>) as a library of its own.
# It gets a staging folder in which its folder (and nothing else) appears
# under its name, so `#include "<folder>/x.h"` resolves only for targets that
# link it: an include of a concern above resolves nowhere and fails to build.
function(vyx_folder_library name folder)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(stage ${CMAKE_CURRENT_BINARY_DIR}/include/${folder})
  file(MAKE_DIRECTORY ${stage})
  if(NOT EXISTS ${stage}/${folder})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/src/${folder} ${stage}/${folder} SYMBOLIC)
  endif()
  if(ARG_SOURCES)
    add_library(${name} ${VYX_LIBRARY_KIND} ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${stage})
    target_include_directories(${name} SYSTEM PUBLIC ${OpenCV_INCLUDE_DIRS})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
    # A call into a concern above leaves a symbol open: refused at link time.
    # Not under sanitizers, whose runtime the programs bring (clang links it
    # into the executable only), so a library's calls into it stay open.
    if(VYX_SHARED_LIBS AND NOT VYX_SANITIZE AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
      target_link_options(${name} PRIVATE -Wl,--no-undefined)
    endif()
    vyx_warnings(${name})
    vyx_precompile(${name} ${ARG_PUBLIC_LIBS} ${ARG_PRIVATE_LIBS})
  else()
    # A concern whose sources have not landed yet still holds its place in the chain.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${stage})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_LIBS})
  endif()
endfunction()

# Test code is mostly assertions and fixtures; optimising it fully took a
# third of the whole build. The libraries under test keep their level.
function(vyx_test_compile_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
endfunction()

# vyx_test(<name> SOURCES ... LIBS ... [OWN_MAIN]): one GoogleTest program per
# module, each test a separate ctest entry so ctest -j spreads them over the
# cores. OWN_MAIN programs bring their own main (to create the product's
# application object); the others get a headless QApplication.
function(vyx_test name)
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  vyx_test_compile_options(${name})
  if(VYX_USE_PCH)
    target_precompile_headers(${name} REUSE_FROM vyx_test_pch)
  endif()
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE vyx_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vyx_test_support GTest::gtest GTest::gmock)
  # The OpenMP runtime's fork, join and critical sections and Qt's contended
  # mutexes and condition waits told to the thread sanitizer; in the program
  # itself, where they take the libraries' place. Every program has them, or
  # each access a QMutex guards in it is reported as a race.
  if(VYX_SANITIZE MATCHES "thread")
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/OpenMpTsanShim.cpp
                                   ${PROJECT_SOURCE_DIR}/tests/support/QtMutexTsanShim.cpp)
  endif()
  vyx_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
