// The camera controllers with their inputs injected: what one frame of a
// given input does to the camera.

#include "qt3d/QCamera3DViewController.h"
#include "TestSupport.h"

#include <QSignalSpy>
#include <Qt3DRender/QCamera>

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Lets the case tables name a controller class as plain data; each Rig then builds its own fresh
// controller from it.
enum Kind
{
    Orbital,
    Shooter,
    Panorama
};

// Returns the base class pointer so that one test body can drive all three controllers. A value
// outside the enum gives a null pointer, which Rig would dereference in its constructor, so a new
// Kind needs its own case here.
std::unique_ptr<QCamera3DViewController> makeController(Kind kind)
{
    switch (kind) {
    case Orbital:
        return std::make_unique<QCamera3DViewOrbitalController>();
    case Shooter:
        return std::make_unique<QCamera3DViewShooterController>();
    case Panorama:
        return std::make_unique<QPanoCameraController>();
    }
    return nullptr;
}

// Puts the camera 10 units from the view centre at the origin, looking along +y with z up. The
// controller becomes the camera's QObject parent and deletes it, so the reference is valid only as
// long as the controller lives and must not be deleted separately.
struct Rig
{
    // The controller adopts the parentless camera.
    explicit Rig(Kind kind) : controller(makeController(kind)), camera(*new Qt3DRender::QCamera())
    {
        camera.setPosition(QVector3D(0, -10, 0));
        camera.setViewCenter(QVector3D(0, 0, 0));
        camera.setUpVector(QVector3D(0, 0, 1));
        camera.lens()->setPerspectiveProjection(45, 1, 0.1f, 1000);
        controller->setCamera(&camera);
    }
    float distance() const { return (camera.viewCenter() - camera.position()).length(); }

    std::unique_ptr<QCamera3DViewController> controller;
    Qt3DRender::QCamera &camera;
};

// Starts from a default input and lets the lambda change just the fields a case is about, so an
// input can be written inline as an argument.
CameraControlInput input(std::function<void(CameraControlInput &)> set)
{
    CameraControlInput in;
    set(in);
    return in;
}

struct MoveCase
{
    const char *name;
    Kind kind;
    CameraControlInput in;
    // True when one frame shifts the position by more than 1e-4; a turn about the view centre
    // counts too, since it carries the position along.
    bool moves;
    // False only skips the distance check; it does not demand that the distance changes.
    bool keepsDistance;
};

class OneFrame : public ::testing::TestWithParam<MoveCase>
{
};

