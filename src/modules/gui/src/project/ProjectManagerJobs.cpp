// Project manager operations the job list calls: duplicating a job and
// splitting an image merger too large to be merged.

#include "MergerTask.h"
#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementMerger.h"
#include "elements/Elements.h"
#include "matrix/matrixGeom.h"
#include "mvc/MVCBase.h"
#include "project/ProjectManager.h"
#include "projectfiles/ZybFileHandler.h"
#include "widgets/StandardMessages.h"

#include <QApplication>
#include <QDebug>
#include <QFileInfo>
#include <QMessageBox>

namespace {

// Far more pieces than any layout that fits on disk could need: a check
// that fails for another reason than size must not cut for ever.
constexpr int kMaxMergerPieces = 4096;

} // namespace

// The answer comes back through the address of a local, so a receiver must run directly inside the
// emit. With no receiver the result stays false.
bool ProjectManager::onDuplicateElement(std::shared_ptr<Element> element)
{
    bool accepted = false;
    emit duplicateRequested(element, &accepted);
    return accepted;
}

// Replaces the merger by pieces, cutting the piece with the largest bounding box in two until
// checkCanBeMerged accepts them all. Section and model are changed only after that loop, so each
// return of false leaves the merger in place.
bool ProjectManager::splitMerger(std::shared_ptr<Element> element)
{
    auto merger = std::dynamic_pointer_cast<ElementMerger>(element);
    if (!merger)
        return false;
    if (QuestionMessage::question(513, QApplication::activeWindow(),
                                  QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return false;
    // The pieces become children of the merger's own section, so a merger below another kind of
    // parent cannot be split.
    auto section = std::dynamic_pointer_cast<ElementBaseSection>(merger->getParent());
    if (!section)
        return false;
    auto zyb = std::make_shared<ZybFileHandler>();
    const QString layout =
        section->getLayoutFile().isEmpty() ? section->getOutputFile() : section->getLayoutFile();
    if (!zyb->readXMLFile(layout)) {
        qWarning() << Q_FUNC_INFO << "cannot read" << layout;
        return false;
    }
    if (controller()) {
        controller()->resetTool();
        controller()->setTool(MVCControllerBase::SelectTool, nullptr);
    }
    QCoreApplication::processEvents();

    // A piece below one layout pixel cannot get smaller in the image.
    const double res = zyb->getTileResolution();
    // This is the area of one layout pixel: a resolution of 0.005 gives 0.000025. Without a
    // resolution, 1e-12 stops only at practically vanished areas.
    const double smallest = res > 0 ? res * res : 1e-12;
    QList<std::shared_ptr<ElementMerger>> pieces = {merger};
    for (;;) {
        int big = -1;
        double bigArea = 0;
        for (int i = 0; i < pieces.size(); ++i) {
            const QRectF r = pieces.at(i)->getPolygon().boundingRect();
            const double area = r.width() * r.height();
            // Starting at 0 with a strict comparison, pieces without area are never chosen, and
            // big stays -1 if there are no others.
            if (area > bigArea) {
                bigArea = area;
                big = i;
            }
        }
        // Halving stops making progress once the pieces are points or lines
        // (or the area's pixels cannot get fewer): the merger stays whole.
        if (big < 0 || bigArea < smallest || pieces.size() >= kMaxMergerPieces) {
            qWarning() << Q_FUNC_INFO << "no piece of" << merger->getName() << "can be cut further";
            QMessageBox::information(
                QApplication::activeWindow(), tr("Information"),
                tr("The merger %1 cannot be split into pieces small enough to be merged.")
                    .arg(merger->getName()));
            // The pieces made so far are known only to the local list and vanish with it.
            return false;
        }
        const std::shared_ptr<ElementMerger> source = pieces.at(big);
        const QPolygonF outline = source->getPolygon();
        const QRectF R = outline.boundingRect();
        QRectF A = cv::scaleRect(R, 1.1);
        QRectF B = A;
        // The cut goes across the longer side, and a square is cut at its middle x. With A and B
        // from x = -0.5, 11 wide, and m = 5, A ends at 5; B shrinks to 5.5 and moves to 5, keeping
        // its right edge at 10.5.
        if (R.height() > R.width()) {
            const double m = R.y() + R.height() * 0.5;
            A.setHeight(m - A.y());
            B.setHeight(B.height() - (m - B.y()));
            B.moveTop(m);
        } else {
            const double m = R.x() + R.width() * 0.5;
            A.setWidth(m - A.x());
            B.setWidth(B.width() - (m - B.x()));
            B.moveLeft(m);
        }
        auto makePiece = [&](const QRectF &rect) {
            auto piece = std::dynamic_pointer_cast<ElementMerger>(
                ElementFactory::getInstance()->createElement(ElementType::Merger));
            source->copyTo(piece);
            // Set after copyTo, so that the cut outline is the one that stays.
            piece->setPolygon(outline.intersected(QPolygonF(rect)));
            return piece;
        };
        const std::shared_ptr<ElementMerger> a = makePiece(A);
        const std::shared_ptr<ElementMerger> b = makePiece(B);
        if (!a || !b)
            return false;
        pieces.removeAt(big);
        pieces << a << b;
        bool fits = true;
        // Tested only after a cut, so the user's yes gives at least two pieces whenever the split
        // succeeds.
        for (const std::shared_ptr<ElementMerger> &piece : std::as_const(pieces))
            if (!MergerTask::checkCanBeMerged(piece, zyb)) {
                fits = false;
                break;
            }
        if (fits)
            break;
    }

    if (model())
        model()->removeElement(merger, nullptr, true);
    // Only the part before the first dot is kept: "wall.v2.png" gives "wall_split".
    const QString base =
        QFileInfo(merger->getOutputFile()).fileName().section('.', 0, 0) + QStringLiteral("_split");
    // newOutputs raises the counter before using it, so the first piece tries "_0". The counter is
    // passed on from piece to piece, which keeps their names apart.
    int counter = -1;
    for (const std::shared_ptr<ElementMerger> &piece : std::as_const(pieces)) {
        section->addChild(piece);
        const QStringList outputs = session_->newOutputs(piece, base, int(pieces.size()), counter);
        piece->setName(outputs.at(0));
        piece->setOutputFile(outputs.at(1));
        if (model())
            model()->addElement(piece, false);
    }
    return true;
}
