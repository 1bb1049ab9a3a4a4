/*
 * Tests the condition elements of an adjustment, each of which ties parameters x to observations l
 * = z + v by a condition g(x, l) = 0. KIND_CASES restates the condition of each listed kind by
 * hand, and the GHMKinds suite compares the element's linearisation with numerical derivatives of
 * that restatement. Calls follow the order of an adjustment step: evaluate(x) linearises, the
 * weight of the conditions is set where the kind leaves this to its caller, and
 * computeResiduals(dx) updates v. The single tests below add covariance blocks, redundancy, and
 * values that can be checked by hand.
 */
#include "TestSupport.h"
#include "elements/ElementFactory.h"
#include "elements/ElementGHMHelmert.h"
#include "elements/ElementGHMRelative.h"
#include "elements/ElementGHMSurface.h"
#include "matrix/matrixMotions.h"
#include "matrix/matrixhelp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

using Condition = std::function<cv::Mat(const cv::Mat &x, const cv::Mat &l)>;

// Uses the library's own params2Motion, so the hand-written conditions follow the same angle
// convention as the elements. It takes poses of six rows, and of seven where the last one is a
// scale.
cv::Mat M(const cv::Mat &pose)
{
    return cv::params2Motion(pose, true);
}

// Takes three consecutive rows of l starting at from and appends a 1, so that 4 x 4 motions and 3
// x 4 projections can be applied. An l holding two points is read with from = 0 and from = 3.
cv::Mat hom(const cv::Mat &l, int from)
{
    return (cv::Mat_<double>(4, 1) << l.at<double>(from), l.at<double>(from + 1),
            l.at<double>(from + 2), 1.0);
}

cv::Mat col(std::initializer_list<double> values)
{
    cv::Mat m(int(values.size()), 1, CV_64F);
    int i = 0;
    for (double v : values) {
        m.at<double>(i++) = v;
    }
    return m;
}

// Returns null after recording a failure if the id does not give a condition element; callers that
// must not go on assert the pointer themselves.
std::shared_ptr<ElementGHMBase> make(int typeId)
{
    auto e = std::dynamic_pointer_cast<ElementGHMBase>(
        ElementFactory::getInstance()->createElement(typeId));
    EXPECT_TRUE(e) << typeId;
    return e;
}

// Derivatives of g by the listed elements of u, by central differences with a
// step far smaller than the elements' own.
cv::Mat numericJacobian(const std::function<cv::Mat(const cv::Mat &)> &g, const cv::Mat &u,
                        const std::vector<int> &elements)
{
    // With central differences the truncation error is of order h * h, about 1e-12, and rounding
    // adds about 1e-10. Both lie well below the 1e-6 allowed in the comparison.
    const double h = 1e-6;
    cv::Mat J;
    for (size_t i = 0; i < elements.size(); ++i) {
        // The clones are needed because copying a cv::Mat shares its data; without them both steps
        // would land in u itself and cancel out.
        cv::Mat plus = u.clone(), minus = u.clone();
        plus.at<double>(elements[i]) += h;
        minus.at<double>(elements[i]) -= h;
        cv::Mat d = (g(plus) - g(minus)) / (2 * h);
        // The number of conditions is known only after g was evaluated once, so the result is
        // allocated in the first pass.
        if (J.empty()) {
            J = cv::Mat::zeros(d.rows, int(elements.size()), CV_64F);
        }
        // J.col is a view into J, and copyTo fills it in place because size and type already
        // match.
        d.copyTo(J.col(int(i)));
    }
    return J;
}

// The second argument is a count, not an end: range(2, 3) gives 2, 3, 4.
std::vector<int> range(int from, int n)
{
    std::vector<int> r;
    for (int i = 0; i < n; ++i) {
        r.push_back(from + i);
    }
    return r;
}

// One kind of condition with an independent statement of what it should compute. The order in
// columns must match the order of JA's columns, since both the derivatives and the parameter
// changes are picked by it.
struct KindCase
{
    const char *name;
    int typeId;
    // Several cases make x longer than the kind needs, so that reading from a wrong offset picks
    // up foreign values and shows in the comparison.
    int xRows;
    // The elements of x behind JA's columns, in order.
    std::vector<int> columns;
    // Fills the kind's own values (indices, plane, radius, ...).
    std::function<void(ElementGHMBase &)> setup;
    // Returns g(x, l), one row for each condition. Its sign matters as well, because the
    // derivatives and the misclosure are compared with their signs.
    Condition condition;
    // True where the test has to set condWeight between evaluate and computeResiduals; false where
    // the weight is used as evaluate leaves it.
    bool callerSetsWeight;
};

