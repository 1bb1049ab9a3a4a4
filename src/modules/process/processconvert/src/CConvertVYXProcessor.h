#pragma once

#include "CConvertProcessor.h"

#include <QDomElement>
#include <QElapsedTimer>
#include <QMap>
#include <QSet>

#include <deque>
#include <future>

class ElementConvert;
namespace vyx {
class VYXWriter;
}

// The conversion stage of row/column ordered scans: one VYX file per scan,
// its preview image and its entry in the element's scan index.
class CConvertVYXProcessor : public CConvertProcessor
{
public:
    CConvertVYXProcessor();
    ~CConvertVYXProcessor() override;

    // Ends every scan still open; a scan whose blocks did not all arrive is
    // dropped with its file and index entry.
    void finalizeCurrentScan() override;
    void processScanData(std::shared_ptr<vyx::ScanLineBlock> block) override;
    bool writeData(std::shared_ptr<vyx::ScanLineBlock> block) override;
    bool initializeNewScan(std::shared_ptr<vyx::ScanLineBlock> block) override;

    void createScanEntry(std::shared_ptr<vyx::ScanLineBlock> block);
    void filterBlock(std::shared_ptr<vyx::ScanLineBlock> block);
    static QList<std::shared_ptr<vyx::ScanLineBlock>>
    splitBlock(std::shared_ptr<vyx::ScanLineBlock> block, int blockRow, int blockCol);
    void finishScanEntry(std::shared_ptr<vyx::ScanLineBlock> block);
    // Fills invalid cells with the mean of their valid 3x3 neighbours.
    static void fillInvalidCells(std::shared_ptr<vyx::ScanLineBlock> block);

    // The writer of the current scan.
    std::shared_ptr<vyx::VYXWriter> writer;
    QDomElement scanEntry;

private:
    // Scans may arrive interleaved, so every open scan keeps its own writer,
    // preview and count of cells received.
    struct ScanState
    {
        std::shared_ptr<vyx::VYXWriter> writer;
        QDomElement entry;
        QImage preview;
        QString path;
        qint64 cellsSeen = 0;
        qint64 cellsTotal = 0;
        bool failed = false;
        quint32 failure = 0;
        bool finished = false;
    };

    void select(qint64 id);
    void endScan(qint64 id);
    // Saves the index when enough has changed since its last save (or,
    // with force, when anything has); false when the save failed.
    bool saveIndex(bool force);
    // Waits for the oldest preview being written and names it in the index.
    void takePreview();
    void failScan(qint64 id, quint32 code);
    void addError(quint32 code);
    std::shared_ptr<ElementConvert> convertElement() const;

    QMap<qint64, ScanState> m_scans;
    // Scans already ended: their later blocks must not start them again.
    QSet<qint64> m_ended;
    // Scans ended since the index was last saved, and what that save took.
    int m_unsaved = 0;
    qint64 m_lastSaveNs = 0;
    QElapsedTimer m_sinceSave;
    // Previews being encoded and written on threads of their own, oldest first.
    struct Preview
    {
        qint64 id = -1;
        QString path;
        std::future<bool> written;
        std::promise<bool> keep; // whether the scan was completed
    };
    std::deque<Preview> m_previews;
    // Starts encoding and writing the preview of the scan written to vyxPath.
    Preview startPreview(qint64 id, const QImage &image, const QString &vyxPath);
    QList<std::shared_ptr<vyx::VYXWriter>> m_idleWriters;
};
