/*
 * Gives a vectorizer element its starting parameters from the settings store and prints them for
 * debugging. The constructor reads the line, contour, Peucker and merge limits. Threshold, gap
 * distance and layer are not read and keep the defaults of the class.
 */
#include "elements/ElementAutoVectorizer.h"

#include "foundation/ConfigFileHandler.h"

#include <QDebug>

ElementAutoVectorizer::ElementAutoVectorizer()
{
    type = ElementType::AutoVectorizer;
    name = "New Vectorizer";
    auto settings = ConfigFileHandler::getInstance();
    minLineLength = settings->getDouble("Vectorizer_LineMinLength", 0.5);
    peuckerDist = settings->getDouble("Vectorizer_PeuckerDist", 0.02);
    peuckerMinLength = settings->getDouble("Vectorizer_PeuckerMinLength", 0.04);
    // The settings store hands out a wider integer, while the field is an int.
    contourMinPixel = int(settings->getInt("Vectorizer_ContourMinPixel", 5));
    mergeAngle = settings->getDouble("Vectorizer_MergeAngle", 10);
    mergePointDist = settings->getDouble("Vectorizer_MergePointDist", 0.05);
}

ElementAutoVectorizer::~ElementAutoVectorizer() = default;

void ElementAutoVectorizer::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
        // Both bases print themselves in the verbose form; otherwise the type name stands in for
        // them, and the parameters follow in either case.
        ElementProcessable::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug() << "On Layer: " << layerType;
    qDebug() << "Bin Th  : " << binThreshold;
    qDebug() << "Element MinLineLength : " << minLineLength;
    qDebug() << "Bin - GapDist:  " << gapDist;
    qDebug() << "Peucker - Cont Length:  " << contourMinPixel;
    qDebug() << "Peucker - Dist:  " << peuckerDist;
    qDebug() << "Peucker - MinLen:  " << peuckerMinLength;
    qDebug() << "Merge - MaxAngle:  " << mergeAngle;
    qDebug().nospace() << "Merge - Point Dist" << mergePointDist;
    qDebug() << "Histo: " << histogram.rows << histogram.cols;
}
