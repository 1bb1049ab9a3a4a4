#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QThread>

#include <map>
#include <mutex>
#include <vector>

class QTcpServer;
class QTcpSocket;

// A small HTTP/1.1 server on 127.0.0.1 (port chosen by the system) running on
// a thread of its own, so the code under test may block its caller. Paths
// select the behaviour:
//   /ok        200 with Content-Length
//   /nolength  200 without Content-Length, the body ended by closing
//   /missing   404
//   /silent    reads the request and never answers
//   /slow      200 whose body trickles in over about two seconds
//   /fail      500 (any method)
// Any other path answers 200 "thanks". Every request is recorded whole.
class LoopbackHttpServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray requestLine;
        QByteArray headers; // as received, lines ended by CR LF
        QByteArray body;
        QByteArray header(const QByteArray &name) const;
    };

    LoopbackHttpServer();
    ~LoopbackHttpServer() override;

    quint16 port() const { return listenPort; }
    QString url(const QString &path) const;
    std::vector<Request> requests();
    // Answers GET path with 200 and these bytes from now on; without a
    // length the body comes in two parts and is ended by closing.
    void serveFile(const QByteArray &path, const QByteArray &bytes, bool withLength = true);

    static const QByteArray okBody;

private slots:
    void listenHere();
    void stopHere();
    void onConnection();

private:
    void serve(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Request &request);

    QThread thread;
    QTcpServer *server = nullptr;
    quint16 listenPort = 0;
    std::mutex mutex;
    std::vector<Request> received;
    std::map<QByteArray, QByteArray> files;
    std::map<QByteArray, bool> lengthSent;
};
