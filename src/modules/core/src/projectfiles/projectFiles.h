#pragma once

// Helpers that the project file and the layout file share: reading a stored
// XML document whatever its encoding, the creation text, the stored form of
// paths and finding files that a project made on another system names.

#include <QHash>
#include <QString>
#include <QStringList>

class QByteArray;
class QDomDocument;

namespace projectfiles {

enum class ReadResult
{
    Missing,    // empty path or no such file: the caller starts a new document
    Unreadable, // the file exists but cannot be opened
    Unparsable, // the file exists but is no XML (an empty file included)
    Ok
};

// Parses the file into doc. Accepts UTF-8 and UTF-16 with or without a byte
// order mark, since the foundation's safe save writes UTF-16 without one and
// older files are UTF-8. On Unparsable, error holds the parser's message.
ReadResult readDomFile(const QString &path, QDomDocument &doc, QString *error = nullptr);

// The order in which project and layout files write each element's
// attributes (attributes not named follow by name), so that an unchanged
// project saves as the same bytes in every process.
const QHash<QString, QStringList> &projectAttributeOrder();
const QHash<QString, QStringList> &layoutAttributeOrder();

// An empty document with the given root name and the UTF-8 declaration.
QDomDocument newDocument(const QString &root);

// "<application name> <version> R <sub-version>", numbers with up to six
// significant digits.
QString creationText();

// The text under which a file at path is stored in the file at filePath:
// relative to filePath's folder with forward slashes. A path of another
// system's drive has no relative form; it is returned unchanged and
// relative is set to false.
QString storedForm(const QString &filePath, const QString &path, bool *relative = nullptr);

// An absolute path that does not exist is looked up again component by
// component without regard to letter case, since projects made on Windows
// may name a file in another case than the disk holds. Returns the path as
// found on disk, or the path unchanged when there is no such file.
QString findOnDisk(const QString &path);

// Replaces the file by the bytes through a temporary file, so that a failure
// leaves the old file intact; used to put back a file after a failed
// operation.
bool restoreFile(const QString &path, const QByteArray &bytes);

} // namespace projectfiles
