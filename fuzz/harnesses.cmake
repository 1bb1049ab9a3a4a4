# Every reader of outside input with what its harness is built from. The
# including file defines vyx_fuzz_harness(name SOURCES ... LIBS ...
# [DEFINITIONS ...] [PLUGINS]) and makes of each what it needs: a libFuzzer
# program (fuzz/) or a replay test (tests/fuzz/).
set(_fuzz ${CMAKE_SOURCE_DIR}/fuzz/harness)
set(_drawing ${CMAKE_SOURCE_DIR}/src/tools/zyb2dwg)

vyx_fuzz_harness(dxf
  SOURCES ${_fuzz}/DxfHarness.cpp ${_drawing}/DrawingConversions.cpp ${_drawing}/DxfReader.cpp
          ${_drawing}/DxfWriter.cpp
  INCLUDES ${_drawing}
  LIBS core Qt5::Gui)
vyx_fuzz_harness(records SOURCES ${_fuzz}/RecordsHarness.cpp LIBS core)
vyx_fuzz_harness(zyb SOURCES ${_fuzz}/ZybHarness.cpp INCLUDES ${CMAKE_SOURCE_DIR}/tests/support
  LIBS core)
vyx_fuzz_harness(ktp SOURCES ${_fuzz}/KtpHarness.cpp LIBS core)
vyx_fuzz_harness(ktxml SOURCES ${_fuzz}/KtxmlHarness.cpp LIBS scanner core)
vyx_fuzz_harness(vyxx SOURCES ${_fuzz}/VyxxHarness.cpp LIBS vyx core)
vyx_fuzz_harness(vyx
  SOURCES ${_fuzz}/VyxHarness.cpp ${CMAKE_SOURCE_DIR}/tests/VYX/ScanFixture.cpp
  INCLUDES ${CMAKE_SOURCE_DIR}/tests/VYX
  LIBS vyx core)
vyx_fuzz_harness(ipc SOURCES ${_fuzz}/IpcHarness.cpp LIBS vyxsdk)
foreach(format ply las pts ptx)
  vyx_fuzz_harness(${format}
    SOURCES ${_fuzz}/PointFileHarness.cpp
    INCLUDES ${CMAKE_SOURCE_DIR}/tests/plugins
    LIBS scanner vyx core
    DEFINITIONS VYX_FUZZ_FORMAT="${format}"
    PLUGINS ${format}reader)
endforeach()
