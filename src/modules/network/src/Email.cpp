/*
 * Builds a MIME message from the fields set on the object, writes it to a file in a per-user
 * temporary folder and starts xdg-email with the same parts. openInDefaultProgram drives the path:
 * composeMessage first, then the folder, the file and the launch, so an unreadable attachment or a
 * failed write ends the call before a program starts. The helpers turn text and bytes into the
 * ASCII forms that composeMessage puts between its boundary lines.
 */
#include "Email.h"

#include "foundation/ktdefsHelper.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tab passes, but CR, LF and the other control characters fail. A line break in a subject or
// address therefore gets encoded and cannot begin a header line of its own.
bool isAscii(const QString &text)
{
    for (QChar c : text)
        if (c.unicode() > 126 || (c.unicode() < 32 && c != QLatin1Char('\t')))
            return false;
    return true;
}

// Header text outside ASCII travels as an RFC 2047 encoded word.
QByteArray headerText(const QString &text)
{
    if (isAscii(text))
        return text.toLatin1();
    // The whole text becomes one word: "ü" is the bytes C3 BC, giving =?utf-8?B?w7w=?=.
    return "=?utf-8?B?" + text.toUtf8().toBase64() + "?=";
}

QByteArray contentType(const QString &name)
{
    // The ending is compared case-sensitively, as the mail programs that
    // read these types expect.
    if (name.endsWith(QLatin1String(".dmp")))
        return "Content-Type: application/x-dmp;";
    if (name.endsWith(QLatin1String(".txt")))
        return "Content-Type: application/x-txt;";
    // Any other ending lands here, ".TXT" included. The closing semicolon lets composeMessage go
    // on with the name parameter on the next, indented line.
    return "Content-Type: application/x-zip;";
}

} // namespace

QString Email::privateTempFolder()
{
    const QString path = QDir::tempPath() + QStringLiteral("/mireveld-%1").arg(getuid());
    const QByteArray native = QFile::encodeName(path);
    // EEXIST is accepted because the folder stays from one call to the next; the checks below then
    // decide whether it may be used.
    if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST) {
        qWarning() << Q_FUNC_INFO << "cannot make" << path;
        return QString();
    }
    // Another user may have put a folder or a link there first in a shared
    // temporary folder: take it only when it is ours and private.
    struct stat st;
    // lstat does not follow links, so a link fails the folder test even when it points to a folder
    // of this user.
    if (lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
        qWarning() << Q_FUNC_INFO << path << "is not a folder of this user";
        return QString();
    }
    // 077 covers the group and other bits: 0755 leaves 055 and is tightened, 0700 leaves 0 and
    // skips chmod.
    if ((st.st_mode & 077) != 0 && chmod(native.constData(), 0700) != 0) {
        qWarning() << Q_FUNC_INFO << "cannot make" << path << "private";
        return QString();
    }
    return path;
}

QByteArray Email::quotedPrintable(const QString &text)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    const QList<QByteArray> lines = text.toUtf8().split('\n');
    for (int l = 0; l < lines.size(); ++l) {
        QByteArray line = lines[l];
        // Without this, CR LF input would show up as "=0D" before each line break.
        if (line.endsWith('\r'))
            line.chop(1);
        int length = 0;
        for (int i = 0; i < line.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(line[i]);
            // A blank at the line end could be stripped on the way, so "a " becomes "a=20".
            const bool last = i == line.size() - 1;
            QByteArray token;
            if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last))
                token = QByteArray(1, char(c));
            else
                token = QByteArray("=") + hex[c >> 4] + hex[c & 15];
            // 76 characters at most per line, the soft break's "=" included.
            if (length + token.size() > 75) {
                // An escape is never split: at length 73, "=3D" would reach 76, so it moves to the
                // next line as a whole.
                out += "=\r\n";
                length = 0;
            }
            out += token;
            length += token.size();
        }
        // The last line gets no break; the caller adds it.
        if (l + 1 < lines.size())
            out += "\r\n";
    }
    return out;
}