// Failure messages name the case rather than dumping its bytes.
void PrintTo(const KindCase &c, std::ostream *os)
{
    *os << c.name;
}

// Normal and distance of the plane shared by the setups and the conditions of both plane-point
// kinds, so the two sides cannot drift apart.
const cv::Mat PLANE = col({0.3, -0.4, 0.866, -0.7});

const KindCase KIND_CASES[] = {
    {"point", ElementType::GHMPoint, 8, range(2, 3), [](ElementGHMBase &e) { e.Sub = 2; },
     [](const cv::Mat &x, const cv::Mat &l) { return cv::Mat(x.rowRange(2, 5) - l); }, false},
    {"helmert", ElementType::GHMHelmert, 12,
     [] {
         // The pose takes rows 1 to 6 and the point rows 8 to 10. Rows 0, 7 and 11 belong to
         // neither, so an offset that is wrong by one is noticed.
         auto c = range(1, 6);
         for (int i : range(8, 3))
             c.push_back(i);
         return c;
     }(),
     [](ElementGHMBase &e) {
         e.Sub = 1;
         static_cast<ElementGHMHelmert &>(e).SubX = 8;
     },
     [](const cv::Mat &x, const cv::Mat &l) {
         // The pose moves the observed point, and the result has to equal the unknown point in x.
         // Only the first three rows count, as the fourth is the appended 1.
         return cv::Mat(cv::Mat(M(x.rowRange(1, 7)) * hom(l, 0)).rowRange(0, 3) -
                        x.rowRange(8, 11));
     },
     false},
    {"helmertRefOwnPose", ElementType::GHMHelmertRef, 6, range(0, 6),
     [](ElementGHMBase &e) { e.Sub = 3; },
     [](const cv::Mat &x, const cv::Mat &l) {
         // With just the six pose rows in x, the pose starts at row 0 even though Sub is 3. The
         // next entry has eleven rows, and there the same Sub does move the pose to rows 3 to 8.
         return cv::Mat(cv::Mat(M(x) * hom(l, 0)).rowRange(0, 3) - l.rowRange(3, 6));
     },
     true},
    {"helmertRefAtSub", ElementType::GHMHelmertRef, 11, range(3, 6),
     [](ElementGHMBase &e) { e.Sub = 3; },
     [](const cv::Mat &x, const cv::Mat &l) {
         return cv::Mat(cv::Mat(M(x.rowRange(3, 9)) * hom(l, 0)).rowRange(0, 3) - l.rowRange(3, 6));
     },
     true},
    {"helmert7", ElementType::GHMHelmert7, 7, range(0, 7), [](ElementGHMBase &) {},
     [](const cv::Mat &x, const cv::Mat &l) {
         // Here x has seven rows, so the motion includes a scale. The observations hold the point
         // before the motion in rows 0 to 2 and its target in rows 3 to 5.
         return cv::Mat(cv::Mat(M(x) * hom(l, 0)).rowRange(0, 3) - l.rowRange(3, 6));
     },
     true},
    {"absolute6", ElementType::GHMAbsolute6, 10, range(2, 6), [](ElementGHMBase &e) { e.Sub = 2; },
     [](const cv::Mat &x, const cv::Mat &l) { return cv::Mat(x.rowRange(2, 8) - l); }, true},
    {"inclinometer", ElementType::GHMInclinometer, 4, range(1, 2),
     [](ElementGHMBase &e) { e.Sub = 1; },
     [](const cv::Mat &x, const cv::Mat &l) { return cv::Mat(x.rowRange(1, 3) - l); }, true},
    {"relative12", ElementType::GHMRelative12, 14,
     [] {
         // The pose at Sub comes first in JA and the one at SubS1 second, whatever their order in
         // x. That is why rows 8 to 13 are listed before rows 1 to 6.
         auto c = range(8, 6);
         for (int i : range(1, 6))
             c.push_back(i);
         return c;
     }(),
     [](ElementGHMBase &e) {
         e.Sub = 8;
         static_cast<ElementGHMRelative12 &>(e).SubS1 = 1;
     },
     [](const cv::Mat &x, const cv::Mat &l) {
         // The pose at Sub seen from the pose at SubS1. Swapping the two would give the inverse
         // motion.
         const cv::Mat rel = cv::invertMotion(M(x.rowRange(1, 7))) * M(x.rowRange(8, 14));
         // The observation stands first, so the derivative by l is +I, the opposite of the point
         // kind.
         return cv::Mat(l - cv::motion2Params(rel));
     },
     true},
    {"corresRelative12", ElementType::GHMCorresRelative12, 12, range(0, 12),
     [](ElementGHMBase &) {},
     [](const cv::Mat &x, const cv::Mat &l) {
         // This kind has fixed places: rows 0 to 5 for the first pose and rows 6 to 11 for the
         // reference pose.
         const cv::Mat rel = cv::invertMotion(M(x.rowRange(6, 12))) * M(x.rowRange(0, 6));
         return cv::Mat(l - cv::motion2Params(rel));
     },
     true},
    {"planePointGlobal", ElementType::GHMPlanePointGlobal, 12, range(0, 12),
     [](ElementGHMBase &e) { static_cast<ElementGHMPlanePointGlobal &>(e).plane = PLANE; },
     [](const cv::Mat &x, const cv::Mat &l) {
         // Read from the right: the first pose takes the point to the global frame, the inverse of
         // the second takes it into the frame in which the plane is given, and the product with
         // the plane is a single number that is zero on the plane.
         return cv::Mat(PLANE.t() * cv::invertMotion(M(x.rowRange(6, 12))) * M(x.rowRange(0, 6)) *
                        hom(l, 0));
     },
     true},
    {"planePointLocal", ElementType::GHMPlanePointLocal, 6, range(0, 6),
     [](ElementGHMBase &e) { static_cast<ElementGHMPlanePointLocal &>(e).plane = PLANE; },
     [](const cv::Mat &x, const cv::Mat &l) { return cv::Mat(PLANE.t() * M(x) * hom(l, 0)); },
     true},
    {"cameraByLine", ElementType::GHMAbsoluteCameraByLineCorrespondence, 6, range(0, 6),
     [](ElementGHMBase &e) {
         static_cast<ElementGHMAbsoluteCameraByLineCorrespondence &>(e).cameraMatrix =
             (cv::Mat_<double>(3, 3) << 2, 0, 0.5, 0, 2, 0.3, 0, 0, 1);
     },
     [](const cv::Mat &x, const cv::Mat &l) {
         // Must hold the same numbers as the cameraMatrix given in the setup, or both derivatives
         // would disagree.
         const cv::Mat K = (cv::Mat_<double>(3, 3) << 2, 0, 0.5, 0, 2, 0.3, 0, 0, 1);
         const cv::Mat P = K * cv::Mat::eye(3, 4, CV_64F) * M(x);
         const cv::Mat a = col({l.at<double>(6), l.at<double>(7), 1});
         const cv::Mat b = col({l.at<double>(8), l.at<double>(9), 1});
         const cv::Mat n = a.cross(b); // the image line through a and b
         // A homogeneous image point lies on the line n when their dot product is zero. No
         // division by depth is needed, so the condition also stays smooth. Each of the two space
         // points gives one row.
         return col({cv::Mat(P * hom(l, 0)).dot(n), cv::Mat(P * hom(l, 3)).dot(n)});
     },
     false},
    {"planeH", ElementType::GHMPlaneH, 4, range(0, 4), [](ElementGHMBase &) {},
     [](const cv::Mat &x, const cv::Mat &l) {
         return col({x.rowRange(0, 3).dot(l) + x.at<double>(3)});
     },
     false},
    {"planeHPseudo", ElementType::GHMPlaneHPseudo, 4, range(0, 4), [](ElementGHMBase &) {},
     [](const cv::Mat &x, const cv::Mat &l) {
         // Holds the squared length of the normal to the observed value, which fixes the scale of
         // the four plane parameters. Row 3, the distance, does not enter.
         return col({x.rowRange(0, 3).dot(x.rowRange(0, 3)) - l.at<double>(0)});
     },
     false},
    {"planePatchlet", ElementType::GHMPlanePatchlet, 4, range(0, 4), [](ElementGHMBase &) {},
     [](const cv::Mat &x, const cv::Mat &l) {
         // Two angles describe the observed normal: al turns around the z axis and be is measured
         // from it, so be = 0 gives (0, 0, 1).
         const double al = l.at<double>(3), be = l.at<double>(4);
         return col({x.rowRange(0, 3).dot(l.rowRange(0, 3)) + x.at<double>(3),
                     x.at<double>(0) - std::sin(be) * std::cos(al),
                     x.at<double>(1) - std::sin(be) * std::sin(al),
                     x.at<double>(2) - std::cos(be)});
     },
     false},
    {"sphere", ElementType::GHMSphere, 3, range(0, 3),
     [](ElementGHMBase &e) {
         static_cast<ElementGHMSphere &>(e).radius = 0.7;
         e.Czz = cv::Mat::eye(3, 3, CV_64F); // the kind takes the point's covariance as I
     },
     [](const cv::Mat &x, const cv::Mat &l) {
         const cv::Mat d = l - x.rowRange(0, 3);
         // 0.49 is the square of the radius 0.7 set above; the two have to be changed together.
         return col({d.dot(d) - 0.49});
     },
     true},
};

