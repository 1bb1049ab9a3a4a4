// The orbit-centre marker: follows every camera change, hides after a rest.

#include "qt3d/Qt3DTrackBallEntity.h"
#include "Qt3DFixtures.h"
#include "qt3d/Qt3DObjectBuffer.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <Qt3DCore/QTransform>
#include <Qt3DExtras/QSphereMesh>

#include <gtest/gtest.h>

namespace {

// Ten moves 100 ms apart keep the marker busy for about a second, so it may hide only when a full
// delay has passed since the tenth move.
TEST(TrackBall, HidesOnlyAfterTheLastOfABurst)
{
    Qt3DTrackBallEntity ball;
    EXPECT_TRUE(ball.isEnabled());
    QSignalSpy hidden(&ball, &Qt3DCore::QNode::enabledChanged);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 10; ++i) {
        ball.setPosition(QVector3D(float(i), 0, 0));
        EXPECT_EQ(ball.getTransform()->translation(), QVector3D(float(i), 0, 0));
        QTest::qWait(100);
    }
    EXPECT_TRUE(ball.isEnabled());
    // The loop ends with its 100 ms wait, so the tenth move happened about that long before this
    // reading.
    const qint64 lastMove = clock.elapsed() - 100;
    ASSERT_TRUE(qt3dtest::waitFor([&] { return !ball.isEnabled(); }, 6000));
    // The 50 ms allowance absorbs timer and clock inaccuracy.
    EXPECT_GE(clock.elapsed() - lastMove, Qt3DTrackBallEntity::kHideDelayMs - 50);

    // A marker that has hidden must come back with the next move.
    ball.setPosition(QVector3D(1, 2, 3));
    EXPECT_TRUE(ball.isEnabled());
    EXPECT_EQ(ball.getTransform()->translation(), QVector3D(1, 2, 3));
}

TEST(TrackBall, MarkersShareSphereAndMaterial)
{
    Qt3DTrackBallEntity a, b;
    // Components are compared by index: the sphere comes first, the material second.
    EXPECT_EQ(a.components()[0], b.components()[0]);
    EXPECT_EQ(a.components()[1], b.components()[1]);
    EXPECT_EQ(a.components()[0], Qt3DExtrasKT::Qt3DObjectBuffer::getInstance()->getUnitSphere());
    EXPECT_FLOAT_EQ(a.getTransform()->scale(), 0.2f);
    EXPECT_EQ(a.objectName(), "TrackBall");
}

} // namespace
