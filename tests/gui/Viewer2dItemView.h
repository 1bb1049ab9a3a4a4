#pragma once

// A shown 2D view of a top-view section for the scene item tests: items are
// added as the section's children and read back by pixel.

#include "elements/ElementBaseSection.h"
#include "elements/ElementFactory.h"
#include "elements/ElementSelect.h"
#include "items2d/Viewer2dVisBase.h"
#include "views/MVCViewer2d.h"

#include <gtest/gtest.h>

#include <QGraphicsScene>
#include <QTest>

#include <cmath>
#include <memory>

namespace viewer2dtest {

inline cv::Mat point3(double x, double y, double z)
{
    return (cv::Mat_<double>(4, 1) << x, y, z, 1);
}

// A shown view of a section seen from the projection, fitted on a square of
// 200 by 200 around the origin; the section's trees are cut at the end.
class ItemView : public ::testing::Test
{
protected:
    void SetUp() override
    {
        section = std::dynamic_pointer_cast<ElementBaseSection>(
            ElementFactory::getInstance()->createElement(ElementType::Section));
        section->setViewProjection(1);
        section->setViewMatrix(cv::Mat::eye(4, 4, CV_64F));
        view.setViewElement(section);
        view.setViewType(WTypeStandard);
        view.resize(400, 400);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        auto frame = std::make_shared<ElementSelect>();
        frame->setRect(QRectF(-100, -100, 200, 200));
        frame->setFlags(frame->getFlags() | 0x8);
        add(frame);
        view.scene()->setSceneRect(QRectF(-100, -100, 200, 200));
        view.fitInView();
    }

    void TearDown() override { section->clearLinks(); }

    // Shows the scene as seen from another projection; items read it at
    // their next notify.
    void viewFrom(int projection, const cv::Mat &V)
    {
        section->setViewProjection(projection);
        section->setViewMatrix(V);
    }

    // The front view: project x to the right, project z upwards.
    static cv::Mat frontMatrix()
    {
        return (cv::Mat_<double>(4, 4) << 1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1);
    }

    // How many pixels on the segment from a to b, one per scene unit, are
    // dark: a dash-dot line leaves gaps, so only some are.
    int darkPixelsAlong(QPointF a, QPointF b)
    {
        view.viewport()->repaint();
        const QImage image = view.viewport()->grab().toImage();
        const int n = int(std::ceil(QLineF(a, b).length()));
        int dark = 0;
        for (int i = 0; i <= n; ++i) {
            const QPointF p = a + (b - a) * (n ? double(i) / n : 0.0);
            dark += image.pixelColor(pixelOf(p)).lightness() < 120 ? 1 : 0;
        }
        return dark;
    }

    // The darkest pixel within a pixel of the point: thin lines fall between
    // pixel rows.
    QColor darkestAround(QPointF p)
    {
        view.viewport()->repaint();
        const QImage image = view.viewport()->grab().toImage();
        const QPoint c = pixelOf(p);
        QColor darkest = image.pixelColor(c);
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                const QColor q = image.pixelColor(c + QPoint(dx, dy));
                if (q.lightness() < darkest.lightness()) {
                    darkest = q;
                }
            }
        }
        return darkest;
    }

    // Whether a colour is the given one, within a few steps per channel.
    static bool near(const QColor &c, int r, int g, int b, int tol = 8)
    {
        return std::abs(c.red() - r) <= tol && std::abs(c.green() - g) <= tol &&
               std::abs(c.blue() - b) <= tol;
    }
    static bool isWhite(const QColor &c) { return near(c, 255, 255, 255, 6); }
    // The translucent fills of the palette over the white background.
    static bool isOrange(const QColor &c) { return near(c, 255, 229, 191); }
    static bool isYellow(const QColor &c) { return near(c, 255, 255, 191); }
    static bool isGreen(const QColor &c) { return near(c, 191, 255, 191); }

    template <class T> T *add(std::shared_ptr<Element> elem)
    {
        section->addChild(elem);
        view.updateElement(elem);
        return itemOf<T>(elem);
    }
    void add(std::shared_ptr<Element> elem)
    {
        section->addChild(elem);
        view.updateElement(elem);
    }

    template <class T> T *itemOf(const std::shared_ptr<Element> &elem)
    {
        for (QGraphicsItem *item : view.getRootItem()->childItems()) {
            auto *base = dynamic_cast<T *>(item);
            if (base && base->getElement() == elem) {
                return base;
            }
        }
        return nullptr;
    }

    void zoom(int steps)
    {
        for (int i = 0; i < std::abs(steps); ++i) {
            QTest::keyClick(&view, steps > 0 ? Qt::Key_Plus : Qt::Key_Minus);
        }
    }

    // The viewport pixel of a point in root coordinates.
    QPoint pixelOf(QPointF p) { return view.mapFromScene(view.getRootItem()->mapToScene(p)); }

    QColor colourAt(QPointF p)
    {
        view.viewport()->repaint();
        const QImage image = view.viewport()->grab().toImage();
        return image.pixelColor(pixelOf(p));
    }

    MVCViewer2d view;
    std::shared_ptr<ElementBaseSection> section;
};

} // namespace viewer2dtest
