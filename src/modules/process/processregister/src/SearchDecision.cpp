/*
 * Turns the evidence for one join into a verdict by reducing the placement to a
 * significant/refuted pair and then setting it against its rivals.
 */
#include "SearchDecision.h"

using searchevidence::Explanation;
using searchevidence::Resolution;

Explanation explanationOf(const PlacementEvidence &e, const SearchOptions &options)
{
    return {searchevidence::isSignificant(e.agreement, options),
            searchevidence::refutes(e.conflict, e.surface, options)};
}

JoinVerdict decideJoin(const JoinEvidence &e, const SearchOptions &options)
{
    const Explanation placed = explanationOf(e.placed, options);
    // Tested before refutation, so a placement that is both insignificant and refuted reports
    // NoEvidence.
    if (!placed.significant)
        return JoinVerdict::NoEvidence;
    if (placed.refuted)
        return JoinVerdict::Refuted;
    // The placement stands by now, so resolve gives Ambiguous just when a rival is significant and
    // unrefuted; without rivals the join is firm.
    for (const PlacementEvidence &rival : e.rivals)
        if (searchevidence::resolve(placed, explanationOf(rival, options)) == Resolution::Ambiguous)
            return JoinVerdict::Ambiguous;
    return JoinVerdict::Firm;
}

const char *verdictText(JoinVerdict v)
{
    switch (v) {
    case JoinVerdict::Firm:
        return "firm";
    case JoinVerdict::NoEvidence:
        return "no more than chance agrees across it";
    case JoinVerdict::Refuted:
        return "what it places where the other side looked refutes it";
    case JoinVerdict::Ambiguous:
        return "another motion explains the side as well and nothing refutes it";
    }
    return "";
}