TEST_P(OneFrame, MovesTheCameraAsTheInputSays)
{
    const MoveCase &c = GetParam();
    Rig rig(c.kind);
    const QVector3D before = rig.camera.position();
    const float d = rig.distance();
    rig.controller->applyInput(c.in, 0.02f);
    // Compares with a small threshold instead of zero, so float rounding does not count as
    // movement.
    const bool moved = (rig.camera.position() - before).length() > 1e-4f;
    EXPECT_EQ(moved, c.moves);
    if (c.keepsDistance) {
        EXPECT_NEAR(rig.distance(), d, 1e-3);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, OneFrame,
    ::testing::Values(
        MoveCase{"orbitKeepsItsDistance", Orbital,
                 input([](auto &in) { in.right = true, in.mx = 0.5f, in.my = 0.3f; }), true, true},
        MoveCase{"orbitAltArrowsKeepDistance", Orbital,
                 input([](auto &in) { in.alt = true, in.kx = 1, in.ky = 1; }), true, true},
        MoveCase{"orbitIdle", Orbital, CameraControlInput{}, false, true},
        MoveCase{"orbitMiddlePans", Orbital, input([](auto &in) { in.middle = true, in.mx = 1; }),
                 true, true},
        MoveCase{"shooterWAndSCancel", Shooter, input([](auto &in) { in.w = true, in.s = true; }),
                 false, true},
        MoveCase{"shooterAAndDCancel", Shooter, input([](auto &in) { in.a = true, in.d = true; }),
                 false, true},
        MoveCase{"shooterAltBlocksTheKeys", Shooter,
                 input([](auto &in) { in.alt = true, in.w = true, in.a = true; }), false, true},
        MoveCase{"shooterWMoves", Shooter, input([](auto &in) { in.w = true; }), true, false},
        MoveCase{"panoramaTurnsInPlace", Panorama,
                 input([](auto &in) { in.left = true, in.mx = 0.5f; }), true, true}),
    vyxtest::CaseName());

// From 1.5 units away the frame ends at 2.0, so the camera has gone outwards by 0.5 while the view
// centre stayed put.
TEST(OrbitalController, ShiftDollyBacksOffNearTheCentre)
{
    Rig rig(Orbital);
    rig.camera.setPosition(QVector3D(0, -1.5f, 0));
    rig.controller->applyInput(input([](auto &in) { in.shift = true, in.ky = 1; }), 0.02f);
    EXPECT_NEAR(rig.distance(), 2.0f, 1e-4);
    EXPECT_EQ(rig.camera.viewCenter(), QVector3D(0, 0, 0));
}

TEST(OrbitalController, AWheelStepWithShiftGoes51TimesAsFar)
{
    // Both rigs start from the same pose, so the one start position serves for both.
    Rig plain(Orbital), fast(Orbital);
    const QVector3D start = plain.camera.position();
    plain.controller->applyInput(input([](auto &in) { in.z = 1; }), 0.01f);
    fast.controller->applyInput(input([](auto &in) { in.z = 1, in.shift = true; }), 0.01f);
    const float p = (plain.camera.position() - start).length();
    const float f = (fast.camera.position() - start).length();
    // Stops the test here if the plain step did not move, because the ratio below would divide by
    // zero.
    ASSERT_GT(p, 0);
    // Shift also dollies by ky (0 here): only the wheel moves.
    EXPECT_NEAR(f / p, 51.0f, 0.01f);
    EXPECT_NEAR(plain.distance(), 10.0f, 1e-4) << "the view centre moves along";
}

TEST(OrbitalController, RightButtonWithAltRollsTheView)
{
    Rig rig(Orbital);
    const QVector3D up = rig.camera.upVector();
    rig.controller->applyInput(
        input([](auto &in) { in.right = true, in.alt = true, in.mx = 0.5f; }), 0.02f);
    // The up vector starts with unit length, so a change of 0.01 is a roll of a little over half a
    // degree.
    EXPECT_GT((rig.camera.upVector() - up).length(), 0.01f);
    EXPECT_EQ(rig.camera.viewCenter(), QVector3D(0, 0, 0));
}

struct AutoRotateCase
{
    const char *name;
    Kind kind;
    // The expected speed after the key frames. Zero also makes the test skip the rotation and
    // slow-down checks, as for the panorama.
    double speed;
};

class AutoRotation : public ::testing::TestWithParam<AutoRotateCase>
{
};

TEST_P(AutoRotation, AltEHeldTenFramesSetsTheSpeed)
{
    Rig rig(GetParam().kind);
    for (int i = 0; i < 10; ++i)
        rig.controller->applyInput(input([](auto &in) { in.alt = true, in.e = true; }), 0.02f);
    EXPECT_NEAR(rig.controller->getAutoRotateSpeed(), GetParam().speed, 1e-6);
    // Taken after the key frames, so that only the turn made by autoRotate() is measured.
    const QVector3D before = rig.camera.position();
    rig.controller->autoRotate();
    if (GetParam().speed > 0) {
        const QVector3D after = rig.camera.position();
        // The view centre began at the origin, so the angle between the two position vectors is
        // the turn about it: 0.1 degrees for a speed of 0.1.
        const double turned =
            std::acos(QVector3D::dotProduct(before.normalized(), after.normalized()));
        EXPECT_NEAR(turned * 180 / M_PI, 0.1, 1e-3);
        // A single frame of Alt+W must bring the speed from 0.1 back to exactly zero.
        rig.controller->applyInput(input([](auto &in) { in.alt = true, in.w = true; }), 0.02f);
        EXPECT_EQ(rig.controller->getAutoRotateSpeed(), 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AutoRotation,
                         ::testing::Values(AutoRotateCase{"orbital", Orbital, 0.1},
                                           AutoRotateCase{"shooter", Shooter, 0.1},
                                           AutoRotateCase{"panorama", Panorama, 0.0}),
                         vyxtest::CaseName());

// A positive wheel step narrows the view: 45 becomes 42. With the same step of 3, 12 would reach 9
// and is held at 10, and 99 with a wheel of -1 would reach 102 and is held at 100.
struct FovCase
{
    const char *name;
    float fov;
    float wheel;
    float expected;
};

class PanoramaZoom : public ::testing::TestWithParam<FovCase>
{
};

TEST_P(PanoramaZoom, KeepsTheFieldOfViewBetween10And100)
{
    Rig rig(Panorama);
    rig.camera.setFieldOfView(GetParam().fov);
    // Created after the camera and its field of view are set, so it counts only what applyInput()
    // emits: one signal, also when the value is clamped.
    QSignalSpy changed(rig.controller.get(), &QCamera3DViewController::cameraChanged);
    const float wheel = GetParam().wheel;
    rig.controller->applyInput(input([wheel](auto &in) { in.z = wheel; }), 0.02f);
    EXPECT_FLOAT_EQ(rig.camera.fieldOfView(), GetParam().expected);
    EXPECT_EQ(changed.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Wheel, PanoramaZoom,
                         ::testing::Values(FovCase{"inRange", 45, 1, 42},
                                           FovCase{"clampedTo10", 12, 1, 10},
                                           FovCase{"clampedTo100", 99, -1, 100}),
                         vyxtest::CaseName());

// Gives 0 degrees with the camera straight above the view centre, 90 level with it and 180
// straight below. The two points must differ, or the division is 0/0.
double angleFromVertical(const Qt3DRender::QCamera &camera)
{
    const QVector3D v = camera.position() - camera.viewCenter();
    return std::acos(double(v.z()) / double(v.length())) * 180 / M_PI;
}

struct PitchCase
{
    const char *name;
    float my;
};

class PanoramaPitch : public ::testing::TestWithParam<PitchCase>
{
};

TEST_P(PanoramaPitch, StaysTwoDegreesFromTheVertical)
{
    Rig rig(Panorama);
    // Seen from inside: the view centre is the panorama centre.
    rig.camera.setPosition(QVector3D(0, -1, 0));
    rig.camera.setViewCenter(QVector3D(0, 0, 0));
    // One degree a frame, a hundred frames: past the vertical if nothing held it.
    const float my = GetParam().my / 10;
    // The camera starts level, at 90 degrees, so at one degree a frame it meets the limit after
    // about 88 frames and the rest push against it.
    for (int i = 0; i < 100; ++i)
        rig.controller->applyInput(input([my](auto &in) { in.left = true, in.my = my; }), 0.01f);
    const double a = angleFromVertical(rig.camera);
    EXPECT_GE(a, 2.0 - 1e-3);
    EXPECT_LE(a, 178.0 + 1e-3);
    // Proves that the drag really reached one of the limits; a camera that never pitched would
    // stay at 90 and pass the two checks above.
    EXPECT_TRUE(a < 2.2 || a > 177.8) << a;
}

INSTANTIATE_TEST_SUITE_P(Drags, PanoramaPitch,
                         ::testing::Values(PitchCase{"up", 1.0f}, PitchCase{"down", -1.0f}),
                         vyxtest::CaseName());

// With both points equal the view vector has no length and so no pitch angle. The call must still
// return and emit its one signal.
TEST(PanoramaPitch, EndsWhenThePositionIsTheCentre)
{
    Rig rig(Panorama);
    rig.camera.setPosition(QVector3D(0, 0, 0));
    rig.camera.setViewCenter(QVector3D(0, 0, 0));
    QSignalSpy changed(rig.controller.get(), &QCamera3DViewController::cameraChanged);
    rig.controller->applyInput(input([](auto &in) { in.left = true, in.my = 0.5f; }), 0.01f);
    EXPECT_EQ(changed.count(), 1);
}

TEST(CameraControllers, SetCameraSignalsOnlyAChange)
{
    QCamera3DViewOrbitalController controller;
    auto *camera = new Qt3DRender::QCamera();
    QSignalSpy changed(&controller, &QCamera3DViewController::cameraChanged);
    controller.setCamera(camera);
    // Setting the same camera again must not emit a second signal.
    controller.setCamera(camera);
    EXPECT_EQ(changed.count(), 1);
    // Adoption also settles ownership: the camera made with a bare new is deleted along with the
    // controller.
    EXPECT_EQ(camera->parent(), &controller) << "a parentless camera is adopted";
}

TEST(CameraControllers, WithoutCameraNothingHappens)
{
    QPanoCameraController controller;
    // Set up before applyInput(), since the message is expected during that call.
    LogCapture log;
    controller.applyInput(input([](auto &in) { in.left = true, in.z = 1; }), 0.02f);
    EXPECT_TRUE(log.contains("No Camera set"));
    // For the shooter there is no check on a result; the two calls only have to return without a
    // camera to work on.
    QCamera3DViewShooterController shooter;
    shooter.applyInput(input([](auto &in) { in.w = true; }), 0.02f);
    shooter.autoRotate();
}

} // namespace
