/*
 * Keeps the camera trail as a list of frame entries, newest at index 0, each with its frame
 * number, two times and observations by track id. addFrame puts an entry in front and, once the
 * trail is full, first removes the one chooseDroppedFrame picks. For one track,
 * selectTrackObservations produces references that gatherTrackCoordinates and copyTrackDepthPoints
 * resolve, and markObservationsUsed records what was consumed. References hold entry indices, so
 * adding or erasing a frame makes them stale. Beside the trail sit the point slots, holding a
 * track id or -1, and two lists that can protect entries from being dropped.
 */
#include "odometry/visual_update/ekf_state_index.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include <absl/container/inlined_vector.h>

#include "config/parameters.hpp"
#include "odometry/visual_update/setting_values.hpp"
#include "tracker/frame_visualization.hpp"
#include "util/error.hpp"

namespace odometry {

using namespace visual_update_values;

namespace {

// Observation selection modes (the track observation mode setting).
constexpr int MODE_UNUSED_AND_ANCHOR = 0;
// Takes the track's observations whether used or not, so markObservationsUsed has no branch for
// it.
constexpr int MODE_ALL = 1;
// Draws from the observations not yet used; trackObservationSubsetFraction sets how many.
constexpr int MODE_RANDOM_SUBSET = 2;

bool contains(const std::vector<int> &list, int value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// A camera index below zero means that the slot holds no camera.
bool hasBothCameras(const FrameObservation &o) {
    return o.cameraIndices[0] >= 0 && o.cameraIndices[1] >= 0;
}

// The measurement of an observation that a reference's camera index names.
const CameraMeasurement &measurementOf(const FrameObservation &o, std::size_t cameraIndex) {
    // Slot 1 is returned for any index other than the first camera's, without a check that it
    // matches the second.
    const bool first =
        o.cameraIndices[0] >= 0 && static_cast<std::size_t>(o.cameraIndices[0]) == cameraIndex;
    return o.measurements[first ? 0 : 1];
}

std::size_t entryIndex(int index) {
    // A negative index wraps and fails the bounds check like any other.
    return static_cast<std::size_t>(static_cast<std::ptrdiff_t>(index));
}

} // namespace

// Checks the trail layout once so that chooseDroppedFrame can rely on it. The L slots split into L
// - b - n recent ones, b decimated and n sparse; L = 20, n = 5 and b = 4 leave 11 recent slots. L
// = 0 is rejected as well, because n >= L then holds even for n = 0.
EKFStateIndex::EKFStateIndex(const Parameters &parameters) : parameters(&parameters) {
    const ParametersOdometry &o = parameters.odometry;
    const int L = o.cameraTrailLength;
    const int n = o.trailSparseSlots;
    const int b = o.trailDecimatedSlots;
    if (L < 0) throw std::invalid_argument("cameraTrailLength must not be negative");
    if (o.ekfPointCount < 0) throw std::invalid_argument("ekfPointCount must not be negative");
    if (n < 0 || b < 0 || n >= L || L - b - n < 1) {
        throw std::invalid_argument(
            "trailSparseSlots (" + std::to_string(n) + ") and trailDecimatedSlots (" +
            std::to_string(b) + ") must not be negative and must leave at least one recent slot "
            "below cameraTrailLength (" + std::to_string(L) + ")");
    }
    // chooseDroppedFrame divides by this factor when b > 0, so zero must not get through.
    if (b > 0 && o.trailDecimationFactor < 1) {
        throw std::invalid_argument("trailDecimationFactor must be at least 1, got " +
                                    std::to_string(o.trailDecimationFactor));
    }
    pointSlotTracks.assign(static_cast<std::size_t>(o.ekfPointCount), -1);
    // One entry exists from the start, so frames.at(0) works before the first real frame arrives.
    addFrame(0, 0.0, 0.0);
}

// --- Frames and trail.

int EKFStateIndex::addFrame(int frameNumber, double time, double secondTime) {
    // The list holds up to L + 1 entries, the newest plus L trail slots. The result is the removed
    // index, counted before the insertion, or L when nothing had to go.
    const int L = parameters->odometry.cameraTrailLength;
    int result = L;
    if (static_cast<int>(frames.size()) > L) result = dropFrame();
    FrameEntry entry;
    entry.frameNumber = frameNumber;
    entry.time = time;
    entry.secondTime = secondTime;
    frames.insert(frames.begin(), std::move(entry));
    return result;
}

// The index is not checked and must name an existing entry. Its observations go with it, and older
// entries move down by one index.
int EKFStateIndex::eraseFrame(int index) {
    frames.erase(frames.begin() + index);
    return index;
}

// Needs at least two entries.
int EKFStateIndex::erasePreviousFrame() { return eraseFrame(1); }

// Changes just these three fields; observations already stored in entry 0 stay.
void EKFStateIndex::stampNewestFrame(int frameNumber, double time, double secondTime) {
    FrameEntry &entry = frames.at(0);
    entry.frameNumber = frameNumber;
    entry.time = time;
    entry.secondTime = secondTime;
}

// Protection goes by frame number, since indices shift as frames are added. Pending frames are
// protected in all modes, referenced ones only when fixedMap or vioMapUpdateAlways is set and the
// map mode is one of those listed below.
bool EKFStateIndex::canEraseFrame(int index) const {
    const int frameNumber = frames.at(entryIndex(index)).frameNumber;
    if (contains(pendingFrames, frameNumber)) return false;
    const ParametersSlam &slam = parameters->slam;
    const int mode = slam.vioMapUpdate;
    const bool protectsReferenced =
        (slam.fixedMap || slam.vioMapUpdateAlways) &&
        (mode == MAP_MODE_POINT_UPDATE_MATCHES || mode == MAP_MODE_POINT_UPDATE_OBSERVATIONS ||
         mode == MAP_MODE_POSE_UPDATE || mode == MAP_MODE_POSE_UPDATE_ON_REQUEST);
    return !(protectsReferenced && contains(referencedFrames, frameNumber));
}

int EKFStateIndex::dropFrame() {
    const int index = chooseDroppedFrame(dropCounter);
    eraseFrame(index);
    return index;
}

// Previews dropFrame on a copy of the counter, so asking does not disturb the drop pattern. The
// answer holds as long as entries, observations and protections do not change before the drop; -1
// means the trail still has room.
int EKFStateIndex::nextDroppedFrame() const {
    if (static_cast<int>(frames.size()) <= parameters->odometry.cameraTrailLength) return -1;
    int counter = dropCounter;
    return chooseDroppedFrame(counter);
}

// Expects L + 1 entries, since slots up to L are looked up through canEraseFrame, which throws
// past the end. With L = 10, n = 3, b = 2 and c = 2, a is 5: odd counters drop entry 5, counters 2
// and 6 entry 7, counter 4 entry 8, counter 8 entry 9 and counter 16 entry 10, provided no entry
// is protected or empty.
int EKFStateIndex::chooseDroppedFrame(int &counter) const {
    const ParametersOdometry &o = parameters->odometry;
    const int L = o.cameraTrailLength;
    const int n = o.trailSparseSlots;
    const int b = o.trailDecimatedSlots;
    const int c = b > 0 ? o.trailDecimationFactor : 1;
    const int a = L - b - n;

    // An entry without observations holds nothing for the visual update:
    // drop the oldest droppable entry down to it first.
    if (!o.keepWeakTrailFrames) {
        // Only the first empty entry matters. If that is entry 4 and L = 10, the search runs from
        // 10 down to 4 and takes the first erasable one without moving the counter. If none can
        // go, the regular pattern below decides.
        for (int i = 1; i < static_cast<int>(frames.size()); ++i) {
            if (!frames[i].observations.empty()) continue;
            for (int j = L; j >= i; --j) {
                if (canEraseFrame(j)) return j;
            }
            break;
        }
    }

    // A refused slot costs one attempt and moves the counter on, so the next round may try another
    // slot. The limit ends the search when protection blocks them.
    const int attempts = static_cast<int>(frames.size());
    for (int attempt = 0; attempt < attempts; ++attempt) {
        ++counter;
        if (n != 0 && counter % c == 0) {
            // Binary counter over the sparse slots: slot L - n + j is dropped
            // every 2^(j+1)-th time, so their spacings roughly double.
            const int d = counter / c;
            // Stays L when the low n bits of d are all zero, so the oldest entry is chosen every
            // 2^n-th time.
            int p = L;
            for (int j = 0; j < n; ++j) {
                if ((d >> j) & 1) {
                    p = L - n + j;
                    break;
                }
            }
            if (canEraseFrame(p)) return p;
        } else {
            // Starts at the oldest recent slot and moves toward newer ones, leaving out entries 0
            // and 1, the two that updateTrackVelocities needs.
            for (int p = a; p >= 2; --p) {
                if (canEraseFrame(p)) return p;
            }
        }
    }
    // Last resort: slot a goes without asking canEraseFrame, which keeps the trail from growing
    // past L + 1 entries.
    return a;
}

int EKFStateIndex::frameNumberAt(int index) const {
    return frames.at(entryIndex(index)).frameNumber;
}

double EKFStateIndex::timeAt(int index) const { return frames.at(entryIndex(index)).time; }

double EKFStateIndex::secondTimeAt(int index) const {
    return frames.at(entryIndex(index)).secondTime;
}

int EKFStateIndex::findFrameIndex(int frameNumber) const {
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].frameNumber == frameNumber) return static_cast<int>(i);
    }
    return -1;
}

