#pragma once

#include <QImage>
#include <Qt3DRender/QAbstractTextureImage>
#include <Qt3DRender/QTextureImageDataGenerator>

// A texture image of an image held in memory (a rendered panorama, the sky
// picture): the render aspect takes the image through the data generator
// when the node enters the scene.
class Qt3DImageTexture : public Qt3DRender::QAbstractTextureImage
{
    Q_OBJECT

public:
    explicit Qt3DImageTexture(const QImage &image = QImage(), Qt3DCore::QNode *parent = nullptr);
    ~Qt3DImageTexture() override;

    // A new generator with a copy of the image each time.
    Qt3DRender::QTextureImageDataGeneratorPtr dataGenerator() const override;
    // Only generators made afterwards carry the new image: the scene is not
    // told, the image is meant to be set before the node enters it.
    virtual void setImage(const QImage &value);
    QImage getImage() const { return image; }

private:
    QImage image;
};

class Qt3DImageTextureDataFunctor : public Qt3DRender::QTextureImageDataGenerator
{
public:
    explicit Qt3DImageTextureDataFunctor(const QImage &image);
    ~Qt3DImageTextureDataFunctor() override;

    Qt3DRender::QTextureImageDataPtr operator()() override;
    // Identity, not equal pixels: every generator is its own upload.
    bool operator==(const Qt3DRender::QTextureImageDataGenerator &other) const override;

    QT3D_FUNCTOR(Qt3DImageTextureDataFunctor)

private:
    QImage image;
};
