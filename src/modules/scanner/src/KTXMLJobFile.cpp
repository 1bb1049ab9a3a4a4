/*
 * Stores a conversion job as one XML file and reads it back: scan properties, input and output
 * files, scan indices and an exit status. writeJob() creates the file with the status pending,
 * readJob() unpacks it, and writeExitStatus() later changes the status in that same file for
 * readExitStatus() to pick up. The file is thus the only state these functions share. Reading goes
 * through one loader, and elements are found by tag name at any depth, the first in document order
 * winning.
 */
#include "KTXMLJobFile.h"

#include "ScanSource.h"
#include "foundation/XMLFileHandler.h"
#include "foundation/ktdefsHelper.h"

#include <QDebug>
#include <QDomDocument>
#include <QFile>
#include <QSet>
#include <QTextStream>

namespace ktxml {

namespace {

// On failure error holds the reason; on success the document has a root element, which the lookups
// below start from.
bool loadDocument(const QString &path, QDomDocument &doc, QString &error)
{
    if (!QFile::exists(path)) {
        error = QStringLiteral("no such file");
        return false;
    }
    if (!XMLFileHandler::readChecked(path, doc, &error))
        return false;
    if (doc.documentElement().isNull()) {
        error = QStringLiteral("no root element");
        return false;
    }
    return true;
}

// A missing tag gives a null element, not an error, so callers test isNull() where absence
// matters.
QDomElement firstBelowRoot(const QDomDocument &doc, const QString &tag)
{
    return doc.documentElement().elementsByTagName(tag).item(0).toElement();
}

// Keeps document order, and an empty File element still yields an empty string, so later entries
// keep their positions.
QStringList fileTexts(const QDomElement &parent)
{
    QStringList out;
    const QDomNodeList files = parent.elementsByTagName(QStringLiteral("File"));
    for (int i = 0; i < files.size(); ++i)
        out << files.item(i).toElement().text().trimmed();
    return out;
}

// The list is created by doc but not yet attached; the caller has to append it to that same
// document.
QDomElement fileList(QDomDocument &doc, const QString &tag, const QStringList &files)
{
    QDomElement list = doc.createElement(tag);
    for (const QString &file : files) {
        QDomElement e = doc.createElement(QStringLiteral("File"));
        e.appendChild(doc.createTextNode(file));
        list.appendChild(e);
    }
    return list;
}

} // namespace

// A null indices pointer leaves the ScanIndices element out, while an empty list writes an empty
// one. readJob() tells them apart only by hasScanIndices.
bool writeJob(const QString &path, const ScanSourceProperties &properties,
              const QStringList &inputs, const QStringList &outputs, const QList<qint64> *indices)
{
    QDomDocument doc(QStringLiteral("KTVYXXFile"));
    doc.appendChild(doc.createProcessingInstruction(
        QStringLiteral("xml"), QStringLiteral("version=\"1.0\" encoding=\"utf-8\"")));
    QDomElement root = doc.createElement(QStringLiteral("VYXXConvert"));
    doc.appendChild(root);
    root.appendChild(ScanSource::writeProperties(properties, doc));
    root.appendChild(fileList(doc, QStringLiteral("InputFiles"), inputs));
    // Without outputs the element is left out, so that readJob() reports hasOutputFiles as false.
    if (!outputs.isEmpty())
        root.appendChild(fileList(doc, QStringLiteral("OutputFiles"), outputs));
    if (indices) {
        QString text;
        // Each number is followed by a space: 3 and 7 give "3 7 ". readJob() trims the text before
        // splitting, or the last piece would be empty.
        for (qint64 i : *indices)
            text += QStringLiteral("%1 ").arg(i);
        QDomElement e = doc.createElement(QStringLiteral("ScanIndices"));
        e.appendChild(doc.createTextNode(text));
        root.appendChild(e);
    }
    QDomElement status = doc.createElement(QStringLiteral("ExitStatus"));
    status.appendChild(doc.createTextNode(QString::number(JOB_PENDING)));
    root.appendChild(status);
    return ktdefs::saveDomToFile(doc, path, 2);
}

// error may be null. On failure job keeps the parts read up to that point, so its content counts
// only when the result is true.
bool readJob(const QString &path, ScanSourceProperties &properties, Job &job, QString *error)
{
    job = Job();
    QDomDocument doc;
    QString why;
    if (!loadDocument(path, doc, why)) {
        if (error)
            *error = why;
        return false;
    }

    const QDomElement props = firstBelowRoot(doc, QStringLiteral("scanproperties"));
    job.hasProperties = !props.isNull();
    QString xml;
    {
        // The stream's scope ends before xml is logged, so all its output has arrived by then.
        QTextStream ts(&xml);
        props.save(ts, 1);
    }
    qDebug() << "Properties: " << job.hasProperties;
    qDebug().noquote() << xml;

    const QDomElement inputs = firstBelowRoot(doc, QStringLiteral("InputFiles"));
    job.hasInputFiles = !inputs.isNull();
    qDebug() << "Inputs: " << job.hasInputFiles;
    if (job.hasInputFiles)
        job.inputFiles = fileTexts(inputs);
    qDebug() << job.inputFiles;

    const QDomElement indices = firstBelowRoot(doc, QStringLiteral("ScanIndices"));
    job.hasScanIndices = !indices.isNull();
    const QString text = indices.text().trimmed();
    // An empty list names no scan: the job then covers every scan, as a job
    // without the element does (reading it as scan 0 would convert one scan).
    if (!text.isEmpty()) {
        const QStringList pieces = text.split(QLatin1Char(' '));
        // A scan named twice would be converted twice into one file; and a
        // list longer than the indices there are holds such a repeat.
        QSet<qint64> seen;
        for (const QString &piece : pieces) {
            bool ok = true;
            const qint64 v = piece.isEmpty() ? 0 : piece.toLongLong(&ok, 10);
            // Letters or a number too large for 64 bits clear ok; a negative or too large index is
            // caught by the range test. One bad piece rejects the whole job.
            if (!ok || v < 0 || v > kMaxScanIndex) {
                if (error)
                    *error = QStringLiteral("scan index \"%1\" is not a number in 0..%2")
                                 .arg(piece)
                                 .arg(kMaxScanIndex);
                return false;
            }
            if (seen.contains(v)) {
                if (error)
                    *error = QStringLiteral("scan index %1 is named twice").arg(v);
                return false;
            }
            seen.insert(v);
            job.scanIndices << v;
        }
    }
    qDebug() << "ScanIndices: " << job.scanIndices;

    const QDomElement outputs = firstBelowRoot(doc, QStringLiteral("OutputFiles"));
    job.hasOutputFiles = !outputs.isNull();
    if (job.hasOutputFiles) {
        qDebug() << "Outputs: " << true;
        job.outputFiles = fileTexts(outputs);
        qDebug() << job.outputFiles;
    }

    // Done last, so a job rejected for its indices leaves the caller's properties untouched. A job
    // without the element also leaves them as they were and still succeeds.
    if (job.hasProperties)
        ScanSource::readProperties(properties, props, &job.undecodable);
    return true;
}

bool writeExitStatus(const QString &path, int status)
{
    QDomDocument doc;
    QString why;
    if (!loadDocument(path, doc, why)) {
        qWarning() << "Can not open for read write or set content" << path << why;
        return false;
    }
    QDomElement e = firstBelowRoot(doc, QStringLiteral("ExitStatus"));
    if (e.isNull()) {
        qWarning() << "ExitStatus - No such DomElement" << path;
    } else {
        const QDomText t = doc.createTextNode(QString::number(status));
        // The old text is replaced, not added to, because text() joins all text nodes: a 0
        // appended after a 1 would read back as 10.
        if (e.firstChild().isNull())
            e.appendChild(t);
        else
            e.replaceChild(t, e.firstChild());
    }
    return ktdefs::saveDomToFile(doc, path, 2);
}

// A file that cannot be loaded counts as still pending, whereas a loaded file whose status is
// missing, empty or not a number counts as failed.
int readExitStatus(const QString &path)
{
    QDomDocument doc;
    QString why;
    if (!loadDocument(path, doc, why))
        return JOB_PENDING;
    bool ok = false;
    const int v = firstBelowRoot(doc, QStringLiteral("ExitStatus")).text().trimmed().toInt(&ok, 10);
    return ok ? v : JOB_FAILED;
}

} // namespace ktxml
