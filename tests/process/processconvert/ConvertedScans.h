#pragma once

// Ordered scans converted by the conversion task, for the tests of what is
// built from converted scans.

#include "CloudExportTask.h"
#include "ConvertFixtures.h"
#include "ScanReaderPlugInManager.h"
#include "TestSupport.h"
#include "VYXx.h"
#include "elements/ElementRegisterScan.h"
#include "foundation/ktdefsHelper.h"

#include <QDir>
#include <QList>
#include <QPair>

#include <memory>

namespace convertfixture {

// Ordered scans of the sizes given, converted into folder by the conversion
// task (scan<s>.vyx beside index.vyxx); their index, null when the
// conversion failed.
inline std::shared_ptr<vyx::VYXx> convertedScans(const QString &folder,
                                                 const QList<QPair<int, int>> &sizes)
{
    auto convert = convertElement(folder, int(sizes.size()));
    convert->setSinglePointDist(0);
    QList<qint64> used;
    for (int s = 0; s < sizes.size(); ++s)
        used << s;
    convert->setUsedScans(used);
    const QString ptx = QDir(folder).filePath(QStringLiteral("scans.ptx"));
    if (!writeAll(ptx, ptxText(sizes)))
        return nullptr;
    convert->setInputFiles({ptx});
    auto task = std::make_shared<CloudExportTask>();
    task->setElement(convert);
    if (!task->initScanSource())
        return nullptr;
    task->start();
    task->wait();
    if (task->getErrorCode() != quint32(ktdefs::STATUSERROR_NONE))
        return nullptr;
    return std::make_shared<vyx::VYXx>(convert->getVYXx()->getPath());
}

// The reader plug-ins, loaded once for the test program.
inline void loadReaderPlugins()
{
    auto manager = ScanReaderPlugInManager::getInstance(vyxtest::besideTests(VYX_PLUGIN_DIR));
    if (manager->getPlugins().isEmpty())
        manager->loadPlugins();
}

// The project element of the converted scan of that id and size.
inline std::shared_ptr<ElementScan> convertedScan(const std::shared_ptr<vyx::VYXx> &index,
                                                  qint64 id, int rows, int cols)
{
    auto scan = std::make_shared<ElementScan>();
    scan->setScanID(id);
    scan->setVYXx(index);
    scan->setRowCount(rows);
    scan->setColCount(cols);
    return scan;
}

} // namespace convertfixture
