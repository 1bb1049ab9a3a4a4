/*
 * Answers HTTP requests on the loopback address from a thread of its own, so a test can block on
 * its client while the server keeps running. Bytes from a socket are gathered until a request is
 * complete; it is then recorded and answered according to its path. Files registered by the test
 * come before the built-in paths, which imitate errors, slow replies and silence. The recorded
 * requests and the files are shared between the threads under one mutex.
 */
#include "LoopbackHttpServer.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

const QByteArray LoopbackHttpServer::okBody("<packages version=\"1\"/>\n");

// Names match in any letter case and the first match wins; an absent header gives an empty array.
// Splitting at LF leaves a CR on each line, which the trimming removes.
QByteArray LoopbackHttpServer::Request::header(const QByteArray &name) const
{
    for (const QByteArray &line : headers.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

LoopbackHttpServer::LoopbackHttpServer()
{
    // Slots invoked through the event system now run in the new thread, where the sockets are
    // created and used.
    moveToThread(&thread);
    thread.start();
    // Blocks until the port is known, so url() is usable as soon as the constructor returns.
    QMetaObject::invokeMethod(this, "listenHere", Qt::BlockingQueuedConnection);
}

LoopbackHttpServer::~LoopbackHttpServer()
{
    // The sockets must be destroyed in the thread they live in, while its event loop still runs;
    // only then is the thread ended.
    QMetaObject::invokeMethod(this, "stopHere", Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
}

QString LoopbackHttpServer::url(const QString &path) const
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(listenPort).arg(path);
}

// Returns a copy, so the caller can read it while further requests arrive.
std::vector<LoopbackHttpServer::Request> LoopbackHttpServer::requests()
{
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

void LoopbackHttpServer::serveFile(const QByteArray &path, const QByteArray &bytes, bool withLength)
{
    std::lock_guard<std::mutex> lock(mutex);
    files[path] = bytes;
    lengthSent[path] = withLength;
}

void LoopbackHttpServer::listenHere()
{
    server = new QTcpServer(this);
    // Port 0 lets the system choose a free one, so parallel test runs do not collide.
    server->listen(QHostAddress::LocalHost, 0);
    listenPort = server->serverPort();
    connect(server, &QTcpServer::newConnection, this, &LoopbackHttpServer::onConnection);
}

void LoopbackHttpServer::stopHere()
{
    server->close();
    // Takes the accepted sockets with it, as they are its children, and with them their timers.
    delete server;
    server = nullptr;
}

void LoopbackHttpServer::onConnection()
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        socket->setParent(server);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket]() { serve(socket); });
    }
}

// A request may arrive in pieces, so this is called for each piece and returns until the headers
// and the announced body are there.
void LoopbackHttpServer::serve(QTcpSocket *socket)
{
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    Request request;
    // Keeps the CRLF of the last header line but not the empty line after it.
    const QByteArray head = buffer.left(end + 2);
    const int firstEnd = head.indexOf("\r\n");
    request.requestLine = head.left(firstEnd);
    request.headers = head.mid(firstEnd + 2);
    // A missing Content-Length converts to 0, which means no body.
    const int length = request.header("Content-Length").toInt();
    if (buffer.size() - (end + 4) < length)
        return;
    request.body = buffer.mid(end + 4, length);
    socket->setProperty("buffer", buffer.mid(end + 4 + length));
    {
        // The lock must end with this block: answer() takes the same mutex and would otherwise
        // deadlock. Recording comes first, so a client that has its reply finds its request in
        // requests().
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(request);
    }
    answer(socket, request);
}

void LoopbackHttpServer::answer(QTcpSocket *socket, const Request &request)
{
    const QList<QByteArray> parts = request.requestLine.split(' ');
    // A request line without a second word gives an empty path, not an error.
    QByteArray path = parts.value(1);
    // A request through a proxy names the whole address.
    if (path.startsWith("http://"))
        path = path.mid(path.indexOf('/', 7));
    // The connection stays open without a reply, which lets a client run into its timeout; the
    // request has been recorded all the same.
    if (path == "/silent")
        return;
    QByteArray file;
    bool served = false;
    bool withLength = true;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = files.find(path);
        if (it != files.end()) {
            file = it->second;
            served = true;
            withLength = lengthSent[path];
        }
    }
    if (served && withLength) {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(file.size()) +
                      "\r\n\r\n" + file);
        return;
    }
    if (served) {
        // The body comes in two parts, as from a streaming server, so the
        // client sees data before it can know the whole size.
        const int half = file.size() / 2;
        socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + file.left(half));
        const QByteArray rest = file.mid(half);
        // Tied to the socket, so nothing is written if it is destroyed within the 300 ms. Closing
        // the connection marks the end of the body, as no length was sent.
        QTimer::singleShot(300, socket, [socket, rest]() {
            socket->write(rest);
            socket->disconnectFromHost();
        });
        return;
    }
    if (path == "/ok") {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(okBody.size()) +
                      "\r\n\r\n" + okBody);
    } else if (path == "/nolength") {
        socket->write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + okBody);
        socket->disconnectFromHost();
    } else if (path == "/missing") {
        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found");
    } else if (path == "/fail") {
        socket->write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nfail");
    } else if (path == "/slow") {
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n");
        auto *timer = new QTimer(socket);
        // The count is shared with the lambda and lives as long as the connection to the timer.
        // Twenty single bytes at 100 ms take about two seconds and match the announced length.
        auto sent = std::make_shared<int>(0);
        connect(timer, &QTimer::timeout, socket, [socket, timer, sent]() {
            socket->write("x");
            if (++*sent == 20)
                timer->stop();
        });
        timer->start(100);
    } else {
        // Other paths succeed too, so uploads can go to an address of the test's choice.
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nthanks");
    }
}
