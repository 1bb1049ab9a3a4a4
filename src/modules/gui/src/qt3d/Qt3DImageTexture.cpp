/*
 * Hands a QImage held in memory to Qt 3D as texture data: the node keeps the image, dataGenerator
 * wraps it in a functor, and calling the functor packs it into the data object Qt 3D reads.
 */
#include "qt3d/Qt3DImageTexture.h"

#include <QDebug>
#include <Qt3DRender/QTextureImageData>

Qt3DImageTexture::Qt3DImageTexture(const QImage &image, Qt3DCore::QNode *parent)
    : Qt3DRender::QAbstractTextureImage(parent)
{
    setImage(image);
}

Qt3DImageTexture::~Qt3DImageTexture() = default;

Qt3DRender::QTextureImageDataGeneratorPtr Qt3DImageTexture::dataGenerator() const
{
    // QImage shares pixels and copies on write, so a later setImage leaves this generator's image
    // alone.
    return Qt3DRender::QTextureImageDataGeneratorPtr(new Qt3DImageTextureDataFunctor(image));
}

void Qt3DImageTexture::setImage(const QImage &value)
{
    qDebug() << "Qt3DImageTexture::setImage" << value;
    image = value;
}

Qt3DImageTextureDataFunctor::Qt3DImageTextureDataFunctor(const QImage &image) : image(image)
{}

Qt3DImageTextureDataFunctor::~Qt3DImageTextureDataFunctor() = default;

Qt3DRender::QTextureImageDataPtr Qt3DImageTextureDataFunctor::operator()()
{
    Qt3DRender::QTextureImageDataPtr data = Qt3DRender::QTextureImageDataPtr::create();
    data->setImage(image);
    return data;
}

bool Qt3DImageTextureDataFunctor::operator==(
    const Qt3DRender::QTextureImageDataGenerator &other) const
{
    // functor_cast gives null for another generator type, which then compares unequal.
    return Qt3DRender::functor_cast<Qt3DImageTextureDataFunctor>(&other) == this;
}