// The strict comparison gives ties to the newer entry: frames at 1.0 and 0.5 yield index 0 for t =
// 0.75. An empty list also yields 0, which is why findNearestFrame tests for it first.
int EKFStateIndex::nearestFrameIndex(double t) const {
    int best = 0;
    double bestDistance = 0.0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double distance = std::abs(frames[i].time - t);
        if (i == 0 || distance < bestDistance) {
            best = static_cast<int>(i);
            bestDistance = distance;
        }
    }
    return best;
}

std::optional<int> EKFStateIndex::findNearestFrame(double t) const {
    if (frames.empty()) return std::nullopt;
    const int index = nearestFrameIndex(t);
    // A time before the oldest entry has no answer, while one after the newest maps to entry 0.
    // With frames at 3.0, 2.0 and 1.0, t = 0.9 gives nothing and t = 5.0 gives 0.
    if (index == static_cast<int>(frames.size()) - 1 && t < frames[index].time) {
        return std::nullopt;
    }
    return index;
}

// Works on secondTime, not time, and reaches back to the oldest entry that still has observations,
// so empty entries at the old end do not lengthen it.
double EKFStateIndex::trailDuration() const {
    if (frames.size() < 2) return 0.0;
    for (std::size_t i = frames.size(); i-- > 0;) {
        if (!frames[i].observations.empty()) return frames[0].secondTime - frames[i].secondTime;
    }
    return 0.0;
}

