#pragma once

#include <QList>
#include <QString>

#include <memory>
#include <mutex>

class Element;
class ElementStore;
class ElementTransform;
class KtpFileHandler;
namespace vyx {
class VYXx;
}

// A shared object together with the lock that guards its contents: held, the
// object may be read and changed; released with the holder.
template <class T> class LockedAccess
{
public:
    LockedAccess(std::unique_lock<std::mutex> lock, std::shared_ptr<T> object)
        : lock_(std::move(lock)), object_(std::move(object))
    {}
    T *operator->() const { return object_.get(); }
    T &operator*() const { return *object_; }
    T *get() const { return object_.get(); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    std::unique_lock<std::mutex> lock_;
    std::shared_ptr<T> object_;
};

// The open project of this process: its project file handler, its scan index
// and the element store of its model. The desktop application's project
// manager sets and clears them on the GUI thread; processing tasks read them
// from their own threads, and a process without a window (the converter) has
// the instance all the same, empty. Neither the scan index nor the project
// file handler is synchronised itself: whoever reads or changes their
// contents while a task may run does so through lockVYXx and lockKtpHandler.
class OpenProject
{
public:
    // Made once, whichever thread asks first.
    static std::shared_ptr<OpenProject> getInstance();

    OpenProject(const OpenProject &) = delete;
    OpenProject &operator=(const OpenProject &) = delete;

    // A project is open exactly while its file handler is set.
    bool isOpen() const;

    std::shared_ptr<KtpFileHandler> getKtpHandler() const;
    void setKtpHandler(std::shared_ptr<KtpFileHandler> handler);
    std::shared_ptr<vyx::VYXx> getVYXx() const;
    void setVYXx(std::shared_ptr<vyx::VYXx> index);
    std::shared_ptr<ElementStore> getElementStore() const;
    void setElementStore(std::shared_ptr<ElementStore> store);

    LockedAccess<vyx::VYXx> lockVYXx() const;
    LockedAccess<KtpFileHandler> lockKtpHandler() const;

    // The model's elements of one type id, in the model's order; empty while
    // no model is set.
    QList<std::shared_ptr<Element>> getElementsOfType(int type) const;

    // The transform "Virtual Scans" under the project's registration element,
    // both made when missing; null while no model is set.
    std::shared_ptr<ElementTransform> getVirtualScansTransform() const;
    // A new element's ties to the project (scan index, project file, the
    // project's scan indexes as input) and, unless it has them, the scans it
    // works on: those in use; all for a web export, none for a 3D view. A
    // new virtual scan (no file yet) also gets an id above every scan of the
    // project and every entry of the index, the name virtualScanPrefix + id
    // and a file beside the index that no element or entry uses, its
    // panorama size and its distance range; no file is deleted.
    void initElement(const std::shared_ptr<Element> &element,
                     const QString &virtualScanPrefix = QStringLiteral("V_Pano_")) const;

private:
    OpenProject() = default;

    mutable std::mutex fieldsMutex;
    std::shared_ptr<KtpFileHandler> ktpHandler;
    std::shared_ptr<vyx::VYXx> vyxx;
    std::shared_ptr<ElementStore> store;
    // Guard the contents of the index and of the project file handler.
    mutable std::mutex vyxxMutex;
    mutable std::mutex ktpMutex;
};
