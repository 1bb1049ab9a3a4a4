/*
 * Stores a command's type id and its sender; getSource gives null once the sender has been
 * destroyed.
 */
#include "CCommand.h"

CCommand::CCommand(std::shared_ptr<CBase> source, int type) : m_type(type), m_source(source)
{}

CCommand::~CCommand() = default;

int CCommand::getType()
{
    return m_type;
}

void CCommand::setType(int type)
{
    m_type = type;
}

std::shared_ptr<CBase> CCommand::getSource()
{
    return m_source.lock();
}

void CCommand::setSource(std::shared_ptr<CBase> source)
{
    m_source = source;
}