void EKFStateIndex::listFrameIndices(std::vector<ObservationReference> &out,
                                     std::size_t cameraIndex) const {
    out.clear();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        out.push_back({static_cast<int>(i), cameraIndex});
    }
}

// --- Tracks.

const FrameObservation &EKFStateIndex::observationAt(std::size_t entry, int trackId) const {
    return frames.at(entry).observations.at(trackId);
}

FrameObservation &EKFStateIndex::observationAt(std::size_t entry, int trackId) {
    return frames.at(entry).observations.at(trackId);
}

// Fills `out` newest first within each camera and returns the layout. The per-camera layout lists
// what each slot really holds, the stereo layout has a first-camera half followed by an equally
// long second-camera half, and the single layout has the first camera alone. `count` is the number
// of selected entries, except in the per-camera layout, where it counts entries with both cameras.
int EKFStateIndex::selectTrackObservations(int trackId, std::vector<ObservationReference> &out,
                                           int mode, std::mt19937 &rng, bool stereo,
                                           std::size_t &count) {
    out.clear();
    selected.clear();
    candidates.clear();
    count = 0;
    // The anchor is the track's oldest observation and is selected even when already used. For a
    // track in entries 0 to 4 with 2 to 4 used, the selection is 0, 1 and 4.
    const std::size_t anchor = mode == MODE_UNUSED_AND_ANCHOR ? oldestFrameWithTrack(trackId) : 0;

    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto found = frames[i].observations.find(trackId);
        if (found == frames[i].observations.end()) continue;
        const FrameObservation &o = found->second;
        const int entry = static_cast<int>(i);
        switch (mode) {
        case MODE_UNUSED_AND_ANCHOR:
            if (!o.usedInUpdate || i == anchor) selected.push_back(entry);
            break;
        case MODE_ALL:
            selected.push_back(entry);
            break;
        case MODE_RANDOM_SUBSET:
            if (!o.usedInUpdate) candidates.push_back(entry);
            break;
        default:
            TERVALO_CHECK(false);
        }
    }

    if (mode == MODE_RANDOM_SUBSET) {
        // The fraction applies to the unused observations: 0.4 of 6 is 2.4, which rounds to 2
        // draws.
        const double fraction = parameters->odometry.trackObservationSubsetFraction;
        // More draws than candidates would divide by zero below.
        const double wanted = std::round(fraction * static_cast<double>(candidates.size()));
        const std::size_t draws =
            wanted > 0.0 ? std::min(candidates.size(), static_cast<std::size_t>(wanted)) : 0;
        for (std::size_t k = 0; k < draws; ++k) {
            const std::uint32_t r = static_cast<std::uint32_t>(rng());
            // Draws without replacement: the last candidate overwrites the pick and the list
            // shrinks, so an entry cannot come up twice. One random number per draw keeps the
            // result repeatable for a given generator state.
            const std::size_t pick = r % candidates.size();
            selected.push_back(candidates[pick]);
            candidates[pick] = candidates.back();
            candidates.pop_back();
        }
        // The newest frame is always used, also when nothing was drawn.
        if (selected.empty()) {
            // In this mode the track must be present in entry 0, because the look-ups below go
            // there whether or not it was a candidate.
            selected.push_back(0);
        } else if (!contains(selected, 0)) {
            // Replacing a draw instead of adding one keeps the subset at its computed size.
            selected.front() = 0;
        }
        // Draws come in random order, while the code below takes selected.front() for the newest
        // entry.
        std::sort(selected.begin(), selected.end());
    }

    if (stereo && parameters->tracker.monoToStereoTracks) {
        // If entries 0 and 2 have both cameras and entry 1 just the first, `out` gets three
        // first-camera references, then two second-camera ones, and count is 2. An empty selection
        // gives an empty list here instead of an exception.
        for (int slot = 0; slot < 2; ++slot) {
            for (int entry : selected) {
                const FrameObservation &o = observationAt(entry, trackId);
                if (o.cameraIndices[slot] < 0) continue;
                out.push_back({entry, static_cast<std::size_t>(o.cameraIndices[slot])});
                if (slot == 0 && hasBothCameras(o)) ++count;
            }
        }
        return LAYOUT_PER_CAMERA;
    }

    // selected.front() below would be undefined on an empty vector.
    if (selected.empty()) throw std::out_of_range("invalid vector subscript");
    count = selected.size();
    const FrameObservation &newest = observationAt(selected.front(), trackId);
    bool allStereo = stereo;
    for (int entry : selected) {
        if (!allStereo) break;
        // A single entry lacking a camera moves the whole track to the single layout, since the
        // stereo layout has two halves of equal length.
        allStereo = hasBothCameras(observationAt(entry, trackId));
    }
    const int layout = allStereo ? LAYOUT_STEREO : LAYOUT_SINGLE;
    for (int entry : selected) {
        // The camera index is read from the newest entry and applied to the older ones too.
        out.push_back({entry, static_cast<std::size_t>(newest.cameraIndices[0])});
    }
    if (layout == LAYOUT_STEREO) {
        for (int entry : selected) {
            out.push_back({entry, static_cast<std::size_t>(newest.cameraIndices[1])});
        }
    }
    return layout;
}