// Prepares one element and one x for each table entry. The tests rely on JA, JB and cg only after
// they have called evaluate themselves.
class GHMKinds : public ::testing::TestWithParam<KindCase>
{
protected:
    // Random but fixed values for x, z, v and a diagonal Czz.
    void SetUp() override
    {
        const KindCase &c = GetParam();
        e = make(c.typeId);
        ASSERT_TRUE(e);
        // A fixed seed for each type id repeats the same numbers in every run, so a failure can be
        // reproduced.
        cv::RNG rng(0x5eed + c.typeId);
        x = cv::Mat(c.xRows, 1, CV_64F);
        rng.fill(x, cv::RNG::UNIFORM, -0.4, 0.4);
        // A new element already has v in its proper length, which tells the fixture how many
        // observations the kind has.
        const int nl = e->v.rows;
        e->z = cv::Mat(nl, 1, CV_64F);
        rng.fill(e->z, cv::RNG::UNIFORM, -1.5, 1.5);
        e->v = cv::Mat(nl, 1, CV_64F);
        rng.fill(e->v, cv::RNG::UNIFORM, -0.05, 0.05);
        cv::Mat d(nl, 1, CV_64F);
        // Variances between 0.5 and 2 keep the diagonal covariance positive and invertible.
        rng.fill(d, cv::RNG::UNIFORM, 0.5, 2.0);
        e->Czz = cv::Mat::diag(d);
        // Has to come last: the sphere's setup replaces the Czz filled in just before.
        c.setup(*e);
    }

