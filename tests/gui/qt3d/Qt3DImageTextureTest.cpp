// In-memory images as texture data; generators compare by identity.

#include "qt3d/Qt3DImageTexture.h"

#include <Qt3DRender/QTextureImageData>

#include <gtest/gtest.h>

namespace {

// A generator holds the image that was current when it was requested. After setImage the first one
// still yields width 8, and a newly requested one yields 2.
TEST(ImageTexture, GeneratorCarriesTheImageSetBeforeIt)
{
    QImage image(8, 4, QImage::Format_RGBA8888);
    image.fill(Qt::red);
    Qt3DImageTexture texture(image);
    Qt3DRender::QTextureImageDataGeneratorPtr first = texture.dataGenerator();
    Qt3DRender::QTextureImageDataPtr data = (*first)();
    EXPECT_EQ(data->width(), 8);
    EXPECT_EQ(data->height(), 4);

    QImage other(2, 2, QImage::Format_RGBA8888);
    texture.setImage(other);
    EXPECT_EQ((*first)()->width(), 8) << "a generator keeps its own copy";
    EXPECT_EQ((*texture.dataGenerator())()->width(), 2);
}

// A null image still gives a valid data object, of size 0 x 0, so whoever runs the generator need
// not handle a null pointer.
TEST(ImageTexture, EmptyImageGivesEmptyData)
{
    Qt3DImageTexture texture{QImage()};
    Qt3DRender::QTextureImageDataPtr data = (*texture.dataGenerator())();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->width(), 0);
    EXPECT_EQ(data->height(), 0);
}

// Both generators come from one texture with one unchanged image, yet they differ. Qt 3D compares
// generators to decide whether texture data must be loaded again, so equality here would have to
// mean the very same generator.
TEST(ImageTexture, GeneratorsEqualOnlyThemselves)
{
    QImage image(4, 4, QImage::Format_RGBA8888);
    image.fill(Qt::green);
    Qt3DImageTexture texture(image);
    Qt3DRender::QTextureImageDataGeneratorPtr a = texture.dataGenerator();
    Qt3DRender::QTextureImageDataGeneratorPtr b = texture.dataGenerator();
    EXPECT_TRUE(*a == *a);
    EXPECT_FALSE(*a == *b);
}

} // namespace
