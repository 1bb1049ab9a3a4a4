#pragma once

#include "CStatus.h"
#include "mvc/MVCBase.h"

#include <QDockWidget>
#include <QList>
#include <QModelIndex>
#include <QPoint>
#include <QStringList>

#include <memory>

class ElementScan;
class ElementTableModel;
class MVCImportHelper;
class MVCImportViewTableModel;
class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QListWidget;
class QLineEdit;
class QMetricDoubleSpinBox;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSortFilterProxyModel;
class QSpinBox;
class QStandardItemModel;
class QTabWidget;
class QTableView;
class QTreeView;
class ScanRepresentationWidget;

// The dock in which scans come into the open project: one row per scan, the
// import options, and the worker that converts the rows waiting for import
// or merges a ready scan index. At the end the scans' states are recorded in
// the project's index and importDone tells the main window how to go on.
class QClusterTreeView;

class MVCImportView : public QDockWidget, public MVCViewBase, public CStatusAdapter
{
    Q_OBJECT

public:
    // session: the project the scans are imported into.
    explicit MVCImportView(ProjectSession *session, QWidget *parent = nullptr);
    ~MVCImportView() override;

    virtual bool isSortByName() { return sortByName; }
    virtual void setSortByName(bool value) { sortByName = value; }

    void clearViewBase() override;
    void updateElement(std::shared_ptr<Element> element) override;
    void removeElement(std::shared_ptr<Element> element) override;
    // A batch of updates (opening the dock on a project) fills the
    // registration tables behind their proxies and sorts them once at the end.
    void beginUpdate(bool enabled) override;
    void endUpdate() override;

    void setStatus(QString text, float progress, float total) override;

    int countScans(int statusMask);
    ScanRepresentationWidget *findScanWidget(const QString &name);
    QList<ScanRepresentationWidget *> rows();

    bool scansRegistered = true;
    QStringList standardViewFiles;
    QStringList scanIndexFiles;
    std::shared_ptr<MVCImportHelper> importHelper;

    QTabWidget *tw_import = nullptr;
    QListWidget *lw_scans = nullptr;
    QLineEdit *le_output = nullptr;
    QPushButton *pb_addFiles = nullptr;
    QPushButton *pb_start = nullptr;
    QProgressBar *progressBar = nullptr;
    QWidget *w_advanced = nullptr;
    QClusterTreeView *tv_cluster = nullptr;
    QStandardItemModel *clusterModel = nullptr;
    QComboBox *cb_projectType = nullptr;
    QLabel *l_numScans = nullptr;
    QWidget *w_unordered = nullptr;
    QWidget *w_ordered = nullptr;
    QWidget *w_riegl = nullptr;
    QWidget *w_zf = nullptr;
    QWidget *w_las = nullptr;
    QTableView *tv_regScans = nullptr;
    QTableView *tv_features = nullptr;
    QTableView *tv_features2 = nullptr;
    ElementTableModel *scanTableModel = nullptr;
    ElementTableModel *featureTableModel = nullptr;
    ElementTableModel *featureTableModel2 = nullptr;
    QSortFilterProxyModel *scanProxyModel = nullptr;
    QSortFilterProxyModel *featureProxyModel = nullptr;
    QSortFilterProxyModel *featureProxyModel2 = nullptr;

    QSpinBox *sp_zf_minintensity = nullptr;
    QSpinBox *sp_zf_maxintensity = nullptr;
    QMetricDoubleSpinBox *sp_zf_mindist = nullptr;
    QMetricDoubleSpinBox *sp_zf_maxdist = nullptr;
    QSpinBox *sp_zf_singlenum = nullptr;
    QMetricDoubleSpinBox *sp_zf_singledist = nullptr;
    QSpinBox *sp_zf_overload = nullptr;
    QCheckBox *cb_rieglPOP = nullptr;
    QCheckBox *cb_rieglRDBX = nullptr;
    QCheckBox *cb_flipscanH = nullptr;
    QCheckBox *cb_flipscanV = nullptr;
    QSpinBox *sp_las_minintensity = nullptr;
    QSpinBox *sp_las_maxintensity = nullptr;
    QSpinBox *sp_las_mincolor = nullptr;
    QSpinBox *sp_las_maxcolor = nullptr;
    QCheckBox *cb_las_filterbound = nullptr;
    QComboBox *cb_xyzseparator = nullptr;
    QComboBox *cb_ptx_orderRowCol = nullptr;
    QComboBox *cb_cubesize = nullptr;
    QComboBox *cb_maxerror = nullptr;
    QDoubleSpinBox *sb_scalefac = nullptr;
    QComboBox *cb_unit = nullptr;
    QMetricDoubleSpinBox *sp_shiftX = nullptr;
    QMetricDoubleSpinBox *sp_shiftY = nullptr;
    QMetricDoubleSpinBox *sp_shiftZ = nullptr;
    QCheckBox *cb_importCluster = nullptr;

signals:
    void importDone(int code, QString projectFile);

public slots:
    void onViewChange(int viewmode);
    void onViewChange() { onViewChange(0); }
    void onAddFiles(QStringList files);
    void onAdvanced();
    bool onStart();
    bool stopImport();
    void onFinished(int code);
    void SetProgressStatus(QString text, float progress, float total);
    void SetProgressStatus(QString text, float progress) { SetProgressStatus(text, progress, -1); }
    void SetProgressStatus(QString text) { SetProgressStatus(text, -1, -1); }
    void onManualChange(QModelIndex index);
    void onDoubleClicked(QModelIndex index);
    void resetImportGUIValues();
    void onContextMenuListViewRequest(const QPoint &pos);
    void onContextMenuTreeViewRequest(const QPoint &pos);
    void onContextMenuRequestScans(const QPoint &pos);
    void onContextMenuRequestFeatures(const QPoint &pos);
    void onColorizeScan(std::shared_ptr<ElementScan> selem, QString pfile = QString());
    void onSaveMultiPanos(QList<std::shared_ptr<Element>> slist);

public:
    // Connects the scan list's, cluster tree's and registration tables'
    // context menus.
    void installContextMenus();
    void exportRegistration();
    void openScanPanorama(std::shared_ptr<ElementScan> scan);
    void rebuildScanList(const QList<std::shared_ptr<Element>> &scans);
    void addScanRow(std::shared_ptr<ElementScan> scan);

private:
    void buildWidgets();
    QWidget *buildOptions();
    void fillProperties();
    void showPanels(int sourceType);

    bool sortByName = false;
    // Holds w_advanced.
    QScrollArea *optionsArea = nullptr;
    // Scan ids of the project index when the import started: the states the
    // import sets belong to the scans it added.
    QList<qint64> idsBeforeImport;

private:
    // Rebuilds the cluster tree once events are handled when the element,
    // changed or removed, alters its shape (the registration, a cluster or a
    // scan).
    void refreshClustersFor(const std::shared_ptr<Element> &element, bool removed);
    bool clusterRefreshPending = false;

    // The registration tables follow the project: the scans, the features
    // found on them, and the geodetic points.
    void showInTables(const std::shared_ptr<Element> &element);
    void dropFromTables(const std::shared_ptr<Element> &element);
    QList<MVCImportViewTableModel *> tableModels() const;
    // Set while the view repaints a row it was told of, so that the table's
    // change is not taken for the user's edit and announced back.
    bool refreshingTables = false;
    bool tablesHeld = false;
};