QByteArray Email::base64Lines(const QByteArray &bytes)
{
    const QByteArray encoded = bytes.toBase64();
    QByteArray out;
    // 100 bytes encode to 136 characters, so lines of 76 and 60; empty input gives no line.
    for (int i = 0; i < encoded.size(); i += 76)
        out += encoded.mid(i, 76) + "\r\n";
    return out;
}

void Email::addAttachment(const QString &fpath)
{
    // Only the path is kept. The file is read in composeMessage and has to exist until then.
    attachments.append(fpath);
    qDebug() << "Add Attachment: " << fpath;
}

bool Email::composeMessage(QByteArray &message)
{
    // Built in a local, so the caller's array stays untouched when an attachment fails.
    QByteArray m;
    auto line = [&m](const QByteArray &text) { m += text + "\r\n"; };
    line("To: " + headerText(receiverAddress));
    line("Subject: " + headerText(subject));
    line("MIME-Version: 1.0");
    line("Content-Type: multipart/mixed;");
    // A separator is two hyphens plus this value, and a closing one has two more at its end. Part
    // B sits inside part A and must close before the attachments begin.
    line("   boundary=\"----=_NextPart_A\"");
    line("X-Priority: 3");
    line("X-MSMail-Priority: Normal");
    line("Importance: Normal");
    line("X-Unsent: 1");
    line("X-MimeOLE: Produced By Mireveld");
    // The empty line ends the headers. The sentence after it stands before the first boundary,
    // where MIME readers ignore it.
    line("");
    line("Dies ist eine mehrteilige Nachricht im MIME-Format.");
    line("");
    line("------=_NextPart_A");
    line("Content-Type: multipart/alternative;");
    line("   boundary=\"----=_NextPart_B\"");
    line("");
    line("");
    line("------=_NextPart_B");
    line("Content-Type: text/plain;");
    // UTF-8 and real quoted-printable: any letter survives the trip.
    line("   charset=\"utf-8\"");
    line("Content-Transfer-Encoding: quoted-printable");
    line("");
    line(quotedPrintable(messageText));
    line("------=_NextPart_B--");
    line("");
    for (const QString &path : attachments) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            qCritical() << "Failed loading attachment." << path;
            return false;
        }
        const QByteArray bytes = file.readAll();
        file.close();
        const QString name = QFileInfo(path).fileName();
        line("------=_NextPart_A");
        line(contentType(name));
        line("   name=\"" + headerText(name) + "\"");
        line("Content-Transfer-Encoding: base64");
        line("Content-Disposition: attachment;");
        line("   filename=\"" + headerText(name) + "\"");
        line("");
        m += base64Lines(bytes);
        line("");
    }
    line("------=_NextPart_A--");
    line("");
    message = m;
    return true;
}

bool Email::openInDefaultProgram()
{
    QByteArray message;
    if (!composeMessage(message))
        return false;
    qDebug().noquote() << QString::fromUtf8(message);

    const QString folder = privateTempFolder();
    const QString path =
        folder + QStringLiteral("/ComposedEmail-%1.eml").arg(QDateTime::currentSecsSinceEpoch());
    // The folder test has to come first: with an empty folder, the path would point into the file
    // system's root.
    if (folder.isEmpty() || !ktdefs::writeFileByteArray(path, message)) {
        qCritical() << "Failed opening temp file for email composing:" << path;
        return false;
    }
    messageFile = path;

    // The composer gets the parts themselves; the file stays for the user.
    QStringList args{QStringLiteral("--subject"), subject, QStringLiteral("--body"), messageText};
    for (const QString &a : attachments)
        args << QStringLiteral("--attach") << a;
    if (!receiverAddress.isEmpty())
        args << receiverAddress;
    // The arguments go as a list without a shell, so spaces and quotes need no escaping. True
    // means only that the program started, not that a mail was sent.
    return QProcess::startDetached(QStringLiteral("xdg-email"), args);
}
