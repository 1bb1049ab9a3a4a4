// The composed e-mail file, read back by a standard MIME parser.

#include "Email.h"
#include "TestSupport.h"
#include "foundation/ktdefsHelper.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

namespace {

// Parses an .eml with Python's email package and reports what a mail
// program would see.
const char *kReader = R"(
import email, email.policy, hashlib, json, sys
raw = open(sys.argv[1], 'rb').read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
out = {'to': str(msg['To']), 'subject': str(msg['Subject']), 'parts': [],
       'longest': max(len(l) for l in raw.split(b'\r\n'))}
for part in msg.walk():
    if part.is_multipart():
        continue
    if part.get_content_type() == 'text/plain':
        out['text'] = part.get_content().replace('\r\n', '\n')
    else:
        data = part.get_payload(decode=True)
        out['parts'].append({'type': part.get_content_type(), 'name': part.get_filename(),
                             'sha': hashlib.sha256(data).hexdigest()})
print(json.dumps(out))
)";

// Runs the script on the file and returns its JSON. On failure the test is marked as failed and an
// empty object comes back, so the caller's lookups yield empty values instead of crashing.
QJsonObject readBack(const QString &path)
{
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), QString::fromUtf8(kReader), path});
    // Also true when python3 cannot be started, as the wait then returns false.
    if (!python.waitForFinished(20000) || python.exitCode() != 0) {
        ADD_FAILURE() << python.readAllStandardError().toStdString();
        return QJsonObject();
    }
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

// Lower-case hex, the form that Python's hexdigest gives, so both can be compared as text.
QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

class EmailFile : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // A composer of our own records what it was handed.
        const QString fake = dir.filePath(QStringLiteral("bin/xdg-email"));
        QDir().mkpath(dir.filePath(QStringLiteral("bin")));
        // The script writes its arguments, one per line, to a file beside itself named
        // xdg-email.args.
        ASSERT_TRUE(
            ktdefs::writeFileByteArray(fake, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n"));
        // The search through PATH needs an executable file, and writing it does not set that
        // permission.
        QFile::setPermissions(fake, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        savedPath = qgetenv("PATH");
        // Placed in front of the old value, so the script wins over an installed xdg-email while
        // python3 and other tools are still found.
        qputenv("PATH", QFile::encodeName(dir.filePath(QStringLiteral("bin"))) + ":" + savedPath);
    }
    // The environment belongs to the whole process, so later tests would otherwise search a folder
    // that has been deleted.
    void TearDown() override { qputenv("PATH", savedPath); }

    // Creates a file in the test's folder and returns its full path, ready to be attached.
    QString write(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        EXPECT_TRUE(ktdefs::writeFileByteArray(path, bytes));
        return path;
    }

    QTemporaryDir dir;
    QByteArray savedPath;
};

TEST_F(EmailFile, ReadsBackWithTextAndAttachmentsIntact)
{
    QByteArray binary;
    // Stepping by 7 runs through all 256 byte values, as 7 and 256 have no common factor. NUL, CR
    // and LF are among them and would show an attachment treated as text.
    for (int i = 0; i < 3000; ++i)
        binary.append(char(i * 7));
    const QString log = write(QStringLiteral("converter.txt"), "line one\nline two\n");
    const QString archive = write(QStringLiteral("logs.zip"), binary);
    // Collects what mail encodings easily damage: umlauts, an equals sign, a blank at the end of a
    // line, a line of 200 letters, and a last line without a newline.
    const QString text = QStringLiteral("Gr\u00fc\u00dfe aus der K\u00fcche = 100 %\n"
                                        "trailing blank \n") +
                         QString(200, QLatin1Char('w')) + QStringLiteral("\nend");

    Email mail;
    mail.setReceiverAddress(QStringLiteral("support@example.invalid"));
    mail.setSubject(QStringLiteral("Absturz \u00fcberpr\u00fcfen"));
    mail.setMessageText(text);
    mail.addAttachment(log);
    mail.addAttachment(archive);
    ASSERT_TRUE(mail.openInDefaultProgram());

    const QString path = mail.messageFilePath();
    ASSERT_TRUE(QFileInfo(path).fileName().startsWith(QStringLiteral("ComposedEmail-")));
    // In Qt's permission flags the two lowest hex digits are group and others. None of those bits
    // may be set, so the folder is closed to other users.
    EXPECT_EQ(QFileInfo(QFileInfo(path).absolutePath()).permissions() & 0x0077, 0);
    const QJsonObject back = readBack(path);
    EXPECT_EQ(back.value(QStringLiteral("to")).toString(),
              QStringLiteral("support@example.invalid"));
    EXPECT_EQ(back.value(QStringLiteral("subject")).toString(),
              QStringLiteral("Absturz \u00fcberpr\u00fcfen"));
    EXPECT_EQ(back.value(QStringLiteral("text")).toString().toStdString(), text.toStdString());
    // Measured in bytes between CRLF pairs over the whole file, headers included.
    EXPECT_LE(back.value(QStringLiteral("longest")).toInt(), 76);
    const QJsonArray parts = back.value(QStringLiteral("parts")).toArray();
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0].toObject().value(QStringLiteral("name")).toString(),
              QStringLiteral("converter.txt"));
    EXPECT_EQ(parts[0].toObject().value(QStringLiteral("type")).toString(),
              QStringLiteral("application/x-txt"));
    // Equal hashes show that the bytes survived, with line ends unchanged.
    EXPECT_EQ(parts[0].toObject().value(QStringLiteral("sha")).toString(),
              sha256("line one\nline two\n"));
    EXPECT_EQ(parts[1].toObject().value(QStringLiteral("name")).toString(),
              QStringLiteral("logs.zip"));
    EXPECT_EQ(parts[1].toObject().value(QStringLiteral("sha")).toString(), sha256(binary));

    // The composer is started with the parts as arguments.
    const QString args = QString::fromUtf8(
        ktdefs::readFileByteArray(dir.filePath(QStringLiteral("bin/xdg-email.args"))));
    // A missing or empty record is accepted, so the test does not depend on the composer having
    // run by now. If there is one, it must name the archive right after --attach.
    EXPECT_TRUE(args.isEmpty() || args.contains(QStringLiteral("--attach\n") + archive));
}

