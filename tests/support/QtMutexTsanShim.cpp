// Thread-sanitizer builds only. Qt is not built with the sanitizer, so a
// QMutex hand-over that takes Qt's contended path (a futex wait inside
// libQt5Core) is invisible to it and every access guarded by that mutex is
// reported as a race. These definitions take the place of Qt's contended
// entry points for calls from our code, forward to Qt's own and tell the
// sanitizer about the acquire and release.

#if defined(__SANITIZE_THREAD__)

#include "TsanShim.h"

#include <QDeadlineTimer>
#include <QMutex>
#include <QWaitCondition>

void QBasicMutex::lockInternal() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real =
        tsanshim::nextEntry<void (*)(QBasicMutex *)>("_ZN11QBasicMutex12lockInternalEv");
    real(this);
    __tsan_acquire(this);
}

void QBasicMutex::unlockInternal() noexcept
{
    static const auto real =
        tsanshim::nextEntry<void (*)(QBasicMutex *)>("_ZN11QBasicMutex14unlockInternalEv");
    __tsan_release(this);
    real(this);
}

void QMutex::lock() QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = tsanshim::nextEntry<void (*)(QMutex *)>("_ZN6QMutex4lockEv");
    real(this);
    __tsan_acquire(this);
}

bool QMutex::tryLock(int timeout) QT_MUTEX_LOCK_NOEXCEPT
{
    static const auto real = tsanshim::nextEntry<bool (*)(QMutex *, int)>("_ZN6QMutex7tryLockEi");
    const bool locked = real(this, timeout);
    if (locked)
        __tsan_acquire(this);
    return locked;
}

void QMutex::unlock() noexcept
{
    static const auto real = tsanshim::nextEntry<void (*)(QMutex *)>("_ZN6QMutex6unlockEv");
    __tsan_release(this);
    real(this);
}

// A wait gives the mutex up and takes it back inside Qt, out of the
// sanitizer's sight: what the waiter reads after it was written by whoever
// held the mutex meanwhile.
bool QWaitCondition::wait(QMutex *lockedMutex, QDeadlineTimer deadline)
{
    static const auto real =
        tsanshim::nextEntry<bool (*)(QWaitCondition *, QMutex *, QDeadlineTimer)>(
            "_ZN14QWaitCondition4waitEP6QMutex14QDeadlineTimer");
    __tsan_release(lockedMutex);
    const bool woken = real(this, lockedMutex, deadline);
    __tsan_acquire(lockedMutex);
    return woken;
}

bool QWaitCondition::wait(QMutex *lockedMutex, unsigned long time)
{
    static const auto real =
        tsanshim::nextEntry<bool (*)(QWaitCondition *, QMutex *, unsigned long)>(
            "_ZN14QWaitCondition4waitEP6QMutexm");
    __tsan_release(lockedMutex);
    const bool woken = real(this, lockedMutex, time);
    __tsan_acquire(lockedMutex);
    return woken;
}

#endif