bool EKFStateIndex::gatherTrackCoordinates(int trackId,
                                           const std::vector<ObservationReference> &refs,
                                           std::vector<Eigen::Vector2d> &coordinates,
                                           std::vector<Eigen::Vector2d> &velocities,
                                           Eigen::VectorXd &measured,
                                           std::vector<double> &depthRowScales,
                                           std::vector<Eigen::Matrix2d> *pixelScales) const {
    coordinates.clear();
    velocities.clear();
    depthRowScales.clear();
    if (pixelScales) pixelScales->clear();
    bool scaled = false;
    // Reference i owns rows 2i and 2i + 1 of `measured`.
    measured.setZero(2 * static_cast<Eigen::Index>(refs.size()));
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const FrameObservation &o = observationAt(entryIndex(refs[i].frameIndex), trackId);
        const CameraMeasurement &m = measurementOf(o, refs[i].cameraIndex);
        // A positive scale replaces the image measurement by a scaled inverse depth and a zero
        // second row: scale 2 and inverse depth 0.25 give 0.5 and 0. depthRowScales tells the two
        // kinds apart, with 0 for an image measurement, and `coordinates` receives the image point
        // in both cases.
        const bool depthRow = m.depthRowScale > 0.0;
        measured.segment<2>(2 * static_cast<Eigen::Index>(i)) =
            depthRow ? Eigen::Vector2d(m.depthRowScale * m.inverseDepth, 0.0) : m.coordinates;
        depthRowScales.push_back(depthRow ? m.depthRowScale : 0.0);
        coordinates.push_back(m.coordinates);
        velocities.push_back(m.coordinateVelocity);
        if (pixelScales) {
            pixelScales->push_back(m.pixelScale);
            scaled = scaled || m.pixelScale != Eigen::Matrix2d::Identity();
        }
    }
    // True only when scales were asked for and at least one differs from the identity.
    return scaled;
}

bool EKFStateIndex::copyTrackDepthPoints(int trackId,
                                         const std::vector<ObservationReference> &refs,
                                         std::vector<TrailCameraPose> &poses) const {
    // poses[i] belongs to refs[i], so `poses` needs at least as many elements or at() throws. An
    // observation without stereo depth makes the result false but does not stop the copying, and
    // its pose keeps the hasDepth it came with.
    bool result = true;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        TrailCameraPose &pose = poses.at(i);
        const FrameObservation &o = observationAt(entryIndex(refs[i].frameIndex), trackId);
        if (!o.hasStereoDepth) {
            result = false;
            continue;
        }
        // Second-camera references get the same point, expressed in the first camera.
        pose.hasDepth = true;
        pose.depthPoint = o.depthPoint;
        pose.depthPointJacobian = o.depthPointJacobian;
        pose.depthPointCovariance = o.depthPointCovariance;
    }
    return result;
}

