#pragma once

// The conversion the benchmarks time or start from, set up in one place:
// one compression, error bound and block size, so that the figures of one
// benchmark stand beside another's. For the benchmarks that link the
// conversion library.

#include "VYXx.h"
#include "elements/Elements.h"

#include <QDir>
#include <QList>
#include <QString>

#include <memory>

namespace benchfixtures {

// Converts the first scans of input: scan files from out/scan0.vyx on, the
// index out/bench.vyxx.
inline std::shared_ptr<ElementConvert> benchConversion(const QString &input, const QString &out,
                                                       int scans)
{
    auto element = std::make_shared<ElementConvert>();
    element->setInputFiles({input});
    element->setScanFiles({QDir(out).filePath("scan0.vyx")});
    QList<qint64> used;
    for (int i = 0; i < scans; ++i)
        used << i;
    element->setUsedScans(used);
    element->setVYXCompression(2.0);
    element->setMaxError(0.0005);
    element->setBlockCol(256);
    element->setBlockRow(0);
    element->setCubeSize(10);
    auto index = std::make_shared<vyx::VYXx>();
    index->createNew(QDir(out).filePath("bench.vyxx"));
    element->setVYXx(index);
    return element;
}

} // namespace benchfixtures
