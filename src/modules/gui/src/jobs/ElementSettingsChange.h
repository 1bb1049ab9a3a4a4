#pragma once

#include "jobs/ElementSettingsTree.h"
#include "mvc/MVCBase.h"

#include <QDomDocument>
#include <QString>

#include <memory>

class Element;

// A change of an element's settings made through its XML form, and how Undo
// takes it back: the element reads the form it had before.
class ElementSettingsChange : public MVCHistoryItem
{
public:
    // The element's form as the editors show it: file paths absolute, so the
    // user sees where the products go.
    static QDomElement formOf(Element &element, QDomDocument &doc, const QString &basePath);

    // Writes the edits into the element when a fresh element of its kind
    // takes every one of them as given; otherwise the element stays as it is,
    // null is returned and reason says which value was refused. The element's
    // own state beside its settings (flags, selection) is kept.
    static std::shared_ptr<ElementSettingsChange> apply(const std::shared_ptr<Element> &element,
                                                        const QList<ElementSettingEdit> &edits,
                                                        const QString &basePath, QString *reason);

    ElementSettingsChange(std::shared_ptr<Element> element, const QString &basePath);
    void undo(MVCModelBase *model) override;

private:
    // What reading a form may change besides the settings.
    struct State
    {
        unsigned flags = 0;
        bool selected = false;
        bool marked = false;
        bool absolutePaths = false;
        bool processable = false;
        int status = 0;
    };
    static State stateOf(const Element &element);
    static void restore(Element &element, const State &state, bool withStatus);
    static bool read(Element &element, const QDomElement &form, const QString &basePath);

    QDomDocument before;
    QString basePath;
    State state;
};