void EKFStateIndex::markObservationsUsed(int trackId,
                                         const std::vector<ObservationReference> &refs,
                                         int mode) {
    // Marks the track in all entries, not just those in `refs`, so the next selection consists of
    // newer observations plus the anchor.
    if (mode == MODE_UNUSED_AND_ANCHOR) {
        for (FrameEntry &entry : frames) {
            const auto found = entry.observations.find(trackId);
            if (found != entry.observations.end()) found->second.usedInUpdate = true;
        }
    } else if (mode == MODE_RANDOM_SUBSET) {
        // Observations that were not drawn stay unmarked and remain candidates for a later draw.
        for (const ObservationReference &ref : refs) {
            observationAt(entryIndex(ref.frameIndex), trackId).usedInUpdate = true;
        }
    }
}

// A track missing from the entry gives false; an entry index past the end throws.
bool EKFStateIndex::hasUnusedObservation(std::size_t entry, int trackId) const {
    const ObservationMap &observations = frames.at(entry).observations;
    const auto found = observations.find(trackId);
    return found != observations.end() && !found->second.usedInUpdate;
}

std::size_t EKFStateIndex::dropUsedObservations(int trackId,
                                                std::vector<ObservationReference> &refs) const {
    // The mark belongs to the whole observation, so references to its two cameras go together.
    // remove_if keeps the order of the rest.
    refs.erase(std::remove_if(refs.begin(), refs.end(),
                              [&](const ObservationReference &ref) {
                                  return observationAt(entryIndex(ref.frameIndex), trackId)
                                      .usedInUpdate;
                              }),
               refs.end());
    return refs.size();
}

void EKFStateIndex::updateTrackVelocities(int trackId, double readoutTime,
                                          FrameVisualization *visualization) {
    // Without two entries of strictly increasing time there is no interval to divide by, and
    // stored velocities remain as they are.
    if (frames.size() < 2 || !(frames[1].time < frames[0].time)) return;
    // The track's records in the newest entries, each looked up once (the
    // maps do not change here, so the pointers stay valid).
    FrameObservation *held[3] = {nullptr, nullptr, nullptr};
    for (std::size_t entry = 0; entry < std::min<std::size_t>(3, frames.size()); ++entry) {
        const auto found = frames[entry].observations.find(trackId);
        if (found != frames[entry].observations.end()) held[entry] = &found->second;
    }
    if (!held[0] || !held[1]) return;
    const bool rollingShutter = parameters->odometry.rollingShutterCorrection && readoutTime > 0.0;

    // Velocity of slot s between entries a and b; false for a time that does
    // not advance (a zero interval would give an infinite velocity).
    auto velocity = [&](std::size_t a, std::size_t b, int s, Eigen::Vector2d &v) {
        const CameraMeasurement &ma = held[a]->measurements[s];
        const CameraMeasurement &mb = held[b]->measurements[s];
        double dt = frames[a].time - frames[b].time;
        // Image rows are read at different moments, so the real interval also depends on where the
        // feature lies in each image. Frames 0.05 s apart with fractions 0.6 and 0.4 and a readout
        // of 0.02 s give 0.05 + 0.2 * 0.02 = 0.054 s.
        if (rollingShutter) dt += (ma.readoutFraction - mb.readoutFraction) * readoutTime;
        if (dt <= 0.0) return false;
        v = (ma.measuredCoordinates - mb.measuredCoordinates) / dt;
        return true;
    };

    const bool third = held[2] != nullptr;
    for (int s = 0; s < 2; ++s) {
        Eigen::Vector2d vA;
        if (!velocity(0, 1, s, vA)) return;
        // Entry 0 has no newer neighbour, so a one-sided difference has to do.
        held[0]->measurements[s].coordinateVelocity = vA;
        if (third) {
            if (frames[2].time >= frames[0].time) return;
            // A central difference around entry 1.
            Eigen::Vector2d vB;
            if (!velocity(0, 2, s, vB)) return;
            held[1]->measurements[s].coordinateVelocity = vB;
        } else {
            held[1]->measurements[s].coordinateVelocity = vA;
        }
    }

    if (rollingShutter) {
        // Move each measurement to the middle of the readout, which the
        // frame's time refers to.
        for (std::size_t entry = 0; entry < 2; ++entry) {
            for (CameraMeasurement &m : held[entry]->measurements) {
                // Starting from measuredCoordinates keeps corrections from piling up: an entry
                // shifted while it was the newest is redone here with its updated velocity.
                // Fraction 0.75, readout 0.02 s and velocity 0.4 give a shift of 0.25 * 0.02 * 0.4
                // = 0.002.
                m.coordinates = m.measuredCoordinates -
                                (m.readoutFraction - 0.5) * readoutTime * m.coordinateVelocity;
            }
        }
    }

    if (visualization) {
        const CameraMeasurement &m = held[0]->measurements[0];
        visualization->rollingShutter.push_back(
            {m.measuredCoordinates, m.coordinates, m.coordinateVelocity});
    }
}

