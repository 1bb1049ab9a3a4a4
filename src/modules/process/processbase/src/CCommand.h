#pragma once

#include <memory>

class CBase;

// Type ids of the commands: one per payload class.
namespace CommandType {

enum Id : int
{
    // No payload: the source is the node to work on (a tile cache).
    Plain = 0,
    // CCommandBool: the splitters' wake-up to their destinations.
    Bool = 2,
    // CCommandScanData: a block of scan rows.
    ScanData = 4,
    // CCommandTileCache: a tile cache for the layouter.
    TileCache = 5,
};

} // namespace CommandType

// A message between graph nodes: a type id and the node that sent it.
// Subclasses add the payload. Commands are always created into a shared
// pointer of their own class.
class CCommand
{
public:
    CCommand(std::shared_ptr<CBase> source, int type);
    virtual ~CCommand();

    virtual int getType();
    virtual void setType(int type);
    virtual std::shared_ptr<CBase> getSource();
    virtual void setSource(std::shared_ptr<CBase> source);

private:
    int m_type;
    // Weak, so that a command still waiting in a queue does not keep its
    // sender (and through it the whole graph) alive after the run.
    std::weak_ptr<CBase> m_source;
};
