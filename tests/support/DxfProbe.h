/*
 * Runs a short Python script in a child process and turns its output, one JSON object per line,
 * into a DxfProbe. The script prints the header's units first, then one object for each entity in
 * model space; probeDxf tells them apart by their kind. Check ok before the rest: after a failed
 * run the entities are empty and insUnits is still -1.
 */
#pragma once

// Reads a DXF drawing back through ezdxf, an independent reader (Debian
// package python3-ezdxf), so exports are checked by another program's reading
// of the file rather than by our own.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QVector>

#include <array>

// What points holds depends on kind: start and end for a LINE, four corners for a 3DFACE, and for
// an IMAGE the insertion point followed by its u and v pixel vectors. Kinds the script has no
// branch for carry only kind and layer.
struct DxfProbeEntity
{
    QString kind;
    QString layer;
    QString text;
    QString file;
    bool closed = false;
    QVector<std::array<double, 3>> points;
    std::array<double, 2> size{{0, 0}};
};

struct DxfProbe
{
    bool ok = false;
    QString error;
    // Stays -1 until the header line is read; 0 is also what the script prints for a drawing
    // without $INSUNITS.
    int insUnits = -1;
    QVector<DxfProbeEntity> entities;

    // Matches the DXF type name exactly, case included, and keeps the order of the drawing.
    QVector<DxfProbeEntity> ofKind(const QString &kind) const
    {
        QVector<DxfProbeEntity> out;
        for (const auto &e : entities)
            if (e.kind == kind)
                out << e;
        return out;
    }
};

inline DxfProbe probeDxf(const QString &path)
{
    // Under -c, sys.argv[0] is "-c" itself, so the drawing's path arrives as sys.argv[1].
    static const char *script = R"(
import sys, json, ezdxf
doc = ezdxf.readfile(sys.argv[1])
print(json.dumps({"kind": "HEADER", "insunits": doc.header.get("$INSUNITS", 0)}))
def pts(seq): return [[float(c) for c in p] for p in seq]
for e in doc.modelspace():
    t = e.dxftype(); d = {"kind": t, "layer": e.dxf.layer}
    if t == "LINE": d["points"] = pts([e.dxf.start, e.dxf.end])
    elif t == "POINT": d["points"] = pts([e.dxf.location])
    elif t == "TEXT":
        # Drawings before 2007 carry other characters as "\U+XXXX"; ezdxf
        # leaves decoding them to the application.
        d["points"] = pts([e.dxf.insert]); d["text"] = ezdxf.decode_dxf_unicode(e.dxf.text)
    elif t == "3DFACE": d["points"] = pts([e.dxf.get(n) for n in ("vtx0", "vtx1", "vtx2", "vtx3")])
    elif t == "POLYLINE":
        d["points"] = pts([v.dxf.location for v in e.vertices]); d["closed"] = e.is_closed
    elif t == "IMAGE":
        d["points"] = pts([e.dxf.insert, e.dxf.u_pixel, e.dxf.v_pixel])
        d["size"] = [float(e.dxf.image_size[0]), float(e.dxf.image_size[1])]
        d["file"] = e.image_def.dxf.filename if e.image_def else ""
    print(json.dumps(d))
)";
    DxfProbe probe;
    QProcess py;
    // The system's interpreter: the Debian package installs ezdxf for it.
    py.start(QStringLiteral("/usr/bin/python3"),
             {QStringLiteral("-c"), QString::fromUtf8(script), path});
    // A Python exception ends the script with a nonzero code, and its traceback becomes the error.
    if (!py.waitForFinished(60000) || py.exitCode() != 0) {
        probe.error = QString::fromUtf8(py.readAllStandardError());
        return probe;
    }
    const QList<QByteArray> lines = py.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        // The last print ends in a newline, so the split leaves an empty piece after it.
        if (line.trimmed().isEmpty())
            continue;
        const QJsonObject o = QJsonDocument::fromJson(line).object();
        if (o.value("kind").toString() == QLatin1String("HEADER")) {
            probe.insUnits = o.value("insunits").toInt();
            continue;
        }
        DxfProbeEntity e;
        e.kind = o.value("kind").toString();
        e.layer = o.value("layer").toString();
        e.text = o.value("text").toString();
        e.file = o.value("file").toString();
        e.closed = o.value("closed").toBool();
        for (const QJsonValue &p : o.value("points").toArray()) {
            const QJsonArray a = p.toArray();
            e.points.push_back({{a.at(0).toDouble(), a.at(1).toDouble(), a.at(2).toDouble()}});
        }
        const QJsonArray s = o.value("size").toArray();
        // Only an IMAGE prints a size; other kinds keep 0 by 0.
        if (s.size() == 2)
            e.size = {{s.at(0).toDouble(), s.at(1).toDouble()}};
        probe.entities << e;
    }
    probe.ok = true;
    return probe;
}