    // An empty JA stands for the identity. Writing it out in full lets the tests treat such kinds
    // like the others.
    cv::Mat A() const
    {
        return e->JA.empty() ? cv::Mat::eye(int(GetParam().columns.size()),
                                            int(GetParam().columns.size()), CV_64F)
                             : e->JA;
    }
    // An empty JB stands for minus the identity, as for conditions of the form x - l.
    cv::Mat B() const
    {
        return e->JB.empty() ? -cv::Mat::eye(e->v.rows, e->v.rows, CV_64F) : e->JB;
    }

    std::shared_ptr<ElementGHMBase> e;
    cv::Mat x;
};

TEST_P(GHMKinds, LinearisationMatchesNumericalDerivativesOfTheCondition)
{
    const KindCase &c = GetParam();
    // A real copy, since a second cv::Mat header would follow changes made to x. The comparison is
    // exact, so even a rounding remainder from shifting a parameter back and forth would fail.
    const cv::Mat xBefore = x.clone();
    e->evaluate(x);
    EXPECT_EQ(cv::norm(x, xBefore, cv::NORM_INF), 0.0) << "x must come back unchanged";

    // The point of linearisation is the corrected observation z + v, not z alone. One derivative
    // varies x with this l held fixed, the other varies l with x held fixed.
    const cv::Mat l = e->z + e->v;
    const cv::Mat Anum =
        numericJacobian([&](const cv::Mat &u) { return c.condition(u, l); }, x, c.columns);
    const cv::Mat Bnum =
        numericJacobian([&](const cv::Mat &u) { return c.condition(x, u); }, l, range(0, l.rows));
    // Sizes are asserted first because the cv::norm calls below would throw on a mismatch instead
    // of reporting it.
    ASSERT_EQ(A().size(), Anum.size());
    ASSERT_EQ(B().size(), Bnum.size());
    EXPECT_LT(cv::norm(A(), Anum, cv::NORM_INF), 1e-6) << A() << "\n" << Anum;
    EXPECT_LT(cv::norm(B(), Bnum, cv::NORM_INF), 1e-6) << B() << "\n" << Bnum;
    // The misclosure includes the term B*v of the current residuals.
    const cv::Mat cgExpected = B() * e->v - c.condition(x, l);
    // Linearising gives g + A * dx + B * (v_new - v) = 0. With the known terms on the right this
    // is A * dx + B * v_new = B * v - g, and that right side is cg.
    EXPECT_LT(cv::norm(e->cg, cgExpected, cv::NORM_INF), 1e-9);
}

