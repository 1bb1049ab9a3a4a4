// The converter's job file: read with the default properties, its status
// polled, and a new status written into it.

#include "FuzzSupport.h"

#include "KTXMLJobFile.h"
#include "ScanSource.h"

namespace vyxfuzz {

int fuzzOne(const uint8_t *data, size_t size)
{
    const QString path = scratchFile(QStringLiteral("job.ktxml"), data, size);
    if (path.isEmpty())
        return 0;
    ScanSourceProperties properties = ScanSource::getDefaultProperties();
    ktxml::Job job;
    QString error;
    // The result is ignored on purpose: the status functions below parse the same file themselves
    // and should meet damaged files too.
    ktxml::readJob(path, properties, job, &error);
    ktxml::readExitStatus(path);
    // Comes last because it changes the scratch file; the two reads before it have to see the
    // input as it arrived.
    ktxml::writeExitStatus(path, 3);
    return 0;
}

bool writeSeeds(const QString &dir)
{
    ScanSourceProperties properties = ScanSource::getDefaultProperties();
    properties.insert(QStringLiteral("ssp_maxerror"), 0.001);
    const QList<qint64> indices{0, 2, 5};
    // The two seeds differ in the optional parts: this one has outputs and scan indices, the next
    // an empty output list and a null index pointer.
    return ktxml::writeJob(dir + QStringLiteral("/all.ktxml"), properties,
                           {QStringLiteral("/scans/a.ptx"), QStringLiteral("/scans/b.pts")},
                           {QStringLiteral("/out/project.vyxx")}, &indices) &&
           ktxml::writeJob(dir + QStringLiteral("/plain.ktxml"), properties,
                           {QStringLiteral("a.ptx")}, {}, nullptr);
}

} // namespace vyxfuzz
