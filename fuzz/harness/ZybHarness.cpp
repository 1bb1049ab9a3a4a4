// The layout file: read with its annotation elements, every section's
// motion and the tile grid asked, saved; and read again by the in-place
// upgrade of old files.

#include "FuzzSupport.h"
#include "OldLayout.h"

#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "projectfiles/ZybFileHandler.h"

#include <QFile>

namespace vyxfuzz {

int fuzzOne(const uint8_t *data, size_t size)
{
    const QString path = scratchFile(QStringLiteral("layout.zyb"), data, size);
    if (path.isEmpty())
        return 0;
    {
        // This handler lives in its own scope and is gone before the upgrade starts. Its save goes
        // to another name, so the upgrade reads from the scratch file and not from the result
        // saved here.
        ZybFileHandler zyb;
        if (zyb.readXMLFile(path)) {
            for (const auto &e : qAsConst(zyb.elements))
                if (auto section = std::dynamic_pointer_cast<ElementBaseSection>(e))
                    section->getSectionMotion();
            int u = 0, v = 0;
            zyb.getSize(u, v);
            // Asks for the last position inside the size. A size of 0 by 0 turns this into -1, -1,
            // which tests a place outside the grid.
            zyb.getTileIndex(u - 1, v - 1);
            int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            zyb.getTileExtent(x0, y0, x1, y1);
            zyb.getTileMotion(0);
            zyb.getLayoutSettings();
            zyb.saveXMLFile(scratchFolder() + QStringLiteral("/saved.zyb"), false);
        }
    }
    // Tried even when the normal read refused the file, since old layouts take this way in.
    ZybFileHandler upgrade;
    if (upgrade.updateZybFile(path))
        upgrade.saveXMLFile(scratchFolder() + QStringLiteral("/upgraded.zyb"), false);
    return 0;
}

bool writeSeeds(const QString &dir)
{
    bool ok = true;
    // The version fills the placeholder of the same old layout text, giving old-3.3.zyb and
    // old-2.0.zyb.
    for (const char *version : {"3.3", "2.0"})
        ok = ok &&
             writeSeed(
                 dir, QStringLiteral("old-%1.zyb").arg(QLatin1String(version)),
                 QString::fromLatin1(vyxfixture::OLD_LAYOUT).arg(QLatin1String(version)).toUtf8());
    const QString made = dir + QStringLiteral("/made.zyb");
    ZybFileHandler zyb(made);
    auto web = ElementFactory::getInstance()->createElement(ElementType::WebExport);
    if (!web)
        return false;
    web->setName(QStringLiteral("web"));
    zyb.elements = {web};
    return ok && zyb.saveXMLFile(made, false);
}

} // namespace vyxfuzz
