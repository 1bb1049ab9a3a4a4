/*
 * Keeps the keyboard shortcuts of registered actions and shortcut objects in step with the keys
 * saved in the settings. An object is known by its objectName, which serves as the id in the
 * defaults, in the saved map and in setShortCut. Saved keys are loaded once by the constructor,
 * applied when an object registers, and written back on each change. Registered objects are held
 * as plain pointers and leave the maps through their destroyed signal.
 */
#include "widgets/QShortCutManager.h"

#include "foundation/ConfigFileHandler.h"

#include <QAction>
#include <QShortcut>

namespace {
const QString kSettingKey = QStringLiteral("ShortCuts");
} // namespace

std::shared_ptr<QShortCutManager> QShortCutManager::instance()
{
    // Created at the first call, which is also when the saved keys are read, so the settings must
    // be usable by then.
    static std::shared_ptr<QShortCutManager> manager = std::make_shared<QShortCutManager>();
    return manager;
}

QShortCutManager::QShortCutManager()
{
    initDefaults();
    storedKeys_ = ConfigFileHandler::getInstance()->getQVariantMap(kSettingKey, {});
}

void QShortCutManager::initDefaults()
{
    struct Entry
    {
        QKeySequence key;
        const char *id;
        const char *description;
    };
    const Entry table[] = {
        {QKeySequence(Qt::CTRL + Qt::Key_C), "SelectionToClipboard",
         QT_TR_NOOP("Set selected into Clipboard")},
        {QKeySequence(Qt::Key_F11), "toggleFullscreen",
         QT_TR_NOOP("Switch between Fullscreen mode")},
        {QKeySequence(Qt::Key_F12), "saveScreenshot", QT_TR_NOOP("Save a screenshot")},
        {QKeySequence(Qt::Key_H), "fitInView", QT_TR_NOOP("Fit visible area into the view")},
        {QKeySequence(QKeySequence::Undo), "Undo", QT_TR_NOOP("Undo Vectorizer changes")},
        {QKeySequence(Qt::Key_Escape), "CancelAction", QT_TR_NOOP("Cancel the current action")},
        {QKeySequence(Qt::Key_B), "TileBorderView",
         QT_TR_NOOP("Switch between tile border visibility")},
        {QKeySequence(Qt::Key_P), "ScanPositionVisibility",
         QT_TR_NOOP("Toggle scan position visibility")},
        {QKeySequence(Qt::Key_T), "TileVisibility", QT_TR_NOOP("Toggle tile visibility")},
        {QKeySequence(Qt::Key_L), "LayoutVisibility",
         QT_TR_NOOP("Toggle layout/section visibility")},
        {QKeySequence(Qt::Key_Delete), "DeleteElement", QT_TR_NOOP("Delete selected elements")},
        {QKeySequence(Qt::CTRL + Qt::Key_H), "HideElement", QT_TR_NOOP("Hide selected elements")},
        {QKeySequence(Qt::CTRL + Qt::Key_A), "SelectAllElements",
         QT_TR_NOOP("Select all elements")},
        {QKeySequence(Qt::Key_G), "GridVisibility", QT_TR_NOOP("Toggle visibility grid")},
        {QKeySequence(Qt::Key_A), "Antialiasing", QT_TR_NOOP("Toggle antialiasing")},
        {QKeySequence(Qt::Key_Plus), "MoveUpwards", QT_TR_NOOP("Move view upwards")},
        {QKeySequence(Qt::Key_Minus), "MoveDownwards", QT_TR_NOOP("Move view downwards")},
        {QKeySequence(Qt::CTRL + Qt::Key_Up), "MoveForwards", QT_TR_NOOP("Move view to the front")},
        {QKeySequence(Qt::CTRL + Qt::Key_Down), "MoveBackwards",
         QT_TR_NOOP("Move view to the back")},
        {QKeySequence(Qt::CTRL + Qt::Key_Left), "MoveLeft", QT_TR_NOOP("Move view to the left")},
        {QKeySequence(Qt::CTRL + Qt::Key_Right), "MoveRight", QT_TR_NOOP("Move view to the right")},
    };
    for (const Entry &e : table) {
        const QString id = QString::fromLatin1(e.id);
        // The defaults are found by key, as whoUses needs, while defaultOrder_ keeps the ids in
        // table order. Descriptions are translated here once, so a translator installed later does
        // not change them.
        defaults_.insert(e.key, qMakePair(id, tr(e.description)));
        defaultOrder_ << id;
    }
    // Accepting an input has no row in the editor: its description is empty.
    defaults_.insert(QKeySequence(Qt::Key_Return),
                     qMakePair(QStringLiteral("AcceptInput"), QString()));
    defaultOrder_ << QStringLiteral("AcceptInput");
}

