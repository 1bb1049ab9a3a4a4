#pragma once

// Type numbers a scan source reports through getType. They are written into
// project and layout files (by the names of ktdefs::SCANSOURCE_TYPE_NAMES, at
// the same positions) and into the blocks of scan rows, so the values must
// stay as they are.
enum ScanSourceType : int
{
    SST_NONE = 0,
    SST_FARO = 1,
    SST_PTX = 2,
    SST_PTG = 3,
    SST_RIEGL = 4,
    SST_LAS = 5,
    SST_E57 = 6,
    SST_ZF = 7,
    SST_IPCWRAPPER = 8,
    SST_XYZ = 9,
    SST_SIM = 10,
    SST_ZYB = 11,
    SST_VYXX = 12,
    SST_MPC = 13,
    SST_PCD = 14,
    SST_VTK = 15,
    SST_MESH = 16,
    SST_DOTPRODUCT = 17,
    SST_RCP = 18,
    SST_POTREE = 19,
    SST_SURESTAR = 20,
    SST_GEOTIFF = 21,
    SST_ESRI = 22,
    SST_PLY = 23,
    SST_CLOUDCOMPARE = 24,
    SST_IMAGE = 25,
    SST_TOPCON = 26,
    SST_SEMA = 27,
    SST_POINTTOOLS = 28
};
