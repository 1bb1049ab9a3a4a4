#pragma once

#include "foundation/ktdefsHelper.h"

#include <QDialog>
#include <QList>
#include <QStringList>

#include <opencv2/core/mat.hpp>

class QComboBox;
class QLabel;
class QLineEdit;
class QMetricDoubleSpinBox;
class QPushButton;
class QTableWidget;
class QTextStream;

// Reads point positions, names and optional normals from a coordinate file:
// a text file of numbers whose separators are detected or chosen, or a
// drawing whose height points are taken. The user gives each column a role
// in the preview and picks unit, handedness and shift before importing.
class CoordFileImportDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CoordFileImportDialog(QWidget *parent = nullptr);
    ~CoordFileImportDialog() override;

    // An empty path or a folder shows the dialog; a file is read with the
    // detected separators and its columns in their preset roles. The lists
    // are replaced; the result is the number of positions.
    static int importCoordFile(QString path, QList<cv::Mat_<double>> &positions, QStringList &names,
                               QList<cv::Mat_<double>> &normals, int maxRows);

    int readFile2GUI(QString path);
    int readDWG2GUI(QString path);
    void setInputEnabled(bool enabled);

    QList<cv::Mat_<double>> getPositions() const { return positions_; }
    QList<cv::Mat_<double>> getNormals() const { return normals_; }
    QStringList getNames() const { return names_; }
    void setMaxRows(int rows) { maxRows_ = rows; }
    int getColumnSeparator() const { return columnSeparator_; }
    int getDecimalSeparator() const { return decimalSeparator_; }
    // Every row read, also those beyond the preview.
    int rowCount() const { return rows_.size(); }

    // The preview shows at most this many rows; the import takes them all.
    static constexpr int kPreviewRows = 300;

    QLineEdit *le_fpath = nullptr;
    QPushButton *pb_file = nullptr;
    QComboBox *cb_inputcoordsystem = nullptr;
    QComboBox *cb_colSeperator = nullptr;
    QComboBox *cb_decSeperator = nullptr;
    QMetricDoubleSpinBox *sp_shiftX = nullptr;
    QMetricDoubleSpinBox *sp_shiftY = nullptr;
    QMetricDoubleSpinBox *sp_shiftZ = nullptr;
    QLabel *metriclabel_2 = nullptr;
    QComboBox *cb_importunit = nullptr;
    QLabel *l_feedback = nullptr;
    QPushButton *pb_import = nullptr;
    QPushButton *pb_abort = nullptr;
    QTableWidget *tw_columnOrder = nullptr;

public slots:
    void onButton();
    int importFile(QString path, ktdefs::COORDSYSTEM system);
    int importFile(QString path);

private:
    void buildForm();
    void fileStructure(QTextStream &stream);
    void readFile(QTextStream &stream, QList<QStringList> &rows);
    void read2Table(QList<QStringList> &rows);
    void clearTable();
    // Clears what an earlier read left and remembers the file's folder;
    // false for no file.
    bool startReading(const QString &path);
    // Shows the rows read in the table, or emptyText when there are none.
    int showRows(const QString &emptyText);

    QList<cv::Mat_<double>> positions_;
    QList<cv::Mat_<double>> normals_;
    QStringList names_;
    QList<QStringList> rows_;
    int maxRows_ = 1000;
    QStringList columnRoles_;
    int columnSeparator_ = 0;
    int decimalSeparator_ = 0;
};
