# Shared settings of our own targets: warnings on (and kept at zero), and
# precompiled Qt/OpenCV headers where a target is big enough to profit.

function(vyx_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
endfunction()

function(vyx_precompile target)
  if(VYX_USE_PCH)
    target_precompile_headers(${target} PRIVATE
      <QtCore/QString> <QtCore/QList> <QtCore/QMap> <QtCore/QVector> <QtCore/QDebug>
      <QtCore/QMutex> <QtCore/QFile> <QtCore/QDir> <QtXml/QDomDocument>
      <opencv2/core.hpp> <memory> <vector> <string>)
  endif()
endfunction()

# vyx_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(vyx_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  vyx_warnings(${name})
  vyx_precompile(${name})
endfunction()

# vyx_test(<name> SOURCES ... LIBS ... [OWN_MAIN]): one GoogleTest program per
# module, each test a separate ctest entry so ctest -j spreads them over the
# cores. OWN_MAIN programs bring their own main (to create the product's
# application object); the others get a headless QApplication.
function(vyx_test name)
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE vyx_test_main)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} vyx_test_support GTest::gtest GTest::gmock)
  vyx_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    NO_PRETTY_VALUES
    PROPERTIES TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
