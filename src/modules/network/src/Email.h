#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

// Composes an e-mail with a text and attachments as a MIME message file and
// hands it to the desktop's mail composer, for the user to check and send.
class Email : public QObject
{
    Q_OBJECT

public:
    explicit Email(QObject *parent = nullptr) : QObject(parent) {}

    // The message as written to the file; false when an attachment cannot
    // be read.
    bool composeMessage(QByteArray &message);
    // The file the last openInDefaultProgram wrote.
    QString messageFilePath() const { return messageFile; }

    // Per-user folder (0700) for the fixed-name files handed to other
    // programs; empty when it cannot be made safely.
    static QString privateTempFolder();
    // RFC 2045 quoted-printable of UTF-8 text, lines ended by CR LF.
    static QByteArray quotedPrintable(const QString &text);
    // Base64 in lines of 76 characters ended by CR LF.
    static QByteArray base64Lines(const QByteArray &bytes);

public slots:
    void setSenderAddress(QString sender) { senderAddress = sender; }
    void setReceiverAddress(QString receiver) { receiverAddress = receiver; }
    void setSubject(QString text) { subject = text; }
    void setMessageText(QString message) { messageText = message; }
    void addAttachment(const QString &fpath);
    bool openInDefaultProgram();

private:
    QString senderAddress;
    QString receiverAddress;
    QString subject;
    QString messageText;
    QStringList attachments;
    QString messageFile;
};