TEST_P(GHMKinds, ResidualsSatisfyTheLinearisedCondition)
{
    const KindCase &c = GetParam();
    e->evaluate(x);
    if (c.callerSetsWeight) {
        // The weight is the inverse of the conditions' covariance, propagated from the
        // observations through B. It depends on the linearisation, so it can only be formed after
        // evaluate.
        e->condWeight = (B() * e->Czz * B().t()).inv(cv::DECOMP_LU);
    }
    cv::Mat dx(x.rows, 1, CV_64F);
    cv::RNG(7).fill(dx, cv::RNG::UNIFORM, -0.01, 0.01);
    // dx spans the whole of x, while JA covers only the element's own parameters. Its rows are
    // therefore picked in the order of JA's columns before the two are multiplied.
    cv::Mat own(int(c.columns.size()), 1, CV_64F);
    for (size_t i = 0; i < c.columns.size(); ++i) {
        own.at<double>(int(i)) = dx.at<double>(c.columns[i]);
    }
    e->computeResiduals(dx);
    ASSERT_TRUE(cv::checkRange(e->v));
    // The patchlet's three direction conditions rest on two angles, so its
    // condition covariance is singular and no v meets them all.
    cv::Mat unused;
    // With DECOMP_LU, cv::invert returns 0 for a singular matrix, so the check is skipped just
    // where no exact solution has to exist.
    if (cv::invert(B() * e->Czz * B().t(), unused, cv::DECOMP_LU) != 0) {
        EXPECT_LT(cv::norm(A() * own + B() * e->v, e->cg, cv::NORM_INF), 1e-9);
    }

    // A disabled group keeps its residuals.
    const cv::Mat v = e->v.clone();
    e->setEnabled(false);
    // Three times the change would lead to other residuals if the disabled group still reacted.
    e->computeResiduals(dx * 3);
    EXPECT_EQ(cv::norm(e->v, v, cv::NORM_INF), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GHMKinds, ::testing::ValuesIn(KIND_CASES), vyxtest::CaseName());

TEST(GHMBase, FreshElementAndPrint)
{
    ElementGHMPoint point;
    EXPECT_TRUE(point.isEnabled());
    EXPECT_EQ(point.getInfluence(), 1.0f);
    EXPECT_EQ(point.Sub, 0);
    EXPECT_EQ(point.Sig0, 0);
    EXPECT_EQ(point.Red, 0);
    // Opened before print so that its output is caught. The sizes of 0 x 0 and 0 0 show that a new
    // point has neither JA nor Cpp.
    LogCapture log;
    point.print();
    EXPECT_TRUE(log.contains("Enable : "));
    EXPECT_TRUE(log.contains("JA     : 0 x 0"));
    EXPECT_TRUE(log.contains("Cpp    : 0 0"));
    EXPECT_TRUE(log.contains("Sub: "));
}

TEST(GHMBase, RedundancyOfThePointKind)
{
    auto point = make(ElementType::GHMPoint);
    cv::Mat Qxx = cv::Mat::zeros(5, 5, CV_64F);
    // Puts a variance of 0.25 on rows 2 to 4, the place that Sub = 2 selects. With unit variances
    // for the observations, 1 - 0.25 = 0.75 is left for the redundancy.
    Qxx(cv::Rect(2, 2, 3, 3)) += 0.25 * cv::Mat::eye(3, 3, CV_64F);
    point->Sub = 2;
    point->evaluate(cv::Mat::zeros(5, 1, CV_64F));
    point->condWeight = cv::Mat(); // A = I, B = -I: Qvv = Czz - Cpp
    // Must come before computeRedundanceParts, which works on the block cut out here.
    point->takeCovariance(Qxx);
    ASSERT_EQ(point->Cpp.size(), cv::Size(3, 3));
    point->computeRedundanceParts();
    EXPECT_LT(cv::norm(point->redundancyMatrix, 0.75 * cv::Mat::eye(3, 3, CV_64F)), 1e-12);
}

// The order evaluate, takeCovariance, computeRedundanceParts is not optional. Without the
// covariance the last call only logs a message and leaves its matrix empty.
TEST(GHMBase, RedundancyNeedsTheParameterCovariance)
{
    auto helmert = make(ElementType::GHMHelmert);
    LogCapture log;
    helmert->computeRedundanceParts();
    EXPECT_TRUE(log.contains("No Cpp set ... Redunace Parts ... failed"));
    EXPECT_TRUE(helmert->redundancyMatrix.empty());
}

TEST(GHMBase, CovarianceBlocksFollowTheParameterLayout)
{
    // Each entry encodes its own position as 100 * row + column, so an expected value such as 1002
    // reads directly as row 10, column 2.
    cv::Mat Qxx(14, 14, CV_64F);
    for (int r = 0; r < 14; ++r)
        for (int c = 0; c < 14; ++c)
            Qxx.at<double>(r, c) = 100 * r + c;

    // Without JA the block is as wide as the whole covariance.
    auto inclinometer = make(ElementType::GHMInclinometer);
    inclinometer->JA = cv::Mat();
    inclinometer->takeCovariance(Qxx.rowRange(0, 4).colRange(0, 4).clone());
    EXPECT_EQ(inclinometer->Cpp.size(), cv::Size(4, 4));

    auto helmert = make(ElementType::GHMHelmert);
    // The block joins rows 2 to 7 and rows 10 to 12 into 9 x 9. Entry (0, 6) is thus row 2, column
    // 10 of the source, which holds 210.
    helmert->Sub = 2;
    static_cast<ElementGHMHelmert &>(*helmert).SubX = 10;
    helmert->takeCovariance(Qxx);
    ASSERT_EQ(helmert->Cpp.size(), cv::Size(9, 9));
    EXPECT_EQ(helmert->Cpp.at<double>(0, 0), 202);
    EXPECT_EQ(helmert->Cpp.at<double>(0, 6), 210);
    EXPECT_EQ(helmert->Cpp.at<double>(6, 0), 1002);
    EXPECT_EQ(helmert->Cpp.at<double>(8, 8), 1212);

    auto relative = make(ElementType::GHMRelative12);
    // The pose at Sub leads the block even though it lies behind the other in x. Entry (0, 6)
    // comes from row 7, column 0, and the last entry from row 5, column 5.
    relative->Sub = 7;
    static_cast<ElementGHMRelative12 &>(*relative).SubS1 = 0;
    relative->takeCovariance(Qxx);
    ASSERT_EQ(relative->Cpp.size(), cv::Size(12, 12));
    EXPECT_EQ(relative->Cpp.at<double>(0, 0), 707);
    EXPECT_EQ(relative->Cpp.at<double>(0, 6), 700);
    EXPECT_EQ(relative->Cpp.at<double>(11, 11), 505);
}

// Each observation contributes its square divided by its variance: 0.01 + 0.01 + 0.01 = 0.03. Czz
// is set before evaluate because this kind's weight is formed there.
TEST(GHMBase, WeightedSquareSumThroughTheConditions)
{
    auto helmert = make(ElementType::GHMHelmert);
    helmert->v = col({0.1, -0.2, 0.3});
    helmert->Czz = cv::Mat::diag(col({1, 4, 9}));
    helmert->evaluate(cv::Mat::zeros(12, 1, CV_64F)); // identity pose: JB = I
    EXPECT_NEAR(helmert->weightedSquareSum(), 0.01 + 0.04 / 4 + 0.09 / 9, 1e-12);
}

TEST(GHMKindValues, PointAndPoseKinds)
{
    auto point = make(ElementType::GHMPoint);
    point->z = col({1, 2, 3});
    point->v = col({5, 5, 5});
    // The old residual cancels: l is (6, 7, 8), g = x - l is (-5, -5, -6), and -v - g leaves (0,
    // 0, 1), which is z - x. With dx = 0 the new residual is minus that, whatever v was before.
    point->evaluate(col({1, 2, 2}));
    EXPECT_EQ(cv::norm(point->cg, col({0, 0, 1})), 0.0);
    point->computeResiduals(cv::Mat::zeros(3, 1, CV_64F));
    EXPECT_EQ(cv::norm(point->v, col({0, 0, -1})), 0.0);

    auto absolute = make(ElementType::GHMAbsolute6);
    EXPECT_DOUBLE_EQ(absolute->Czz.at<double>(0, 0), 1e6);
    EXPECT_DOUBLE_EQ(absolute->Czz.at<double>(5, 5), 0.6168502750680849);
    absolute->v = cv::Mat::ones(6, 1, CV_64F);
    // Again v drops out, so with z at zero and x at one the misclosure is -1 in each row.
    absolute->evaluate(cv::Mat::ones(6, 1, CV_64F));
    EXPECT_EQ(cv::norm(absolute->cg, -cv::Mat::ones(6, 1, CV_64F)), 0.0);

    // kappa = pi/2 turns (1, 0, 0) onto (0, 1, 0).
    auto helmert = make(ElementType::GHMHelmert);
    helmert->z = col({1, 0, 0});
    cv::Mat x = cv::Mat::zeros(9, 1, CV_64F);
    x.at<double>(5) = CV_PI / 2;
    // The point follows the six pose rows, so row 7 is its second coordinate and x holds the
    // target (0, 1, 0).
    static_cast<ElementGHMHelmert &>(*helmert).SubX = 6;
    x.at<double>(7) = 1;
    helmert->evaluate(x);
    EXPECT_LT(cv::norm(helmert->cg), 1e-12);

    auto helmert7 = make(ElementType::GHMHelmert7);
    helmert7->z = col({1, 1, 1, 2, 2, 2});
    // The seventh parameter scales by 2 and carries (1, 1, 1) onto (2, 2, 2). The derivative by
    // the scale is the unscaled point, hence ones in column 6.
    helmert7->evaluate(col({0, 0, 0, 0, 0, 0, 2}));
    EXPECT_LT(cv::norm(helmert7->cg), 1e-12);
    EXPECT_LT(cv::norm(helmert7->JA.col(6), col({1, 1, 1})), 1e-12);
}

TEST(GHMKindValues, NumericKindsAtTheIdentity)
{
    auto relative = make(ElementType::GHMRelative12);
    relative->z = col({1, 2, 3, 0.1, 0.2, 0.3});
    relative->evaluate(cv::Mat::zeros(12, 1, CV_64F));
    EXPECT_LT(cv::norm(relative->cg, -relative->z), 1e-12); // f = 0, v = 0
    // Rect takes column before row, so this is the block for the translation of the pose at Sub.
    // Moving that pose increases the relative translation, which is subtracted in the condition,
    // hence -I; the other pose acts the opposite way.
    EXPECT_LT(cv::norm(relative->JA(cv::Rect(0, 0, 3, 3)), -cv::Mat::eye(3, 3, CV_64F)), 1e-9);
    EXPECT_LT(cv::norm(relative->JA(cv::Rect(6, 0, 3, 3)), cv::Mat::eye(3, 3, CV_64F)), 1e-9);

    auto local = make(ElementType::GHMPlanePointLocal);
    // The plane z = 1 contains the point (0, 0, 1), so the misclosure is zero. Shifting the point
    // or the pose along z changes the condition one to one, and shifts along x or y do not change
    // it.
    static_cast<ElementGHMPlanePointLocal &>(*local).plane = col({0, 0, 1, -1});
    local->z = col({0, 0, 1});
    local->evaluate(cv::Mat::zeros(6, 1, CV_64F));
    EXPECT_LT(std::abs(local->cg.at<double>(0)), 1e-12);
    EXPECT_LT(cv::norm(local->JB, cv::Mat(col({0, 0, 1}).t())), 1e-9);
    EXPECT_LT(cv::norm(local->JA.colRange(0, 3), cv::Mat(col({0, 0, 1}).t())), 1e-9);

    // a and b equal: no image line, so no condition and no derivative.
    auto camera = make(ElementType::GHMAbsoluteCameraByLineCorrespondence);
    static_cast<ElementGHMAbsoluteCameraByLineCorrespondence &>(*camera).cameraMatrix =
        cv::Mat::eye(3, 3, CV_64F);
    camera->z = col({1, 2, 5, -1, 0, 4, 0.3, 0.1, 0.3, 0.1});
    camera->evaluate(cv::Mat::zeros(6, 1, CV_64F));
    EXPECT_LT(cv::norm(camera->cg), 1e-12);
    EXPECT_LT(cv::norm(camera->JA), 1e-9);
    // Only the columns of the two space points are tested. Moving one image point away from the
    // other would create a line, so the last four columns need not be zero.
    EXPECT_LT(cv::norm(camera->JB.colRange(0, 6)), 1e-9);
}

TEST(GHMKindValues, SurfaceKinds)
{
    auto plane = make(ElementType::GHMPlaneH);
    plane->z = col({5, 5, 1});
    plane->evaluate(col({0, 0, 1, -1}));
    // The condition is linear in the plane, so JA is the point followed by a 1. The weight is one
    // over the variance along the normal: 1 for unit variances, and 1 / 4 below, where the normal
    // (1, 0, 0) picks the variance 4.
    EXPECT_EQ(cv::norm(plane->JA, cv::Mat(col({5, 5, 1, 1}).t())), 0.0);
    EXPECT_EQ(plane->condWeight.at<double>(0), 1.0);
    EXPECT_EQ(plane->cg.at<double>(0), 0.0);
    plane->Czz = cv::Mat::diag(col({4, 9, 16}));
    plane->evaluate(col({1, 0, 0, 0}));
    EXPECT_DOUBLE_EQ(plane->condWeight.at<double>(0), 0.25);
    // Disabled: the last linearisation stays.
    const cv::Mat JA = plane->JA.clone();
    plane->setEnabled(false);
    plane->evaluate(col({3, 3, 3, 3}));
    EXPECT_EQ(cv::norm(plane->JA, JA), 0.0);

    auto pseudo = make(ElementType::GHMPlaneHPseudo);
    EXPECT_DOUBLE_EQ(pseudo->Czz.at<double>(0), 1e-8);
    pseudo->evaluate(col({0, 0, 2, 0}));
    // The squared length is 4 and the observed value 1, so the condition is 3 and the misclosure
    // -3. JA is twice the normal, with 0 for the distance.
    EXPECT_EQ(pseudo->cg.at<double>(0), -3.0);
    EXPECT_EQ(cv::norm(pseudo->JA, cv::Mat(col({0, 0, 4, 0}).t())), 0.0);

    auto patchlet = make(ElementType::GHMPlanePatchlet);
    patchlet->evaluate(col({0, 0, 1, 0}));
    EXPECT_LT(cv::norm(patchlet->cg.rowRange(1, 4)), 1e-12);
    // At be = 0 the derivative of -sin(be) * cos(al) by be is -1, and by al it is 0. The row for
    // cos(be) vanishes altogether, which shows why the conditions' covariance is singular.
    EXPECT_LT(cv::norm(patchlet->JB.row(1), cv::Mat(col({0, 0, 0, 0, -1}).t())), 1e-12);
    EXPECT_LT(cv::norm(patchlet->JB.row(3)), 1e-12);

    auto sphere = make(ElementType::GHMSphere);
    static_cast<ElementGHMSphere &>(*sphere).radius = 1;
    // The point lies on the unit sphere, so the condition is zero. Its derivatives are twice the
    // difference between point and centre, with a minus sign for the centre.
    sphere->z = col({1, 0, 0});
    sphere->evaluate(col({0, 0, 0}));
    EXPECT_EQ(sphere->cg.at<double>(0), 0.0);
    EXPECT_EQ(cv::norm(sphere->JA, cv::Mat(col({-2, 0, 0}).t())), 0.0);
    EXPECT_EQ(cv::norm(sphere->JB, cv::Mat(col({2, 0, 0}).t())), 0.0);
}

// Ids are written as numbers so that a renumbered constant is noticed. Ids 1056 and 1057 share the
// name Helmert, so the name alone does not identify a kind.
TEST(GHMKindValues, NamesAndCorrespondenceList)
{
    const struct
    {
        int id;
        const char *name;
    } names[] = {{1055, "Point3D"},
                 {1056, "Helmert"},
                 {1057, "Helmert"},
                 {1058, "Helmert7"},
                 {1059, "Absolute6"},
                 {1060, "PlanePointGlobal"},
                 {1061, "PlanePointLocal"},
                 {1062, "Relative12"},
                 {1063, "Corres12"},
                 {1065, "ghm_ElementGHMAbsoluteCameraByLineCorrespondence"},
                 {1066, "Sphere"},
                 {1067, "ghm_ElementPlaneH"},
                 {1068, "ghm_ElementPlaneHPseudo"},
                 {1069, "ghm_ElementPlanePatchlet"},
                 {1071, "Inclinometer"}};
    for (const auto &n : names) {
        auto e = make(n.id);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->getName(), n.name) << n.id;
        EXPECT_EQ(e->getType(), n.id);
    }
    // make returns the base type, so a second cast is needed to reach the list and SubS1.
    auto corres = std::dynamic_pointer_cast<ElementGHMCorresRelative12>(
        make(ElementType::GHMCorresRelative12));
    ASSERT_TRUE(corres);
    EXPECT_TRUE(corres->correspondences.isEmpty());
    // The second pose starts right behind the six rows of the first, which agrees with the fixed
    // layout in the table above.
    EXPECT_EQ(corres->SubS1, 6);
}

} // namespace
