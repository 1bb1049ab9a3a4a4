#pragma once

// Ordered scans converted by the conversion task, for the tests of what is
// built from converted scans.

#include "CloudExportTask.h"
#include "ConvertFixtures.h"
#include "TestSupport.h"
#include "VYXx.h"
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

} // namespace convertfixture
