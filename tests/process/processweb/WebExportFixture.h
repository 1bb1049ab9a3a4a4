#pragma once

// A small project for the web export: a layout of 80 by 40 metres, a scan
// index with room scans at chosen positions, their scan elements in the open
// project, and a web element over the whole layout.

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class ElementWeb;
class WebTask;
namespace vyx {
class VYXx;
}

namespace webtest {

struct ScanSpec
{
    qint64 id;
    QString name;
    double x, y, z;
    int dataType = 1;      // 2: a cube scan
    bool coloured = false; // with colour: one colour per wall (wallColours)
};

// The colours of a coloured scan's room: the walls at lower and upper x, at
// lower and upper y, the floor and the ceiling.
QList<QColor> wallColours();

struct Project
{
    QString folder;
    QString layoutPath;
    std::shared_ptr<vyx::VYXx> index;
    std::shared_ptr<ElementWeb> web;
};

// Hostile names on purpose: quotes, markup and a script end.
QList<ScanSpec> standardScans();

// Writes the project into folder and opens it; web's output is
// folder/out/site.html. False (with a message) on failure.
bool makeProject(const QString &folder, const QList<ScanSpec> &scans, Project &project,
                 QString &error, int projection = 1);

// Runs the task on the element until it ends; false when it reported an
// error.
bool runExport(const std::shared_ptr<ElementWeb> &web);

void loadReaders();
void closeProject();

} // namespace webtest
