#include "CImgCacheFactory.h"

#include "CImgCache.h"

#include <QMutexLocker>

CImgCacheFactory::CImgCacheFactory() : QObject(nullptr)
{}

CImgCacheFactory::~CImgCacheFactory() = default;

std::shared_ptr<CImgCacheFactory> CImgCacheFactory::getInstance()
{
    // Function-local static: created once even when the first calls race.
    static const std::shared_ptr<CImgCacheFactory> instance(new CImgCacheFactory);
    return instance;
}

std::shared_ptr<CImgCache> CImgCacheFactory::createCache()
{
    auto cache = std::make_shared<CImgCache>();
    {
        QMutexLocker lock(&m_mutex);
        m_caches.append(cache);
    }
    cleanUp();
    return cache;
}

void CImgCacheFactory::cleanUp()
{
    // Taken out under the mutex, destroyed after it: a cache's destruction
    // takes its own mutex and deletes files.
    QList<std::shared_ptr<CImgCache>> unused;
    {
        QMutexLocker lock(&m_mutex);
        for (int i = m_caches.size() - 1; i >= 0; --i) {
            if (m_caches.at(i).use_count() == 1)
                unused.append(m_caches.takeAt(i));
        }
    }
}
