#pragma once

#include <QByteArray>
#include <QString>

// The window-free core of the update check: reading the vendor's package
// list, checking a downloaded installer archive against the SHA-256 the list
// gives, and unpacking it into a fresh private folder. Nothing downloaded is
// ever run here; the dialog opens the unpacked folder for the user.
class UpdateChecker
{
public:
    enum class State
    {
        New,
        UpToDate,
        Failed
    };

    struct Release
    {
        double version = 0.0;
        double revision = 0.0;
        QString url;
        QByteArray sha256; // lower-case hex, as the list gives it
    };

    // Picks the "Packages" entry of application below the root "ZYB" and
    // compares it with the running version and revision.
    static State evaluate(const QByteArray &packageList, const QString &application, double version,
                          double revision, Release &release, QString *error = nullptr);
    // "New Version %1 Revision %2 available!" in the dialog's form.
    static QString newVersionText(const Release &release);
    // True when the archive's bytes have the SHA-256 of the list.
    static bool verifyArchive(const QByteArray &data, const QByteArray &sha256Hex);
    // Four dotted groups of one to three digits, as the proxy dialog takes.
    static bool isValidProxyHost(const QString &text);
    // The package list of the application object's update service: it lies
    // beside the installer archive. Empty without an application object.
    static QString packageListUrl();
    // Unpacks zipPath with 7za into a new folder (0700) below parent; the
    // folder, or empty when 7za failed, ran past timeoutMs or is missing.
    // Events are processed while 7za runs, so a window stays responsive.
    static QString unpack(const QString &zipPath, const QString &parent, int timeoutMs);
};
