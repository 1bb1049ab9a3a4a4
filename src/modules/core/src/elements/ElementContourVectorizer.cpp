/*
 * Sets up a contour job from the application's configuration and prints its parameters to the
 * debug log. Both values taken from the configuration stay editable through the setters.
 */
#include "elements/ElementContourVectorizer.h"

#include "foundation/ConfigFileHandler.h"

#include <QDebug>

ElementContourVectorizer::ElementContourVectorizer()
{
    type = ElementType::ContourVectorizer;
    name = "New Contour";
    auto settings = ConfigFileHandler::getInstance();
    // The numbers passed with the keys repeat the member initialisers in the header, 5 and 0.02;
    // change both places together.
    contourStep = settings->getDouble("Vectorizer_ContourStep", 5);
    peuckerDist = settings->getDouble("Vectorizer_PeuckerDist", 0.02);
}

ElementContourVectorizer::~ElementContourVectorizer() = default;

void ElementContourVectorizer::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
        ElementProcessable::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug() << "On Layer     : " << layerType;
    qDebug() << "ContourOffset: " << contourOffset;
    qDebug() << "ContourStep  : " << contourStep;
}
