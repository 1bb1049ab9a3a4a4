/*
 * Works out a process count from a snapshot of the machine and the largest scan's size. budget
 * takes the machine as an argument, so equal arguments give equal counts.
 */
#include "ImportProcessPlanner.h"

#include "foundation/ConfigFileHandler.h"
#include "foundation/KillProcessHelper.h"

#include <QDebug>
#include <QThread>

#include <algorithm>

namespace {

constexpr qint64 kMiB = 1024 * 1024;

} // namespace

ImportProcessPlanner::Machine ImportProcessPlanner::currentMachine()
{
    Machine m;
    m.freeMemory = getFreeMemory();
    m.idealThreads = QThread::idealThreadCount();
    m.restriction = int(ConfigFileHandler::getInstance()->getInt(
        QStringLiteral("Import_VYXConvertRestriction"), kDefaultRestriction));
    return m;
}

qint64 ImportProcessPlanner::bytesPerProcess(qint64 largestPoints)
{
    return largestPoints > 0 ? largestPoints * kBytesPerPoint : kUnknownScanBytes;
}

int ImportProcessPlanner::budget(int scans, qint64 largestPoints, int readerLimit,
                                 const Machine &machine)
{
    if (scans <= 0)
        return 0;
    const qint64 g = bytesPerProcess(largestPoints);
    int c = std::max(1, machine.idealThreads / 2);
    // Negative free memory counts as none, and the 64-bit quotient is capped by c before the cast,
    // so it cannot overflow int. With 8 threads, 50 million points and 10 GiB free, a process
    // needs 2.8 GB and c drops from 4 to 3.
    c = int(std::min<qint64>(c, std::max<qint64>(machine.freeMemory, 0) / g));
    c = std::max(c, 1);
    qDebug() << "Number of Scans: " << scans;
    qDebug() << "Minimum Mem required per scan: " << g / kMiB << " MB";
    qDebug() << "Processors: " << machine.idealThreads;
    qDebug() << "FreeMem: " << machine.freeMemory / kMiB;
    qDebug() << "FreeMemMB/Con: " << machine.freeMemory / g;
    qDebug() << "Can Converter Used: " << c;
    qDebug() << "MulitRestrict: " << machine.restriction;
    // A reader limit or restriction of zero or less counts as 1, so neither can bring the import
    // to no processes.
    const int n = std::max(
        1, std::min({std::max(readerLimit, 1), c, scans, std::max(machine.restriction, 1)}));
    qDebug() << "Converter Used: " << n;
    return n;
}
