#pragma once

#include "ScanSourceBase.h"

#include <QDebug>

// The scans of a plug-in as a list of its own entries, numbered from 0 in the
// order the files give them. An entry has at least the file it stands in, its
// name and an error, empty while the scan can be read. Base is
// ScanSourceBase or one of its kinds (PointCloudSource).
template <class Entry, class Base = ScanSourceBase> class ScanListSource : public Base
{
public:
    using Base::Base;

    void release() override
    {
        Base::release();
        m_scans.clear();
    }
    int getScanCount() override { return m_scans.size(); }
    QString getScanName(qint64 id) override
    {
        const Entry *e = scan(id);
        return e ? e->name : QString();
    }

protected:
    Entry *scan(qint64 id) { return scanlist::entry(m_scans, id); }
    const Entry *scan(qint64 id) const { return scanlist::entry(m_scans, id); }
    // Asks test of scan id, or whether any scan passes it for id -1.
    template <class Test> bool anyScan(qint64 id, Test test) const
    {
        return scanlist::any(m_scans, id, test);
    }
    // The scan loadScan may load: null, with the reason logged, when there
    // is none or when indexing found it unreadable.
    Entry *scanToLoad(qint64 id)
    {
        Entry *e = scan(id);
        if (!e)
            qWarning() << this->getName() << ": no scan" << id;
        else if (!e->error.isEmpty())
            qWarning() << this->getName() << ": scan" << id << "of" << e->file << ":" << e->error;
        return e && e->error.isEmpty() ? e : nullptr;
    }
    // Names the scans one file gave, from first on, after the file (and a
    // number when it gave several), and records their motions.
    void finishFile(int first, const QString &base)
    {
        const int count = m_scans.size() - first;
        for (int i = first; i < m_scans.size(); ++i) {
            m_scans[i].name =
                count == 1 ? base : QStringLiteral("%1_%2").arg(base).arg(i - first + 1);
            cv::Mat motion;
            this->getScanMotion(i, motion);
            this->motions.insert(i, motion);
        }
    }
    // The converter opens its input twice, to learn the scans and to convert
    // them: an unchanged file (the same identity, read the same way) gives
    // the scans it gave last time again, without being read. True when it did.
    bool reuseIndexed(const QString &path, const QString &how, const QString &identity)
    {
        if (identity.isEmpty() || m_lastIndexed.path != path || m_lastIndexed.how != how ||
            m_lastIndexed.identity != identity || m_lastIndexed.scans.isEmpty())
            return false;
        const int first = m_scans.size();
        m_scans.append(m_lastIndexed.scans);
        for (int i = first; i < m_scans.size(); ++i) {
            cv::Mat motion;
            this->getScanMotion(i, motion);
            this->motions.insert(i, motion);
        }
        return true;
    }
    // Keeps the scans from first on as what the file gave; they outlive release().
    void keepIndexed(const QString &path, const QString &how, const QString &identity, int first)
    {
        m_lastIndexed.path = path;
        m_lastIndexed.how = how;
        m_lastIndexed.identity = identity;
        m_lastIndexed.scans = m_scans.mid(first);
    }

    QList<Entry> m_scans;

private:
    struct
    {
        QString path;
        QString how;
        QString identity;
        QList<Entry> scans;
    } m_lastIndexed;
};