namespace {

// A track's motion score as its observations are added, oldest last.
struct MotionScore {
    // Weighted sum of pixel displacements, rounded back to float after each term.
    float score = 0.0f;
    // Observations that passed the mode's test, with or without a displacement; the random-subset
    // score is built from this number alone.
    int counted = 0;
};

// Adds observation `o`, held after `previous` (null for the track's first),
// to the score; `isAnchor` when it is the track's oldest.
void addMotionTerm(MotionScore &s, const FrameObservation &o, const FrameObservation *previous,
                   bool isAnchor, bool separate, float monoWeight, int mode) {
    bool isCounted = false;
    bool anchorWeight = false;
    switch (mode) {
    case MODE_UNUSED_AND_ANCHOR:
        // The anchor counts even when used, unless cameras are listed
        // separately; it always weighs 1.
        anchorWeight = isAnchor;
        isCounted = !o.usedInUpdate || (anchorWeight && !separate);
        break;
    case MODE_ALL:
        isCounted = true;
        break;
    case MODE_RANDOM_SUBSET:
        isCounted = !o.usedInUpdate;
        break;
    default:
        TERVALO_CHECK(false);
    }
    // The callers pass on `previous` even for observations left out here, so a displacement is
    // measured to the neighbouring observation, not to the last counted one.
    if (!isCounted) return;
    ++s.counted;
    const bool mono = (o.cameraIndices[0] >= 0) != (o.cameraIndices[1] >= 0);
    // monoWeight applies when cameras are listed separately, to observations with exactly one
    // camera, and not to the anchor.
    const float w = separate && mono && !anchorWeight ? monoWeight : 1.0f;
    // The term is the sum of absolute pixel differences to the next newer observation, taken only
    // within the same first camera. Between (100, 50) and (103, 46) it is 3 + 4 = 7, or 3.5 at
    // weight 0.5. The newest observation has no such neighbour: it is counted but adds no
    // displacement.
    if (previous && o.cameraIndices[0] >= 0 && o.cameraIndices[0] == previous->cameraIndices[0]) {
        const Eigen::Vector2d delta = o.measurements[0].pixel - previous->measurements[0].pixel;
        s.score = static_cast<float>(static_cast<double>(s.score) +
                                     static_cast<double>(w) *
                                         (std::abs(delta.x()) + std::abs(delta.y())));
    }
}

float finishedMotionScore(const MotionScore &s, int mode, double subsetFraction) {
    if (mode == MODE_RANDOM_SUBSET) {
        // For fractions from 0 to 1 this equals the number of draws selectTrackObservations makes
        // from the same observations: 0.3 of 7 is 2.1 and gives 2.
        return static_cast<float>(std::round(subsetFraction * s.counted));
    }
    return s.score;
}

} // namespace

float EKFStateIndex::trackMotionScore(int trackId, float monoWeight, int mode) const {
    const bool separate = parameters->tracker.monoToStereoTracks;
    // The sampler scores every candidate track: one look-up per entry, the
    // anchor (the oldest entry holding the track) read off the same pass.
    absl::InlinedVector<const FrameObservation *, 32> holding;
    for (const FrameEntry &entry : frames) {
        const auto found = entry.observations.find(trackId);
        if (found != entry.observations.end()) holding.push_back(&found->second);
    }
    MotionScore s;
    const FrameObservation *previous = nullptr;
    for (std::size_t k = 0; k < holding.size(); ++k) {
        addMotionTerm(s, *holding[k], previous, k + 1 == holding.size(), separate, monoWeight,
                      mode);
        previous = holding[k];
    }
    return finishedMotionScore(s, mode, parameters->odometry.trackObservationSubsetFraction);
}

