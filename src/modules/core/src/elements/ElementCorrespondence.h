/*
 * Two data holders that refer to other elements through shared pointers. The search job carries up
 * to four elements and its two limits behind accessors, while the correspondence exposes its four
 * points directly. Neither computes anything here.
 */
#pragma once

// The correspondence-search job and the correspondence between two points.

#include "elements/Elements.h"

class ElementSearchCorres : public Element
{
public:
    ElementSearchCorres();
    ~ElementSearchCorres() override;

    // The getters hand out shared ownership, so the element outlives the job if the caller keeps
    // the pointer. An unset element comes back as a null pointer.
    virtual std::shared_ptr<Element> getElementA() const { return elementA; }
    virtual void setElementA(std::shared_ptr<Element> value) { elementA = value; }
    virtual std::shared_ptr<Element> getElementB() const { return elementB; }
    virtual void setElementB(std::shared_ptr<Element> value) { elementB = value; }
    virtual std::shared_ptr<Element> getElementC() const { return elementC; }
    virtual void setElementC(std::shared_ptr<Element> value) { elementC = value; }
    virtual std::shared_ptr<Element> getElementD() const { return elementD; }
    virtual void setElementD(std::shared_ptr<Element> value) { elementD = value; }
    virtual int getSearchCount() const { return searchCount; }
    virtual void setSearchCount(int value) { searchCount = value; }
    virtual double getSearchDistance() const { return searchDistance; }
    virtual void setSearchDistance(double value) { searchDistance = value; }

protected:
    std::shared_ptr<Element> elementA;
    std::shared_ptr<Element> elementB;
    std::shared_ptr<Element> elementC;
    std::shared_ptr<Element> elementD;
    int searchCount = 10;
    double searchDistance = 0.04;
};

class ElementCorrespondence : public Element
{
public:
    ElementCorrespondence();
    ~ElementCorrespondence() override;

    void print(bool verbose = false) override;

    // Null until assigned, so test before use. Each pointer keeps its element alive; an element
    // pointing back here with a shared pointer would keep both from being freed.
    std::shared_ptr<Element> P1;
    std::shared_ptr<Element> P2;
    std::shared_ptr<Element> P3;
    std::shared_ptr<Element> P4;
};
