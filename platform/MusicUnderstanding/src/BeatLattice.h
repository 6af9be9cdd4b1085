// Tempo and beats over a whole song at once: dynamic programming over a lattice of beat times and
// beat periods, so that one consistent grid (which may drift slowly) explains the onsets of the
// whole song instead of a tracker that corrects itself bar by bar.
#pragma once

#include <vector>

namespace musicunderstanding {

// The best beats (onset frames) of periods between `shortest` and `longest` frames. `salience`
// gives, per frame, how much a beat there gains (negative: costs) over no beat.
std::vector<double> latticeBeats(const std::vector<double>& salience, int shortest, int longest);

// The beats with any slide of half a beat undone: where the path drifts from one phase to the
// other and settles at the old tempo (off-beat accents in one part of a song, on-beat ones in
// another), the part in the minority phase is moved half a beat so that the whole song keeps one
// phase; which phase that is, is left to the meter's choice.
std::vector<double> steadyPhase(const std::vector<double>& beats);

// A song played to a click as one: when the beats keep to one straight line (or to half a beat off
// it, where the tracker followed off-beat accents for a while), the beats of that line in the
// phase most of them keep, so that no stretch of the song drifts or slides away from the rest.
// Other songs' beats are returned as they are.
std::vector<double> steadyGrid(const std::vector<double>& beats);

// Per-frame beat salience from an onset strength envelope (any scale).
std::vector<double> beatSalience(const std::vector<double>& onsets);

}  // namespace musicunderstanding
