#pragma once

#include <QStringList>
#include <QThread>

#include <atomic>

class QProgressBar;

// A worker thread that runs one file-system job over a list of source paths:
// copies them into a destination (mode 0), removes them (mode 1) or only
// counts their files and bytes (mode 2). Progress goes out through the two
// signals; the job cannot be cancelled. Owners set the fields before
// startJob and read the results once the thread has finished.
class CopyDir : public QThread
{
    Q_OBJECT

public:
    explicit CopyDir(QObject *parent);
    ~CopyDir() override;

    // Adds a source unless the same string is listed already.
    void addPath(QString path);
    void startJob(int mode);
    QStringList getSources() const { return sources_; }

    virtual bool isLogging() { return logging_; }
    virtual void setLogging(bool value) { logging_ = value; }
    virtual int getMode() { return mode_; }
    virtual void setMode(int value) { mode_ = value; }
    virtual QString getDestination() { return destination_; }
    virtual void setDestination(QString value) { destination_ = value; }
    virtual bool isOverwrite() { return overwrite_; }
    virtual void setOverwrite(bool value) { overwrite_ = value; }
    virtual bool getSpareFlag() { return spareFlag_; }
    virtual void setSpareFlag(bool value) { spareFlag_ = value; }
    virtual bool isRemoveSelf() { return removeSelf_; }
    virtual void setRemoveSelf(bool value) { removeSelf_ = value; }
    virtual QStringList getSuffixes() { return suffixes_; }
    virtual void setSuffixes(QStringList value) { suffixes_ = value; }
    virtual int getErrorCode() { return errorCode_; }
    virtual void setErrorCode(int value) { errorCode_ = value; }
    virtual int getFileCount() { return fileCount_; }
    virtual void setFileCount(int value) { fileCount_ = value; }
    virtual qint64 getByteCount() { return byteCount_; }
    virtual void setByteCount(qint64 value) { byteCount_ = value; }
    virtual int getCurrentCount() { return currentCount_; }
    virtual void setCurrentCount(int value) { currentCount_ = value; }

    // Whether destination is source itself or lies below it.
    static bool isInsideSource(const QString &source, const QString &destination);

signals:
    void valueChanged(int value);
    void maximumChanged(int max);

protected:
    void run() override;

private:
    void countFiles(const QString &path, int *files, qint64 *bytes);
    bool copyDir(const QString &from, const QString &to);

    bool logging_ = true;
    int mode_ = 0;
    QString destination_;
    bool overwrite_ = false;
    bool spareFlag_ = false;
    bool removeSelf_ = false;
    QStringList suffixes_;
    // Written by the worker, read by the owner after the end; the counts are
    // also polled while the job runs.
    int errorCode_ = 0;
    std::atomic<int> fileCount_{0};
    qint64 byteCount_ = 0;
    std::atomic<int> currentCount_{0};
    QProgressBar *progressBar_ = nullptr;
    QStringList sources_;
};
