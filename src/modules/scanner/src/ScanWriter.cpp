/*
 * Defines the virtual destructor through which owners delete a concrete writer.
 */
#include "ScanWriter.h"

ScanWriter::~ScanWriter() = default;