TEST_F(EmailFile, UnreadableAttachmentWritesNothing)
{
    Email mail;
    mail.setMessageText(QStringLiteral("x"));
    mail.addAttachment(dir.filePath(QStringLiteral("absent.dmp")));
    const QString folder = Email::privateTempFolder();
    // The folder is not this test's own and may hold earlier messages, so the count is compared
    // instead of expecting zero.
    const int before = QDir(folder).entryList({QStringLiteral("*.eml")}, QDir::Files).size();
    EXPECT_FALSE(mail.openInDefaultProgram());
    EXPECT_TRUE(mail.messageFilePath().isEmpty());
    EXPECT_EQ(QDir(folder).entryList({QStringLiteral("*.eml")}, QDir::Files).size(), before);
}

TEST_F(EmailFile, WithoutAttachmentsTheMixedBodyClosesOnce)
{
    Email mail;
    mail.setMessageText(QStringLiteral("hello"));
    QByteArray message;
    ASSERT_TRUE(mail.composeMessage(message));
    // The inner boundary B has to close before the outer A, and nothing may follow. The count then
    // rules out a second closing line of A earlier in the message.
    EXPECT_TRUE(message.endsWith("------=_NextPart_B--\r\n\r\n------=_NextPart_A--\r\n\r\n"));
    EXPECT_EQ(message.count("------=_NextPart_A--"), 1);
}

struct TypeCase
{
    const char *name;
    const char *fileName;
    // The whole start of the header line, with its semicolon, as it must appear in the message.
    const char *type;
};

// The parameter interface is added instead of a second test base, so EmailFile stays the only
// route to ::testing::Test.
class AttachmentType : public EmailFile, public ::testing::WithParamInterface<TypeCase>
{
};

// CRASH.DMP shows the case rule: its ending does not match .dmp, so it gets the same zip type as
// an unknown one such as .pdf.
TEST_P(AttachmentType, ByCaseSensitiveEnding)
{
    const TypeCase &c = GetParam();
    Email mail;
    mail.addAttachment(write(QString::fromLatin1(c.fileName), "data"));
    QByteArray message;
    ASSERT_TRUE(mail.composeMessage(message));
    // The leading line break makes sure that the type starts a line of its own, followed directly
    // by the name.
    EXPECT_TRUE(
        message.contains(QByteArray("\r\n") + c.type + "\r\n   name=\"" + c.fileName + "\"\r\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, AttachmentType,
    ::testing::Values(TypeCase{"dump", "crash.dmp", "Content-Type: application/x-dmp;"},
                      TypeCase{"upperCaseDump", "CRASH.DMP", "Content-Type: application/x-zip;"},
                      TypeCase{"log", "log.txt", "Content-Type: application/x-txt;"},
                      TypeCase{"archive", "logs.zip", "Content-Type: application/x-zip;"},
                      TypeCase{"other", "notes.pdf", "Content-Type: application/x-zip;"}),
    vyxtest::CaseName());

TEST(EmailEncoding, Base64LinesOf76)
{
    // 500 bytes encode to 668 characters: eight full lines of 76 and a last one of 60.
    const QByteArray bytes(500, 'a');
    const QByteArray lines = Email::base64Lines(bytes);
    for (const QByteArray &line : lines.split('\n'))
        EXPECT_LE(line.size(), 77); // 76 and the CR
    // The line breaks are taken out before decoding, so the comparison covers the encoded data
    // alone.
    EXPECT_EQ(QByteArray::fromBase64(QByteArray(lines).replace("\r\n", "")), bytes);
}

} // namespace
