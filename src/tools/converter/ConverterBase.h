#pragma once

#include "OutputStaging.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

class ScanSource;

// The converter's driver: everything one run of the program works on, from
// the command line or a KTXML job file, and the roads that end the run.
class ConverterBase
{
public:
    ConverterBase();

    // Phase one opens the input through the layout task to learn its scans;
    // phase two converts the chosen scans into VYX files and an index.
    bool convert2VYX();

    // The job named by the first input file; false when it does not read, or
    // with the reason in exitText when it reads but names targets it cannot.
    bool fromKTXML();
    // Writes status into every ".ktxml" input; true when all were saved.
    bool setKTXMLStatus(int status);

    // Serves the desktop application over the two queues until a command
    // stops the server; its result is the exit code.
    int startIPCMode(const QString &receiveQueue, const QString &replyQueue);
    // Creates the KTP project at ktpPath (an old one is removed first) and
    // points destination at its scan index.
    bool createProject(const QString &ktpPath, int projectType);
    // Makes the output's folder with its missing parents; a run that fails
    // removes again those it made that are still empty. False with why.
    bool makeOutputFolder(const QString &folder, QString *why);

    // Checks a scan index and every scan file it names, as -p does; false
    // with the reason logged.
    static bool checkIndex(const QString &path);

    // Logs the exit text, reports to job files, stops and joins the task
    // threads, releases scan sources and plug-ins, and ends the process.
    [[noreturn]] void vyxExit(int code);

    QMap<QString, QVariant> properties;
    QStringList inputFiles;
    QStringList sourceFiles;
    QVector<qint64> scanIndices;
    QStringList scanOutputs;
    QString destination;
    // Where the run builds its output until it has succeeded; destination and
    // scanOutputs name the final places.
    OutputStaging staging;
    // The exit line of a failed run when the code's own text would mislead
    // (code 9 speaks of the output, code 2 asks for the help text).
    QString exitText;

private:
    // Folders makeOutputFolder made, the deepest first.
    QStringList madeFolders;

    // Phase two: the chosen scans into VYX files and a new index.
    bool convertScans();
    // Whether every chosen scan names a scan of the source, once; the
    // reason in exitText when not.
    bool checkScanIndices(ScanSource &source);
    // Scan indexes among the sources must read whole: a scan that does not
    // would be converted short. The reason in exitText when one does not.
    bool checkSourceIndexes();
    // The job's output files, relative ones taken from the job file's folder;
    // false with the reason in exitText when one lies outside the folder of
    // the output index or is a file the run reads or writes as its index.
    bool resolveJobOutputs(const QStringList &outputs, const QString &jobFolder);

    // The job file whose content this run actually used; only it can be
    // reported as done.
    QString jobRead;
};
