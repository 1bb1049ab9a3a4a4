/*
 * Gives both correspondence elements their type ids and prints which of the first two points a
 * correspondence holds.
 */
#include "elements/ElementCorrespondence.h"

#include <QDebug>

ElementSearchCorres::ElementSearchCorres()
{
    type = ElementType::SearchCorres;
}

ElementSearchCorres::~ElementSearchCorres() = default;

ElementCorrespondence::ElementCorrespondence()
{
    type = ElementType::Correspondence;
    // Clears bit 1 and leaves the other flags alone: 0x7 would become 0x5.
    flags &= ~0x2u;
    name = "Correspondences";
}

ElementCorrespondence::~ElementCorrespondence() = default;

void ElementCorrespondence::print(bool verbose)
{
    if (verbose) {
        Element::print(verbose);
    } else {
        qDebug().noquote() << "Element Type: " + typeName();
    }
    qDebug() << (P1 ? "P1: Available" : "P1: -");
    qDebug() << (P2 ? "P2: Available" : "P2: -");
}
