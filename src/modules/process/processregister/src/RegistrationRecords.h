#pragma once

#include <algorithm>
#include <memory>
#include <vector>

class ElementRegistration;

// What a task keeps of its runs on each registration while the element
// lives, a record each (with a weak_ptr member registration): records of
// elements gone are dropped, and the record of registration is made empty
// where there is none.
template <typename Record>
Record &recordOf(std::vector<Record> &records,
                 const std::shared_ptr<ElementRegistration> &registration)
{
    records.erase(std::remove_if(records.begin(), records.end(),
                                 [](const Record &r) { return r.registration.expired(); }),
                  records.end());
    for (Record &r : records)
        if (r.registration.lock() == registration)
            return r;
    Record made{};
    made.registration = registration;
    records.push_back(std::move(made));
    return records.back();
}

// The record of registration, or none.
template <typename Record>
const Record *findRecord(const std::vector<Record> &records,
                         const std::shared_ptr<ElementRegistration> &registration)
{
    for (const Record &r : records)
        if (r.registration.lock() == registration)
            return &r;
    return nullptr;
}
