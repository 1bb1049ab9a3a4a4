#include "jobs/ElementSettingsChange.h"

#include "elements/ElementFactory.h"
#include "elements/Elements.h"

#include <QCoreApplication>
#include <QDebug>

#include <exception>

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("ElementSettingsChange", text);
}

// Whether the element stores what was typed: the same text, the same number
// written another way, or the same truth value.
bool sameValue(const QString &typed, const QString &stored)
{
    if (typed == stored)
        return true;
    bool typedNumber = false, storedNumber = false;
    const double a = typed.trimmed().toDouble(&typedNumber);
    const double b = stored.trimmed().toDouble(&storedNumber);
    if (typedNumber && storedNumber)
        return a == b;
    const QString t = typed.trimmed().toLower(), s = stored.trimmed().toLower();
    const auto truth = [](const QString &v) {
        if (v == QLatin1String("true") || v == QLatin1String("1"))
            return 1;
        if (v == QLatin1String("false") || v == QLatin1String("0"))
            return 0;
        return -1;
    };
    return truth(t) >= 0 && truth(t) == truth(s);
}

} // namespace

QDomElement ElementSettingsChange::formOf(Element &element, QDomDocument &doc,
                                          const QString &basePath)
{
    const bool absolute = element.isAbsolutePaths();
    element.setAbsolutePaths(true);
    QDomElement form = element.toDomElement(doc, basePath);
    element.setAbsolutePaths(absolute);
    doc.appendChild(form);
    return form;
}

ElementSettingsChange::State ElementSettingsChange::stateOf(const Element &element)
{
    State s;
    s.flags = element.getFlags();
    s.selected = element.isSelected();
    s.marked = element.isMarked();
    s.absolutePaths = element.isAbsolutePaths();
    if (auto *processable = dynamic_cast<const ElementProcessable *>(&element)) {
        s.processable = true;
        s.status = processable->getStatus();
    }
    return s;
}

void ElementSettingsChange::restore(Element &element, const State &s, bool withStatus)
{
    element.setFlags(s.flags);
    element.setSelected(s.selected);
    element.setMarked(s.marked);
    element.setAbsolutePaths(s.absolutePaths);
    if (withStatus && s.processable)
        if (auto *processable = dynamic_cast<ElementProcessable *>(&element))
            processable->setStatus(s.status);
}

bool ElementSettingsChange::read(Element &element, const QDomElement &form, const QString &basePath)
{
    // The readers take their node by reference; each gets a copy of its own.
    QDomDocument doc;
    QDomElement node = doc.importNode(form, true).toElement();
    doc.appendChild(node);
    const bool absolute = element.isAbsolutePaths();
    element.setAbsolutePaths(true);
    bool ok = false;
    try {
        ok = element.fromDomElement(doc, node, basePath);
    } catch (const std::exception &ex) {
        qWarning() << Q_FUNC_INFO << "element" << element.getName()
                   << "cannot read its settings:" << ex.what();
    }
    element.setAbsolutePaths(absolute);
    return ok;
}

ElementSettingsChange::ElementSettingsChange(std::shared_ptr<Element> e, const QString &base)
    : MVCHistoryItem(Change, e), basePath(base), state(stateOf(*e))
{
    formOf(*e, before, basePath);
}

std::shared_ptr<ElementSettingsChange>
ElementSettingsChange::apply(const std::shared_ptr<Element> &element,
                             const QList<ElementSettingEdit> &edits, const QString &basePath,
                             QString *reason)
{
    QString why;
    auto refuse = [&](const QString &text) {
        if (reason)
            *reason = text;
        return nullptr;
    };
    if (!element)
        return refuse(tr("No element is shown."));
    if (edits.isEmpty())
        return refuse(tr("Nothing was changed."));

    // The edits go onto the element's form as it is now: values changed
    // meanwhile by a task stay unless the user typed over them.
    QDomDocument doc;
    QDomElement form = formOf(*element, doc, basePath);
    for (const ElementSettingEdit &edit : edits) {
        bool found = false;
        ElementSettingsTree::valueAt(form, edit, &found);
        if (!found)
            return refuse(
                tr("%1 is no longer part of this element; revert and edit again.").arg(edit.label));
        ElementSettingsTree::setValueAt(form, edit);
    }

    // A fresh element of the same kind reads the form first, as a project
    // file would be read: what it refuses or turns into something else never
    // reaches the element itself.
    std::shared_ptr<Element> copy =
        ElementFactory::getInstance()->createElement(element->getType());
    if (!copy)
        return refuse(tr("Elements of this kind cannot be edited here."));
    element->copyTo(copy);
    if (!read(*copy, form, basePath))
        return refuse(tr("The element does not accept these settings."));
    QDomDocument copyDoc;
    const QDomElement taken = formOf(*copy, copyDoc, basePath);
    QStringList refused;
    for (const ElementSettingEdit &edit : edits) {
        bool found = false;
        const QString stored = ElementSettingsTree::valueAt(taken, edit, &found);
        if (!found)
            refused << tr("%1 = \"%2\" is not kept").arg(edit.label, edit.value);
        else if (!sameValue(edit.value, stored))
            refused << tr("%1 = \"%2\" is not accepted (it would become \"%3\")")
                           .arg(edit.label, edit.value, stored);
    }
    if (!refused.isEmpty())
        return refuse(refused.join(QStringLiteral("; ")));

    auto change = std::make_shared<ElementSettingsChange>(element, basePath);
    const State kept = stateOf(*element);
    if (!read(*element, form, basePath)) {
        // The copy took the form; the element itself must not be left half
        // read.
        read(*element, change->before.documentElement(), basePath);
        restore(*element, kept, true);
        return refuse(tr("The element does not accept these settings."));
    }
    // The settings are new: a job that ran with the old ones has not run with
    // these, so it is waiting again (its status comes from the form).
    restore(*element, kept, false);
    return change;
}

void ElementSettingsChange::undo(MVCModelBase *model)
{
    if (!element)
        return;
    // A removed element is not brought back by taking back its settings.
    if (model && !model->containsElement(element))
        return;
    const State now = stateOf(*element);
    if (!read(*element, before.documentElement(), basePath))
        qWarning() << Q_FUNC_INFO << "element" << element->getName()
                   << "did not read its former settings back completely";
    State back = state;
    back.selected = now.selected;
    back.marked = now.marked;
    restore(*element, back, true);
    if (model)
        model->addElement(element, false);
}
