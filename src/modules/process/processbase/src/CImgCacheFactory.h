#pragma once

#include <QList>
#include <QMutex>
#include <QObject>

#include <memory>

class CImgCache;

// Makes every tiled layer cache of the process and keeps it until nobody else
// holds it.
class CImgCacheFactory : public QObject
{
    Q_OBJECT

public:
    static std::shared_ptr<CImgCacheFactory> getInstance();
    ~CImgCacheFactory() override;

    std::shared_ptr<CImgCache> createCache();

public slots:
    // Destroys the caches only the factory still holds.
    void cleanUp();

private:
    CImgCacheFactory();

    QMutex m_mutex;
    QList<std::shared_ptr<CImgCache>> m_caches;
};
