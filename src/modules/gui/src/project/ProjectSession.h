#pragma once

#include <QDomElement>
#include <QObject>
#include <QStringList>

#include <memory>

#include <opencv2/core/mat.hpp>

#include "elements/ElementRegistration.h"
#include "project/ProjectPresence.h"

class Element;
class ElementBaseSection;
class ElementScan;
class ElementTransform;
class KtpFileHandler;
class MVCControllerBase;
class MVCModelBase;
class ProjectManager;
namespace vyx {
class VYXx;
}

// The open project as views and dialogs work on it: the element model and
// its controller, the project file and the scan index (kept in OpenProject,
// where processing tasks read them from their own threads), the layout files
// open views hold, and what the project's elements take from it. The project
// manager owns one and hands it to the views it registers; a view reaches it
// through MVCViewBase::getSession.
class ProjectSession : public QObject
{
    Q_OBJECT

public:
    explicit ProjectSession(ProjectManager *manager, QObject *parent = nullptr);
    ~ProjectSession() override;

    // The hub that opens, closes and saves the session's views and runs its
    // panoramas: what a view asks beyond the project's state.
    ProjectManager *getManager() const { return manager; }

    MVCControllerBase *getController() const { return controller; }
    void setController(MVCControllerBase *value) { controller = value; }
    MVCModelBase *getModel() const { return model; }
    // The model learns its session, so a view registered on it finds it.
    void setModel(MVCModelBase *value);
    // The model's scans among ids that the user disabled, saved or not.
    QList<std::shared_ptr<ElementScan>> disabledScans(const QList<qint64> &ids) const;

    std::shared_ptr<KtpFileHandler> getKtpHandler() const;
    // Marks the project as open here; a project another program has open
    // too is told by isOpenElsewhere until the next project is set.
    void setKtpHandler(std::shared_ptr<KtpFileHandler> handler);
    bool isOpenElsewhere() const { return openElsewhere; }
    // Whether another program has the project open now.
    bool isOpenElsewhereNow() const { return presence.othersHold(); }
    std::shared_ptr<vyx::VYXx> getVYXx() const;
    void setVYXx(std::shared_ptr<vyx::VYXx> index);

    bool isLockedFile(QString file);
    bool requestLockFile(QString file);
    bool releaseLockFile(QString file);

    // The project's one registration element: created when missing; when
    // the model holds several, the first takes in the others' children and
    // the others go, so no scan leaves the model.
    std::shared_ptr<ElementRegistration> getRegistrationElement();
    std::shared_ptr<ElementScan> getOriginScan();
    std::shared_ptr<ElementTransform> getVirtualScansTransform();
    // An empty scan takes the origin from every scan.
    bool setOrigin(std::shared_ptr<ElementScan> scan);
    // An empty scan means every feature and geodetic point of the project.
    void clearFeatures(std::shared_ptr<Element> scan);
    // After asking; true when jobs were added.
    bool addFeatureFindJobs(bool checkWanted);

    // The scan index into the model, when a project opens.
    bool importRegistrationTag(std::shared_ptr<vyx::VYXx> index);
    bool importScansTag(std::shared_ptr<vyx::VYXx> index);
    bool importGeodeticsTag(std::shared_ptr<vyx::VYXx> index);
    // Writes the registration into the scan index and saves it; false when
    // there is no model or index or the index could not be written. What
    // the save took in of another program's saves meanwhile comes into the
    // model (takeInIndexChanges), so the views show what the file holds and
    // the next save does not write the old values back as this program's.
    bool saveRegistration();
    // The scan entries another program's save changed, added or removed, as
    // the last save of the index took them in, into the model.
    void takeInIndexChanges(vyx::VYXx &index);
    // The open index as the user left it, saved or not, for the jobs started
    // now: the model's registration state (disabled scans, poses, clusters,
    // features) goes into the index in memory, which tasks read, and the
    // index is written to a private file beside the one on disk, which scan
    // sources read instead (ScanSource property "ssp_indexCopies"). The file
    // goes when the last holder lets go; null without model or index, or
    // when the copy cannot be written.
    std::shared_ptr<const QString> takeIndexCopy();
    // Only the first half of that: the model's registration state into the
    // index in memory, which nothing writes to disk until a save.
    bool syncIndex();
    // Our own files that a killed program left beside the project's files
    // (unfinished saves and job copies of the index), removed on opening.
    void removeLeftovers();
    bool clearRegistration();
    // A scan that leaves the project leaves the used-scan list of every job
    // and element that names it, so none of them reads a later scan under
    // its id. An empty list reads every scan: a list that named only this
    // one keeps it, and its job fails as before rather than read them all.
    void forgetScanInJobs(qint64 id);

    void refreshScanColors();
    void selectionToClipboard();
    // A new element's defaults from the open project.
    void initElement(std::shared_ptr<Element> element);
    // The layouts the user made (a duplicated or renamed layout job, once
    // its layout is written) are listed in the project file as the standard
    // views are, as custom layouts, so that they come back with the
    // project; a job the user deletes is no longer listed. The project file
    // is saved at once; false, logged, when it cannot be.
    bool listLayout(const std::shared_ptr<ElementBaseSection> &job);
    bool unlistLayout(const std::shared_ptr<ElementBaseSection> &job);
    // The custom layouts the project file lists, as done jobs into the
    // model; layouts of this project that an earlier version left in its
    // layout folder unlisted are listed first. The number brought back.
    int restoreLayoutJobs();
    // A name and output file for the next of quantity copies of source that
    // no element of the model uses; counter counts on from the last one.
    QStringList newOutputs(std::shared_ptr<Element> source, QString name, int quantity,
                           int &counter);

private:
    // The model's registration state into the index document.
    void writeRegistration(vyx::VYXx &index);
    // The registration and geodetic point tags as the model gives them,
    // made in the index's document but not put into it, and their text.
    struct RegistrationTags
    {
        QDomElement registration;
        QDomElement geodetics;
        QString text;
    };
    RegistrationTags registrationTags(vyx::VYXx &index);
    // A scan element of the index's entry id, in its cluster and with its
    // features; null when no scan element can be made.
    std::shared_ptr<ElementScan> scanFromIndex(vyx::VYXx &index, qint64 id, const QString &name,
                                               const cv::Mat &motion, bool registered,
                                               qint64 panoLayers);
    // What the index's entry id holds of the registration into scan: status,
    // pose, upright, cluster and features.
    void applyIndexEntry(vyx::VYXx &index, qint64 id, const std::shared_ptr<ElementScan> &scan,
                         bool registered);
    QString outputPathFor(std::shared_ptr<Element> element);
    bool isOutputTaken(const QString &candidate);

    ProjectManager *const manager;
    MVCControllerBase *controller = nullptr;
    MVCModelBase *model = nullptr;
    QStringList lockedFiles;
    ProjectPresence presence;
    QString presencePath;
    bool openElsewhere = false;
    // The registration and geodetic points as this model gave them once a
    // save took the other program's in: while the model's are still these,
    // the index keeps the other program's.
    QString registrationBaseline;
};
