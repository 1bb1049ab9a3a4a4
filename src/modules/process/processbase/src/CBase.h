#pragma once

#include <QList>
#include <QMutex>
#include <QString>

#include <condition_variable>
#include <memory>
#include <mutex>

class CCommand;
class Element;

// Component type ids of the graph nodes: nodes find their neighbours by them
// (getSourcesOfType, getDestinationsOfType).
namespace ComponentType {

enum Id : int
{
    ScanProvider = 100,
    // The graph driver, CMain.
    Main = 101,
    Splitter = 102,
    ImgCache = 1000,
    // The conversion, export and transform stages, the tile and panorama
    // processors.
    Stage = 1001,
    Layouter = 1002,
    Filter = 1004,
};

} // namespace ComponentType

// A node of a processing graph: a name, a component type id, a bounded command
// queue, its source and destination nodes, a thread count and the project
// element it works for. Nodes are always owned by a shared pointer.
class CBase : public std::enable_shared_from_this<CBase>
{
public:
    explicit CBase(int type);
    virtual ~CBase();

    CBase(const CBase &) = delete;
    CBase &operator=(const CBase &) = delete;

    virtual void print();
    virtual bool init(const QString &name);
    virtual bool addSource(std::shared_ptr<CBase> node);
    virtual bool removeSource(std::shared_ptr<CBase> node);
    virtual bool addDestination(std::shared_ptr<CBase> node);
    virtual bool removeDestination(std::shared_ptr<CBase> node);
    virtual bool hasRoom();
    virtual bool compute(std::shared_ptr<CCommand> command) = 0;
    virtual bool reservedQuery();
    virtual void send(std::shared_ptr<CCommand> command);
    virtual QString getName();
    virtual void setName(const QString &name);
    virtual int getType();
    virtual void setType(int type);
    virtual int getQueueCapacity();
    virtual void setQueueCapacity(int capacity);
    virtual int getThreads();
    virtual void setThreads(int threads);

    void setElement(std::shared_ptr<Element> element);
    std::shared_ptr<Element> getElement() const;

    QList<std::shared_ptr<CBase>> getSources() const;
    QList<std::shared_ptr<CBase>> getDestinations() const;
    QList<std::shared_ptr<CBase>> getSourcesOfType(int type) const;
    QList<std::shared_ptr<CBase>> getDestinationsOfType(int type) const;
    bool destinationsHaveRoom();
    int queuedCount();

    // Activity counter for nodes that wait instead of polling: a waiter reads
    // the count, checks its condition and, when it has to wait, waits until
    // the count moved on. Anything that may change the waiter's condition
    // (a command arrived, room was freed, a thread ended, a stop was asked)
    // calls signalActivity.
    quint64 activityCount();
    void signalActivity();
    // Returns when the count differs from seen, or after timeoutMs (< 0: never).
    void waitForActivity(quint64 seen, int timeoutMs = -1);

protected:
    // Tells every source that this node took commands out of its queue.
    void notifySourcesOfRoom();

    QMutex mutex;
    QList<std::shared_ptr<CCommand>> queue;
    int queueCapacity = 16;

private:
    QString m_name = QStringLiteral("CBase");
    int m_type;
    int m_threads;
    // Sources are weak: destinations already hold their sources' targets
    // strongly, and strong links both ways would keep every finished graph
    // alive.
    QList<std::weak_ptr<CBase>> m_sources;
    QList<std::shared_ptr<CBase>> m_destinations;
    std::shared_ptr<Element> m_element;

    std::mutex m_activityMutex;
    std::condition_variable m_activity;
    quint64 m_activityCount = 0;
};
