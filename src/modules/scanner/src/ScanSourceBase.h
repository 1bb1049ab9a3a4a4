#pragma once

#include "ScanSource.h"
#include "ScanWriter.h"

#include <algorithm>
#include <atomic>
#include <memory>

namespace vyx {
class ScanLineBlock;
}

// The common ground of the reader plug-ins beneath the plug-in interface: the
// format's names, the properties, the import option, the stop request, which
// scan is loaded and where its next part starts, and the writing through a
// ScanWriter. A plug-in overrides what its format decides: how a file becomes
// scans (indexFile), their names, loading and reading them, and whatever of
// the rest differs from the defaults here (no grid, not in a scanner frame,
// neither intensity nor colour, no box, no inclinometer).
class ScanSourceBase : public ScanSource
{
public:
    // What the file dialogs and the plug-in manager know a format by.
    struct Format
    {
        int type = SST_NONE;
        QString name;
        QString filter;
        QStringList extensions; // lower case, no dot
    };

    // writer: how the format is written; none for a format that is only read.
    explicit ScanSourceBase(Format format, std::unique_ptr<ScanWriter> writer = nullptr);
    ~ScanSourceBase() override;

    void setProperties(const ScanSourceProperties &properties) override;
    bool hasFileExtensions() override { return true; }
    QString getFilterDescription() override { return m_format.filter; }
    int getType() override { return m_format.type; }
    int getMaxImporters() override { return 1; }
    int getImportOption() override { return m_importOption; }
    void setImportOption(int option) override { m_importOption = option; }
    void requestStop(bool stop) override { m_stop = stop; }
    // Drops the scans, the open files (closeFiles) and an unfinished output;
    // a plug-in that keeps more drops it too and calls this.
    void release() override;
    QStringList getExtensions() override { return m_format.extensions; }
    QString getName() override { return m_format.name; }
    bool isOriginBased(qint64 id) override;
    quint8 getScanStructure(qint64 id) override;
    void getBoundingBox(qint64 id, cv::Mat &min, cv::Mat &max) override;
    // Releases, then indexes every file in turn: one that cannot be read
    // fails the whole list, and so does a list without a scan.
    int open(QStringList &files) override;
    void getScanIDs(QList<qint64> &ids) override;
    QString getClusterName(qint64 id) override;
    void releaseScan(qint64 id) override;
    int initOutput(const QString &target, std::shared_ptr<vyx::ScanLineBlock> first) override;
    void writeScanLineBlock(std::shared_ptr<vyx::ScanLineBlock> block) override;
    int finalizeOutput(bool separated) override;
    bool hasReflectance(qint64 id) override;
    bool hasColor(qint64 id) override;
    bool isScanLoaded(qint64 id) override { return id >= 0 && id == m_loaded; }
    // Closes the files (closeFiles); the scans stay.
    void finishReading() override;
    void getInclinometer(qint64 id, cv::Mat &inclinometer) override;
    double getPointAccuracy(qint64 id) override;
    void getScanMotion(qint64 id, cv::Mat &motion) override;
    QString readFailure() override { return m_readFailure; }

    static constexpr int kSuccess = 64;
    static constexpr int kReadError = 0x400;
    static constexpr int kSaveError = 0x800;

protected:
    // Appends the scans of one file; false (with the reason logged) when the
    // file cannot be read at all.
    virtual bool indexFile(const QString &path);
    // Closes what reading opened; the next block opens it again.
    virtual void closeFiles() {}

    const ScanSourceProperties &properties() const { return m_properties; }
    bool stopRequested() const { return m_stop; }
    // The scan loadScan made ready, -1 for none; the part of it a block
    // that names none gets next (a column, or a point of a cloud).
    qint64 loadedScan() const { return m_loaded; }
    void setLoaded(qint64 id);
    qint64 nextPart() const { return m_next; }
    void setNextPart(qint64 next) { m_next = next; }
    // Keeps why reading failed for readFailure, unless an earlier failure
    // since the files were opened is kept already.
    void noteReadFailure(const QString &why)
    {
        if (m_readFailure.isEmpty())
            m_readFailure = why;
    }

private:
    Format m_format;
    std::unique_ptr<ScanWriter> m_writer;
    ScanSourceProperties m_properties;
    qint64 m_loaded = -1;
    qint64 m_next = 0;
    QString m_readFailure;
    int m_importOption = 0;
    std::atomic<bool> m_stop{false};
};

namespace scanlist {
// The entry of scan id in a plug-in's list, null when there is none.
template <class List> auto entry(List &list, qint64 id) -> decltype(&list[0])
{
    return id < 0 || id >= list.size() ? nullptr : &list[int(id)];
}

// What a question of one scan answers for id, of any scan for id -1.
template <class List, class Test> bool any(const List &list, qint64 id, Test test)
{
    if (id < 0)
        return std::any_of(list.begin(), list.end(), test);
    const auto *e = entry(list, id);
    return e && test(*e);
}
} // namespace scanlist

namespace scanblock {
// Makes the block's point layers rows x cols; reflectance and colour only
// where asked for, so that a missing layer tells the caller there is none.
void createLayers(vyx::ScanLineBlock &block, int rows, int cols, bool reflectance, bool colour);
// Empties the point layers: a block without points ends a scan, or, with a
// read error, tells that nothing of it can be used.
void releaseLayers(vyx::ScanLineBlock &block);
} // namespace scanblock
