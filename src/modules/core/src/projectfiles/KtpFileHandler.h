#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QList>
#include <QString>
#include <QStringList>

#include <opencv2/core.hpp>

#include <memory>

class ElementBaseSection;

// A project file (.ktp) in memory: the project's name, operator and kind, its
// scan indexes and its layout files, and the folders beside it. The document
// reaches the disk only through saveXMLFile and the normalising save of
// readXMLFile. Used by one thread at a time; threads working on one project
// each build their own handler.
class KtpFileHandler
{
public:
    explicit KtpFileHandler(const QString &path = QString());

    bool readXMLFile(const QString &path);
    // A non-empty path becomes the handler's path.
    bool saveXMLFile(const QString &path = QString());
    QString getFilePath() const { return path; }
    double getVersion() const;
    void setVersion(double version);

    QString getProjectName() const;
    void setProjectName(const QString &name);
    QString getOperator() const;
    void setOperator(const QString &name);
    QString getComments() const;
    int getProjectType() const;
    void setProjectType(int type);
    static QString projectTypeToString(int type);

    // The absolute paths of the project's scan indexes (.vyxx entries only).
    QStringList getScanSourcePaths() const;
    void addScanSourcePath(const QString &path, int scanSourceType);
    void removeSourcePath(const QString &path);

    // view: a projection flag; when not 0 only layouts whose first layer shows
    // that view are listed.
    bool getLayoutReferences(QStringList &names, QStringList &paths, QList<bool> &standard,
                             int view = 0, bool standardOnly = false) const;
    // Whether the project lists the layout file at zybPath, standard or not.
    bool listsLayout(const QString &zybPath) const;
    bool addLayoutReference(const QString &name, const QString &zybPath, bool standard);
    bool removeLayoutReference(const QString &zybPath);
    bool isStandardView(const QString &zybPath) const;

    // Folders beside the project file, each ending in "/".
    QString getPointCloudFolder() const;
    QString getResultFolder() const;
    QString getOrthoFolder() const;
    QString get3DFolder() const;
    QString getDocumentationFolder() const;
    bool createResultFolders();
    QStringList getOrthoLayoutFiles() const;

    // Deletes the project's folders (or, with removeFolders false, their
    // contents) and the project file. Acts only on a file that is a project.
    static bool removeProject(const QString &ktpPath, bool removeFolders);
    // A standard-view layout section whose box holds every scan position with
    // the margin; defined in KtpLayoutSettings.cpp.
    static std::shared_ptr<ElementBaseSection>
    getLayoutSettings(QStringList inputFiles, QString ktpPath, QList<qint64> usedScans,
                      QList<cv::Mat_<double>> motions, QStringList scanNames, QString zybPath,
                      int view, double margin);

private:
    QDomElement projectElement() const;
    QString projectChildText(const QString &tag) const;
    void setProjectChildText(const QString &tag, const QString &text);
    QString resolve(const QDomElement &pathElement, const QString &text,
                    const char *function) const;
    QString folderBase() const;

    QString path;
    QDomDocument doc;
    // A file that exists but was refused on reading (a newer version, not
    // XML, empty): no save through this handler may replace it.
    QString refusedPath;
};
