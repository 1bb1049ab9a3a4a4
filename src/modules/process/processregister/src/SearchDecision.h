#pragma once

#include "SearchEvidence.h"

#include <vector>

// The evidence for one placement of a side of a join, and for the other
// motions that explain where that side lies and that no one placement
// satisfies together with it.
struct PlacementEvidence
{
    searchevidence::Agreement agreement;
    searchevidence::Conflict conflict;
    SurfaceVerdict surface;
};

struct JoinEvidence
{
    PlacementEvidence placed;
    std::vector<PlacementEvidence> rivals;
};

enum class JoinVerdict
{
    // The agreement is evidence, nothing refutes it and no rival stands.
    Firm,
    // Chance explains the agreement: the side is not placed by it.
    NoEvidence,
    // What the placement puts where the other side saw nothing, or the
    // scans' surfaces, refute it.
    Refuted,
    // A rival explains the side as well and nothing refutes it: the data do
    // not tell where the side lies.
    Ambiguous
};

// The one decision on trust: a join places its side only on evidence that
// chance does not explain, that the other side's looking does not refute,
// and that no unrefuted rival contradicts.
JoinVerdict decideJoin(const JoinEvidence &e, const SearchOptions &options);

// The explanation the evidence of one placement gives.
searchevidence::Explanation explanationOf(const PlacementEvidence &e, const SearchOptions &options);

const char *verdictText(JoinVerdict v);
