#pragma once

#include <QHash>
#include <QKeySequence>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariant>

#include <memory>

class QAction;
class QShortcut;

// The process-wide registry of the keys the user can change: every action
// and shortcut registered here (flags: listed in the editor, editable
// there), a fixed table of default keys of the view commands, and the keys
// the user chose, kept under the setting "ShortCuts". Objects are told apart
// by their object names.
class QShortCutManager : public QObject
{
    Q_OBJECT

public:
    using Flags = QPair<bool, bool>; // listed, editable

    static std::shared_ptr<QShortCutManager> instance();

    // Reads the stored keys; a new manager sees what an earlier one stored.
    QShortCutManager();

    // Registers an object; a key stored for its object name replaces the
    // object's own key. The registry forgets the object when it is destroyed.
    void registerAction(QAction *action, bool listed = true, bool editable = true);
    void registerShortcut(QShortcut *shortcut, bool listed = true, bool editable = true);

    QHash<QShortcut *, Flags> getRegisteredShortcuts() const { return shortcuts_; }
    QHash<QAction *, Flags> getRegisteredActions() const { return actions_; }
    QHash<QKeySequence, QPair<QString, QString>> getDefaultShortCuts() const { return defaults_; }
    // The ids of the defaults in the order of the table.
    QStringList defaultOrder() const { return defaultOrder_; }
    QMap<QString, QVariant> getStoredKeys() const { return storedKeys_; }

    // The object name or default id that holds key, or an empty string.
    QString whoUses(const QKeySequence &key) const;
    // Stores key under id and gives it to the registered action or shortcut
    // of that name; false when no registered object carries the name.
    bool setShortCut(const QString &id, const QKeySequence &key);

public slots:
    void actionDestroyed();
    void shortcutDestroyed();

private:
    void initDefaults();
    bool storedKey(const QString &id, QKeySequence &key) const;

    QHash<QShortcut *, Flags> shortcuts_;
    QHash<QAction *, Flags> actions_;
    QHash<QKeySequence, QPair<QString, QString>> defaults_;
    QStringList defaultOrder_;
    QMap<QString, QVariant> storedKeys_;
};
