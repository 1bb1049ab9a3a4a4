#pragma once

#include "CStatus.h"
#include "mvc/MVCBase.h"

#include <QList>
#include <QStringList>
#include <QWidget>

#include <opencv2/core/mat.hpp>

#include <memory>

class DoublePrecTableItemDelegate;
class ElementBaseSection;
class ElementTransform;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QGroupBox;
class QLabel;
class QMetricDoubleSpinBox;
class QMetricLabel;
class QPushButton;
class QSortFilterProxyModel;
class QStandardItemModel;
class QTableView;

// Computes the transformation between surveyed reference points and the same
// points measured in the project's cloud, and applies it to the project:
// re-aligned in place, or resampled into a new project by a job.
class TransformCalculator : public QWidget, public MVCViewBase, public CStatusAdapter
{
    Q_OBJECT

public:
    // session: the project whose points are matched and which the result is
    // applied to; without one nothing is applied.
    explicit TransformCalculator(ProjectSession *session, QWidget *parent = nullptr);
    ~TransformCalculator() override;

    // The view shows no model elements.
    void clearViewBase() override {}
    void updateElement(std::shared_ptr<Element>) override {}
    void removeElement(std::shared_ptr<Element>) override {}
    void beginUpdate(bool) override {}
    void endUpdate() override {}

    // Replaces a point table: positions in metres, one name per point (an
    // empty name shows the row number).
    void setTablePoints(QStandardItemModel *model, const QList<cv::Mat_<double>> &points,
                        const QStringList &names);
    // Rebuilds the element's point lists from the two point tables.
    void storePointsInElement();
    void swapRows(QStandardItemModel *model, int a, int b);
    // The protocol of the last calculation in the project's documentation
    // folder; false when the file cannot be written.
    bool writeProtocol();
    // The path the protocol of this minute goes to.
    QString protocolPath() const;

    std::shared_ptr<ElementTransform> element() const { return element_; }

    QStandardItemModel *refModel_ = nullptr;
    QStandardItemModel *scanModel_ = nullptr;
    QStandardItemModel *deltaModel_ = nullptr;

    QGroupBox *groupBox = nullptr;
    QGroupBox *groupBox_2 = nullptr;
    QGroupBox *groupBox_5 = nullptr;
    QTableView *tw_refxyz = nullptr;
    QTableView *tw_scanxyz = nullptr;
    QTableView *tw_delta = nullptr;
    QPushButton *pb_ref_up = nullptr;
    QPushButton *pb_ref_do = nullptr;
    QPushButton *pb_hp_up = nullptr;
    QPushButton *pb_hp_do = nullptr;
    QPushButton *pb_refxyz = nullptr;
    QPushButton *pb_updatepoints = nullptr;
    QPushButton *pb_clear = nullptr;
    QCheckBox *cb_3dpoints = nullptr;
    QCheckBox *cb_spheres = nullptr;
    QCheckBox *cb_targets = nullptr;
    QCheckBox *cb_points = nullptr;
    QGroupBox *gb_transform = nullptr;
    QComboBox *cb_transformationType = nullptr;
    QMetricDoubleSpinBox *sp_maxdiffauto = nullptr;
    QPushButton *pb_find = nullptr;
    QLabel *l_newProject = nullptr;
    QCheckBox *cb_Helmert = nullptr;
    QPushButton *pb_calc = nullptr;
    QCheckBox *cb_newProject = nullptr;
    QPushButton *pb_align = nullptr;
    QLabel *label_2 = nullptr;
    QLabel *label_3 = nullptr;
    QMetricDoubleSpinBox *sp_X = nullptr, *sp_Y = nullptr, *sp_Z = nullptr;
    QMetricDoubleSpinBox *sp_sX = nullptr, *sp_sY = nullptr, *sp_sZ = nullptr;
    QDoubleSpinBox *sp_omega = nullptr, *sp_phi = nullptr, *sp_kappa = nullptr;
    QDoubleSpinBox *sp_sOmega = nullptr, *sp_sPhi = nullptr, *sp_sKappa = nullptr;
    QDoubleSpinBox *sp_scale = nullptr, *sp_sscale = nullptr, *sp_sigma0 = nullptr;
    QMetricDoubleSpinBox *sp_rms = nullptr;
    QMetricLabel *label_11 = nullptr, *label_12 = nullptr, *label_13 = nullptr, *label_23 = nullptr;
    QLabel *label_14 = nullptr, *label_15 = nullptr, *label_16 = nullptr, *label_20 = nullptr,
           *label_17 = nullptr, *label_25 = nullptr;

public slots:
    void updateMetric(QString key);
    void onGui();
    void onApply();
    void onImportPoint3D();
    void onImportReference();
    void onSelChanged();
    void onFindConstellation();
    bool onCalculate();
    void onContextMenuRequest(QPoint pos);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildForm();
    void newElement();
    void enableSearch();
    void resetParameters();
    void exportTable(QStandardItemModel *model);
    QString formatLength(double metres) const;
    double cellMetres(QStandardItemModel *model, int row, int column) const;
    QStandardItemModel *sourceOf(QTableView *table) const;
    std::shared_ptr<ElementBaseSection> topStandardView() const;

    std::shared_ptr<ElementTransform> element_;
    int unit_ = 0;
    DoublePrecTableItemDelegate *delegate_ = nullptr;
    QSortFilterProxyModel *refProxy_ = nullptr;
    QSortFilterProxyModel *scanProxy_ = nullptr;
    QSortFilterProxyModel *deltaProxy_ = nullptr;
    // Covariance of the last calculation's parameters, about the centroids.
    cv::Mat covariance_;
};
