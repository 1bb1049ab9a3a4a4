#pragma once

#include "mvc/MVCBase.h"
#include "widgets/QFullScreenAdapter.h"

#include <QMap>
#include <QWidget>

#include <memory>

class ElementScan;
class MVCAdjGraphView;
class MVCPanoViewer2d;
class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSplitter;
class QStandardItemModel;
class QToolButton;

// The registration editor: two scans picked in two combo boxes shown side by
// side as panoramas, a quality figure for the pair, a cloud-to-cloud search
// between them, and the adjustment graph of all scans below. While a search
// runs the two scans stay as they are and the window stays open, since the
// search reads the panoramas' layer caches.
class MVCRegistrationView : public QWidget, public MVCViewBase, public QFullScreenAdapter
{
    Q_OBJECT

public:
    explicit MVCRegistrationView(QWidget *parent = nullptr);
    ~MVCRegistrationView() override;

    void clearViewBase() override;
    void updateElement(std::shared_ptr<Element> element) override;
    void removeElement(std::shared_ptr<Element> element) override;
    void setModel(MVCModelBase *model) override;

    // The first scan of that exact name in ascending scan id order.
    std::shared_ptr<ElementScan> findScan(QString name);
    void updateQuality(std::shared_ptr<ElementScan> left, std::shared_ptr<ElementScan> right);
    // True while the cloud-to-cloud search started here runs.
    bool isSearching() const { return searching; }

    QComboBox *cb_left = nullptr;
    QToolButton *tb_leftUp = nullptr;
    QToolButton *tb_leftDown = nullptr;
    MVCPanoViewer2d *mvc2d_leftview = nullptr;
    QComboBox *cb_right = nullptr;
    QToolButton *tb_rightUp = nullptr;
    QToolButton *tb_rightDown = nullptr;
    MVCPanoViewer2d *mvc2d_rightview = nullptr;
    QLabel *label = nullptr;
    QProgressBar *pb_quality = nullptr;
    QPushButton *pb_searchCorres = nullptr;
    QPushButton *pb_searchC2C = nullptr;
    MVCAdjGraphView *w_adjeditor = nullptr;

public slots:
    void onScanSelectSwitch();
    void onScanSelectChanged(QString name);
    void setScanSelection(std::shared_ptr<ElementScan> left, std::shared_ptr<ElementScan> right);
    void fitInView();
    void onSearchCorrespondences();
    void onSearchC2C();
    void onBackgroundAvailable();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void setupForm();
    void updateArrowButtons();
    // Stops a running search and waits for it: nothing the search reads may
    // be cleared or deleted under it.
    void stopSearch();

    // Keyed by the full 64-bit scan id.
    QMap<qint64, std::shared_ptr<ElementScan>> scanMap;
    QStandardItemModel *scanListModel = nullptr;
    bool searching = false;
};
