/*
 * Finishes an output file: writes the patches in order, then commits, or discards at the first
 * failure.
 */
#include "ScanFileWriter.h"

bool ScanFileWriter::commitWith(const std::vector<Patch> &patches)
{
    if (!m_file.isOpen())
        return false;
    for (const Patch &p : patches) {
        if (!m_file.patch(p.first, p.second)) {
            m_file.discard();
            return false;
        }
    }
    return m_file.commit();
}
