#pragma once

#include <QDialog>
#include <QList>
#include <QStringList>

#include <opencv2/core/mat.hpp>

#include <memory>

class Element;
class ElementBaseSection;
class ElementCloudExport;
class ElementDist;
class ElementHeightPoint;
class ElementMerger;
class ElementMesh;
class ElementPhotoMatch;
class ElementScan;
class ElementSpaceWarp;
class ElementTransform;
class ElementVecLine;
class ElementVolume;
class ElementWeb;
class ProjectSession;
class QBoxLayout;
class QCloseEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMetricDoubleSpinBox;
class QMetricLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;

// A modal dialog working on one element of the open project.
class ElementDialog : public QDialog
{
    Q_OBJECT

public:
    // session: the project the element belongs to; without one the dialog
    // changes nothing.
    explicit ElementDialog(ProjectSession *session, QWidget *parent = nullptr);
    ~ElementDialog() override;

    virtual void setElement(std::shared_ptr<Element> element);
    std::shared_ptr<Element> getElement() const { return element_; }

    // The base name of the element's output file; empty when it has none.
    static QString getOutputBaseName(std::shared_ptr<Element> element);

public slots:
    void onAbort();

public:
    QPushButton *pb_ok = nullptr;
    QPushButton *pb_cancel = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override;
    // Ok and Cancel, right-aligned in a row added to layout.
    void addOkCancelRow(QBoxLayout *layout);

    ProjectSession *const session_;
    std::shared_ptr<Element> element_;
};

// Copies of an element: a number of copies shifted by an offset, or for a
// point-cloud export also square block exports covering its section.
class DuplicateDlg : public ElementDialog
{
    Q_OBJECT

public:
    explicit DuplicateDlg(ProjectSession *session, QWidget *parent = nullptr);
    ~DuplicateDlg() override;

    void setElement(std::shared_ptr<Element> element) override;

    // {name, output file} of the next free numbered copy of source in the
    // project the desktop has open; the dialog itself asks its own session.
    static QStringList getNewOutputs(std::shared_ptr<Element> source, QString name, int quantity,
                                     int &counter);

    QList<std::shared_ptr<Element>> duplicateSection(std::shared_ptr<ElementBaseSection> source,
                                                     int quantity, double offset, QString name);
    QList<std::shared_ptr<Element>> duplicateSpaceWarp(std::shared_ptr<ElementSpaceWarp> source,
                                                       int quantity, cv::Mat_<double> offset,
                                                       QString name);
    QList<std::shared_ptr<Element>> duplicateCloudExport(std::shared_ptr<ElementCloudExport> source,
                                                         int count, double blockSize, QString name);
    QList<std::shared_ptr<Element>> duplicateMerger(std::shared_ptr<ElementMerger> source,
                                                    int quantity, double offset, QString name);
    QList<std::shared_ptr<Element>> duplicateMesh(std::shared_ptr<ElementMesh> source, int quantity,
                                                  double offset, QString name);
    QList<std::shared_ptr<Element>> duplicatePhotoMatch(std::shared_ptr<ElementPhotoMatch> source,
                                                        int quantity, double offset, QString name);
    QList<std::shared_ptr<Element>> duplicateVolume(std::shared_ptr<ElementVolume> source,
                                                    int quantity, double offset, QString name);
    QList<std::shared_ptr<Element>> duplicateWeb(std::shared_ptr<ElementWeb> source, int quantity,
                                                 double offset, QString name);
    QList<std::shared_ptr<Element>> duplicateScan(std::shared_ptr<ElementScan> source, int quantity,
                                                  cv::Mat_<double> offset, QString name);
    QList<std::shared_ptr<Element>> duplicateHeightPoint(std::shared_ptr<ElementHeightPoint> source,
                                                         int quantity, cv::Mat_<double> offset,
                                                         QString name);
    QList<std::shared_ptr<Element>> duplicateDist(std::shared_ptr<ElementDist> source, int quantity,
                                                  double offset, QString name);
    QList<std::shared_ptr<Element>> duplicateVectorizerLine(std::shared_ptr<ElementVecLine> source,
                                                            int quantity, double offset,
                                                            QString name);
    QList<std::shared_ptr<Element>> duplicateTransform(std::shared_ptr<ElementTransform> source,
                                                       int quantity, double offset, QString name);

    // More blocks than this are refused: a small block size over a large
    // layout would otherwise fill the model with exports.
    static constexpr int kMaxBlocks = 10000;

public slots:
    void onDuplicate();

public:
    QStackedWidget *stack = nullptr;
    QLineEdit *le_name = nullptr;
    QLabel *l_poffset = nullptr;
    QMetricDoubleSpinBox *sp_duplicateoffset = nullptr;
    QMetricLabel *l_m1 = nullptr;
    QLabel *l_offset = nullptr;
    QMetricDoubleSpinBox *sp_offsetX = nullptr;
    QMetricDoubleSpinBox *sp_offsetY = nullptr;
    QMetricDoubleSpinBox *sp_offsetZ = nullptr;
    QMetricLabel *l_m2 = nullptr;
    QSpinBox *sb_number = nullptr;
    QLineEdit *le_namePW = nullptr;
    QRadioButton *rb_rasterizePW = nullptr;
    QRadioButton *rb_duplicatePW = nullptr;
    QMetricDoubleSpinBox *sb_blockSizePW = nullptr;
    QSpinBox *sb_quantityPW = nullptr;

private:
    // Common steps 1-3 of a numbered copy: created, filled from source and
    // given the project's defaults. Null without a project: nothing is copied.
    std::shared_ptr<Element> makeCopy(const std::shared_ptr<Element> &source, bool init);
    // getNewOutputs in the dialog's own project.
    QStringList nextOutputs(std::shared_ptr<Element> source, QString name, int quantity,
                            int &counter);
    QList<std::shared_ptr<Element>> plainCopies(const std::shared_ptr<Element> &source,
                                                int quantity, const QString &name);
};

// A new name for a processable element, its output file following it.
class RenameDlg : public ElementDialog
{
    Q_OBJECT

public:
    explicit RenameDlg(ProjectSession *session, QWidget *parent = nullptr);
    ~RenameDlg() override;

    void setElement(std::shared_ptr<Element> element) override;

public slots:
    void onRename();

public:
    QLineEdit *le_name = nullptr;
};