// Gives the same scores as trackMotionScore, but in one pass over the stored observations instead
// of a look-up per track and entry. Repeated ids share one State, and a track held nowhere scores
// 0. The method writes the member motionSlots although it is const, so calls on one object must
// not overlap.
void EKFStateIndex::trackMotionScores(const std::vector<int> &trackIds, float monoWeight,
                                      int mode, std::vector<float> &scores) const {
    const bool separate = parameters->tracker.monoToStereoTracks;
    // Per track: its score so far, the observation before the last one
    // seen and the last one, which is added once it is known whether an
    // older one follows (the oldest is the anchor).
    struct State {
        MotionScore score;
        const FrameObservation *previous = nullptr;
        const FrameObservation *pending = nullptr;
    };
    motionSlots.clear();
    std::vector<State> states;
    states.reserve(trackIds.size());
    for (int id : trackIds) {
        if (motionSlots.try_emplace(id, static_cast<int>(states.size())).second) {
            states.emplace_back();
        }
    }
    for (const FrameEntry &entry : frames) {
        for (const auto &[trackId, observation] : entry.observations) {
            const auto slot = motionSlots.find(trackId);
            if (slot == motionSlots.end()) continue;
            State &state = states[static_cast<std::size_t>(slot->second)];
            // Meeting an older observation proves that the waiting one is not the anchor, so it
            // can be added now.
            if (state.pending) {
                addMotionTerm(state.score, *state.pending, state.previous, false, separate,
                              monoWeight, mode);
                state.previous = state.pending;
            }
            state.pending = &observation;
        }
    }
    const double fraction = parameters->odometry.trackObservationSubsetFraction;
    scores.clear();
    for (int id : trackIds) {
        State &state = states[static_cast<std::size_t>(motionSlots.at(id))];
        if (state.pending) {
            addMotionTerm(state.score, *state.pending, state.previous, true, separate, monoWeight,
                          mode);
            state.previous = state.pending;
            // Cleared so that a repeated id does not add its anchor a second time.
            state.pending = nullptr;
        }
        scores.push_back(finishedMotionScore(state.score, mode, fraction));
    }
}

float EKFStateIndex::trackDepth(int trackId) const {
    const ObservationMap &newest = frames.at(0).observations;
    const auto found = newest.find(trackId);
    if (found == newest.end()) return -1.0f;
    const double inverseDepth = found->second.depthPoint(2);
    // The third element is an inverse depth, so 0.25 returns 4.0. The negated comparison sends NaN
    // to -1 along with zero and negative values.
    if (!(inverseDepth > 0.0)) return -1.0f;
    return static_cast<float>(1.0 / inverseDepth);
}

std::size_t EKFStateIndex::oldestFrameWithTrack(int trackId) const {
    for (std::size_t i = frames.size(); i-- > 0;) {
        if (frames[i].observations.contains(trackId)) return i;
    }
    // A track held nowhere also gives 0, so the result alone does not prove that entry 0 has it.
    return 0;
}

bool EKFStateIndex::findTrackDepthPoint(int trackId, std::size_t &index, int &cameraIndex,
                                        Eigen::Vector3d &point, std::size_t start,
                                        std::size_t end) const {
    // An end of 0 stands for the whole trail, and larger values are cut to its length.
    if (end == 0) end = frames.size();
    end = std::min(end, frames.size());
    for (index = start; index < end;) {
        const auto found = frames[index].observations.find(trackId);
        if (found == frames[index].observations.end()) {
            // Entry 0 may miss a track that older entries hold; elsewhere a
            // gap ends the track's history.
            if (index != 0) return false;
            ++index;
            continue;
        }
        const FrameObservation &o = found->second;
        const double rho = o.depthPoint(2);
        if (rho > 0.0) {
            // Undoes the inverse-depth form: (0.1, -0.2, 0.5) becomes (0.2, -0.4, 2.0).
            point = Eigen::Vector3d(o.depthPoint(0) / rho, o.depthPoint(1) / rho, 1.0 / rho);
            cameraIndex = o.cameraIndices[0];
            return true;
        }
        // An observation without a positive inverse depth is no gap; the search moves on to the
        // next older entry.
        ++index;
    }
    return false;
}

bool EKFStateIndex::findTrackEndpoints(int trackId, std::size_t &newest, std::size_t &oldest,
                                       int &cameraIndex, Eigen::Vector2d &newestCoordinates,
                                       Eigen::Vector2d &oldestCoordinates) const {
    if (frames.size() < 2) return false;
    // An observation held by the second camera alone counts as missing here.
    auto firstCamera = [&](std::size_t i) -> const FrameObservation * {
        const auto found = frames[i].observations.find(trackId);
        if (found == frames[i].observations.end() || found->second.cameraIndices[0] < 0) {
            return nullptr;
        }
        return &found->second;
    };
    bool found = false;
    for (newest = 0; newest < frames.size(); ++newest) {
        if (const FrameObservation *o = firstCamera(newest)) {
            cameraIndex = o->cameraIndices[0];
            newestCoordinates = o->measurements[0].coordinates;
            found = true;
            break;
        }
    }
    if (!found) return false;
    // Stops at `newest` at the latest, since that entry passed the same test, so the unsigned
    // counter does not wrap below zero.
    for (oldest = frames.size(); oldest-- > 0;) {
        if (const FrameObservation *o = firstCamera(oldest)) {
            oldestCoordinates = o->measurements[0].coordinates;
            break;
        }
    }
    // A track seen in a single entry yields false even though the outputs are filled.
    return newest != oldest;
}