bool QShortCutManager::storedKey(const QString &id, QKeySequence &key) const
{
    // On false the key is left untouched, and the caller then keeps the shortcut the object
    // already has.
    if (id.isEmpty() || !storedKeys_.contains(id))
        return false;
    // The text format must be the one setShortCut writes; portable text does not depend on the
    // platform or language.
    key = QKeySequence::fromString(storedKeys_.value(id).toString(), QKeySequence::PortableText);
    return true;
}

void QShortCutManager::registerAction(QAction *action, bool listed, bool editable)
{
    if (!action)
        return;
    actions_.insert(action, qMakePair(listed, editable));
    // The unique connection keeps a second registration of the same action from connecting the
    // slot twice.
    connect(action, &QObject::destroyed, this, &QShortCutManager::actionDestroyed,
            Qt::UniqueConnection);
    QKeySequence key;
    // The object name must be set before registering, as it is looked up just this once.
    if (storedKey(action->objectName(), key))
        action->setShortcut(key);
}

void QShortCutManager::registerShortcut(QShortcut *shortcut, bool listed, bool editable)
{
    if (!shortcut)
        return;
    shortcuts_.insert(shortcut, qMakePair(listed, editable));
    connect(shortcut, &QObject::destroyed, this, &QShortCutManager::shortcutDestroyed,
            Qt::UniqueConnection);
    QKeySequence key;
    if (storedKey(shortcut->objectName(), key))
        shortcut->setKey(key);
}

QString QShortCutManager::whoUses(const QKeySequence &key) const
{
    // Registered shortcuts are asked first, then registered actions, and the defaults answer only
    // if neither holds the key. An empty result means that no user was found.
    for (auto it = shortcuts_.cbegin(); it != shortcuts_.cend(); ++it)
        if (it.key()->key() == key)
            return it.key()->objectName();
    for (auto it = actions_.cbegin(); it != actions_.cend(); ++it)
        if (it.key()->shortcut() == key)
            return it.key()->objectName();
    auto d = defaults_.constFind(key);
    return d != defaults_.cend() ? d->first : QString();
}

bool QShortCutManager::setShortCut(const QString &id, const QKeySequence &key)
{
    // The key is saved before a live object is looked for, so an id with no object yet gets it on
    // registering. Setting "fitInView" to Ctrl+F early returns false, yet an action registered
    // later under that name receives Ctrl+F. The result therefore tells whether an object was
    // updated, not whether the key was saved.
    storedKeys_.insert(id, key.toString(QKeySequence::PortableText));
    ConfigFileHandler::getInstance()->setQVariantMap(kSettingKey, storedKeys_);
    for (auto it = actions_.cbegin(); it != actions_.cend(); ++it)
        if (it.key()->objectName() == id) {
            // The search ends at the first match, so ids should be unique across actions and
            // shortcuts.
            it.key()->setShortcut(key);
            return true;
        }
    for (auto it = shortcuts_.cbegin(); it != shortcuts_.cend(); ++it)
        if (it.key()->objectName() == id) {
            it.key()->setKey(key);
            return true;
        }
    return false;
}

void QShortCutManager::actionDestroyed()
{
    // Only the address is used: the object is already half destroyed.
    actions_.remove(static_cast<QAction *>(sender()));
}

void QShortCutManager::shortcutDestroyed()
{
    // As for actions, the pointer serves only as a map key. If the entry stayed, whoUses and
    // setShortCut would follow a dangling pointer.
    shortcuts_.remove(static_cast<QShortcut *>(sender()));
}