bool EKFStateIndex::findObservationInNewestFrames(int trackId, std::array<float, 2> &pixel,
                                                  std::size_t &index, int &cameraIndex) const {
    // Entry 0 is preferred; `index` tells the caller which of the two entries matched.
    for (index = 0; index < 2 && index < frames.size(); ++index) {
        const auto found = frames[index].observations.find(trackId);
        if (found == frames[index].observations.end()) continue;
        const FrameObservation &o = found->second;
        if (o.cameraIndices[0] < 0) continue;
        cameraIndex = o.cameraIndices[0];
        pixel = {static_cast<float>(o.measurements[0].pixel.x()),
                 static_cast<float>(o.measurements[0].pixel.y())};
        return true;
    }
    return false;
}

// With keepTracked, slots and older observations survive if the newest entry holds their track;
// without it they are all removed. Entry 0 itself is not modified either way.
void EKFStateIndex::pruneTracks(bool keepTracked) {
    const ObservationMap &newest = frames.at(0).observations;
    for (int &track : pointSlotTracks) {
        if (!keepTracked || !newest.contains(track)) track = -1;
    }
    // With this setting a track may be absent from the newest entry merely because its camera had
    // no image, so absence is no reason to delete its history.
    if (parameters->tracker.allowMissingCameraFrames) return;

    // newestIds is a member, so it has to be refilled from the current newest entry before the
    // loop queries it.
    if (keepTracked) newestIds.assign(newest);
    for (std::size_t i = 1; i < frames.size(); ++i) {
        ObservationMap &observations = frames[i].observations;
        if (keepTracked) {
            for (auto it = observations.begin(); it != observations.end();) {
                if (newestIds.contains(newest, it->first)) {
                    ++it;
                } else {
                    // The iterator moves on before its element is erased, since erasing
                    // invalidates it.
                    observations.erase(it++);
                }
            }
        } else {
            observations.clear();
        }
        if (observations.empty()) {
            // A frame without observations cuts all older history.
            for (std::size_t j = i + 1; j < frames.size(); ++j) frames[j].observations.clear();
            return;
        }
    }
}

void EKFStateIndex::removeCameraObservations(int cameraIndex) {
    for (FrameEntry &entry : frames) {
        for (auto it = entry.observations.begin(); it != entry.observations.end();) {
            FrameObservation &o = it->second;
            if (o.cameraIndices[1] == cameraIndex) {
                o.cameraIndices[1] = -1;
                // Without its second camera the observation is no longer a stereo pair, and
                // copyTrackDepthPoints passes over it.
                o.hasStereoDepth = false;
            }
            if (o.cameraIndices[0] == cameraIndex) {
                // Losing the first camera removes the whole observation, even if the second camera
                // still sees the track.
                entry.observations.erase(it++);
            } else {
                ++it;
            }
        }
    }
}

void EKFStateIndex::exportTrackTrails(std::map<int, TrackTrail> &trails) const {
    trails.clear();
    if (frames.empty()) return;
    const ObservationMap &newest = frames[0].observations;
    for (const FrameEntry &entry : frames) {
        for (const auto &[trackId, observation] : entry.observations) {
            auto [it, inserted] = trails.try_emplace(trackId);
            // Looked up once per track, when its newest observation is met.
            if (inserted) it->second.inNewestFrame = newest.contains(trackId);
            // Entries are visited newest first, so the pixels come in that order; a gap in the
            // track leaves no mark in the list.
            it->second.pixels.push_back(observation.measurements[0].pixel);
        }
    }
}

// --- Point slots and SLAM frame lists.

void EKFStateIndex::clearPointSlots() {
    std::fill(pointSlotTracks.begin(), pointSlotTracks.end(), -1);
}

// Takes the lowest free slot, or returns -1 when all are taken. A track that already has a slot is
// not detected.
int EKFStateIndex::allocatePointSlot(int trackId) {
    for (std::size_t i = 0; i < pointSlotTracks.size(); ++i) {
        if (pointSlotTracks[i] == -1) {
            pointSlotTracks[i] = trackId;
            return static_cast<int>(i);
        }
    }
    return -1;
}

void EKFStateIndex::addPendingFrame(int frameNumber) { pendingFrames.push_back(frameNumber); }

// Removes just the leading run of smaller numbers, so it relies on pending frames being added in
// ascending order. Pending 3, 5, 8 with frameNumber 6 leaves 8; if no number is large enough, the
// list ends up empty.
void EKFStateIndex::dropIdsBelow(int frameNumber) {
    const auto end = std::find_if(pendingFrames.begin(), pendingFrames.end(),
                                  [frameNumber](int f) { return f >= frameNumber; });
    pendingFrames.erase(pendingFrames.begin(), end);
}

// Replaces the whole list, so a frame number left out loses this protection in canEraseFrame
// immediately.
void EKFStateIndex::setReferencedFrames(const std::vector<int> &frameNumbers) {
    referencedFrames = frameNumbers;
}

} // namespace odometry
