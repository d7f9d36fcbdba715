/*
 * Estimates camera poses from samples of a running map and writes them out as a calibration
 * document. collect, called repeatedly with the live map, copies maps that pass its interval,
 * stereo, speed and observation gates into a fixed ring of snapshots. validate ranks the snapshots
 * by how far their camera rotations differ from later ones, keeps the best share, combines them as
 * calibrationMapMode asks and saves the poses with error figures. Too little data or a failed
 * combination writes a FAILED document to the same path instead. Both methods use the same ring
 * and slice builder without locking, so their calls must not overlap.
 */
#include "slam/optimization/optimized_calibration_validator.hpp"

#include <absl/container/flat_hash_map.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/map/map_slice_builder.hpp"
#include "slam/map/slice_transfer.hpp"
#include "slam/optimization/map_optimizer.hpp"

namespace slam {
namespace {

using Counts = absl::flat_hash_map<int, std::uint64_t>;

// One sampled state of the map. Copying a snapshot copies the poses and counts but shares the map
// through its pointer.
struct CalibrationSnapshot {
    std::vector<Eigen::Matrix4d> cameraPoses;
    Counts stereoCounts;
    std::shared_ptr<Map> map;
};

// Observations seen by two cameras or more count once for each camera listed.
void countStereo(const Map &map, int keyFrameId, Counts &counts) {
    // A point seen by cameras 0 and 1 adds one to both counts, so the sum over cameras is twice
    // the number of two-camera matches; validate halves it for that reason.
    for (const MapPointObservation &observation : map.keyFrameObservations(keyFrameId)) {
        if (observation.measurements.size() < 2) continue;
        for (const MapPointObservation::Measurement &m : observation.measurements) ++counts[m.cameraIndex];
    }
}

void readSnapshotFromMap(const Map &map, CalibrationSnapshot &snapshot) {
    // Both containers are emptied first because ring slots are reused and still hold the figures
    // of an older sample.
    snapshot.cameraPoses.clear();
    for (int i = 0; i < static_cast<int>(map.cameraCount()); ++i) {
        snapshot.cameraPoses.push_back(map.camera(i).pose.normalized().matrix());
    }
    snapshot.stereoCounts.clear();
    for (const auto &entry : map.keyFrames()) countStereo(map, entry.first, snapshot.stereoCounts);
}

std::uint64_t sumOf(const Counts &counts) {
    std::uint64_t sum = 0;
    for (const auto &entry : counts) sum += entry.second;
    return sum;
}

// Angle in radians between the rotation parts of two poses; translations play no part. The
// absolute value of w makes q and -q, which are the same rotation, give the same angle, so the
// result lies between 0 and pi.
double rotationAngle(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b) {
    const Eigen::Matrix3d r = a.topLeftCorner<3, 3>().transpose() * b.topLeftCorner<3, 3>();
    const Eigen::Quaterniond q(r);
    return 2.0 * std::atan2(q.vec().norm(), std::abs(q.w()));
}

Eigen::Matrix4d averageCameraPose(const std::vector<CalibrationSnapshot> &snapshots, int camera) {
    Eigen::Vector3d translationSum = Eigen::Vector3d::Zero();
    double countSum = 0;
    Eigen::Vector4d quaternionSum = Eigen::Vector4d::Zero();
    for (const CalibrationSnapshot &s : snapshots) {
        // at() throws when the camera has no stereo count in a snapshot. The gate in collect on
        // the number of counted cameras is what keeps such maps out of the ring.
        const double n = static_cast<double>(s.stereoCounts.at(camera));
        const Eigen::Matrix4d &m = s.cameraPoses.at(static_cast<std::size_t>(camera));
        Eigen::Quaterniond q(Eigen::Matrix3d(m.topLeftCorner<3, 3>()));
        // q and -q describe the same rotation, so the signs are aligned to w >= 0 before summing;
        // otherwise two nearly equal rotations could cancel out.
        if (q.w() < 0) q.coeffs() = -q.coeffs();
        translationSum += n * m.block<3, 1>(0, 3);
        countSum += n;
        quaternionSum += n * n * q.coeffs();
    }
    const double norm = quaternionSum.norm();
    if (norm != 0) quaternionSum /= norm;
    Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
    result.topLeftCorner<3, 3>() = Eigen::Quaterniond(quaternionSum).toRotationMatrix();
    // The translation is a mean weighted by stereo count: counts of 10 and 30 weigh the two
    // snapshots 0.25 and 0.75.
    result.block<3, 1>(0, 3) = translationSum / countSum;
    return result;
}

// Compact, members in ascending order (the default object is ordered).
bool writeDocument(const std::string &path, const nlohmann::json &document) {
    std::ofstream file(path, std::ios::trunc);
    if (!file) return false;
    file << document.dump();
    // Closing before the final test flushes the buffer, so a write that fails late, on a full disk
    // for example, is still reported.
    file.close();
    return static_cast<bool>(file);
}

class OptimizedCalibrationValidatorImpl : public OptimizedCalibrationValidator {
public:
    explicit OptimizedCalibrationValidatorImpl(const odometry::Parameters &parameters)
        : parameters(&parameters), ringCapacity(parameters.slam.calibrationMaxSamples),
          ring(ringCapacity) {
        // A capacity of zero would make the ring's modulo operations divide by zero and leave no
        // slot to write to.
        if (ringCapacity == 0) {
            throw std::invalid_argument("calibrationMaxSamples must be at least 1 to validate the calibration.");
        }
    }

    void collect(Map &map) override {
        const auto newest = map.keyFramesNewestFirst();
        if (newest.begin() == newest.end()) return;
        const double t = newest.begin()->second.time;
        // A negative time is never sampled but still moves the reference time, so the interval is
        // counted from it.
        if (t < 0) {
            lastSnapshotTime = t;
            return;
        }
        if (t - lastSnapshotTime < parameters->slam.calibrationSampleInterval) return;
        // Recorded before the quality gates, so a rejected map also uses up its turn: with an
        // interval of 2 s, a map refused at 10 s is not looked at again before 12 s.
        lastSnapshotTime = t;
        // Taken once, from the first map that reaches this point, and not updated later. validate
        // reads a negative value as no data.
        if (cameraCount < 0) cameraCount = static_cast<int>(map.cameraCount());

        workCounts.clear();
        std::uint64_t n = 0;
        double length = 0;
        const KeyFrame *previous = nullptr;
        for (const auto &entry : map.keyFrames()) {
            ++n;
            // Sums the steps between consecutive key frames, which gives the length of the path
            // travelled rather than the distance between its ends.
            if (previous) length += (entry.second.pose.translation() - previous->pose.translation()).norm();
            previous = &entry.second;
            countStereo(map, entry.first, workCounts);
        }
        // workCounts has entries just for cameras that took part in a stereo observation, so a
        // camera without one keeps the whole map out.
        if (static_cast<int>(workCounts.size()) < cameraCount) return;
        const double oldest = map.keyFrames().begin()->second.time;
        // No time span gives inf or NaN, which passes.
        if (parameters->slam.calibrationMinSpeed > length / (t - oldest)) return;
        for (auto &entry : workCounts) {
            // Becomes the mean number of stereo observations per key frame, rounded down: 29 over
            // 10 key frames count as 2. n is at least 1, since an empty map returned at the top.
            entry.second /= n;
            if (entry.second < parameters->slam.calibrationMinObservations) return;
        }

        // Once the ring is full, the write position is on the oldest snapshot, so the start moves
        // on before that slot is overwritten. With capacity 3, the fourth sample goes into slot 0
        // and the oldest is then slot 1.
        if (ringCount == ringCapacity) {
            ringStart = (ringStart + 1) % ringCapacity;
        } else {
            ++ringCount;
        }
        CalibrationSnapshot &slot = ring[ringWrite];
        ringWrite = (ringWrite + 1) % ringCapacity;
        // The slot's map is created on first use and afterwards cleared and refilled. The copy is
        // needed because the live map goes on changing after collect returns.
        if (!slot.map) slot.map = Map::create();
        slot.map->clear();
        MapSlice::Builder::MapPointOptions everyPoint;
        builder.reset(map)
            .addCameras(parameters->slam.fixedCameraIds)
            .addAllKeyFrames(true)
            .addMapPoints(everyPoint)
            .build(slice);
        copySliceToMap(slice, map, *slot.map);
        // Read from the copy, so that poses and counts describe exactly the map kept in the slot.
        readSnapshotFromMap(*slot.map, slot);
    }

    bool validate() override {
        const std::string &path = parameters->slam.calibrationOutputPath;
        if (ringCount == 0 || cameraCount < 0) return saveFailedCalibration(path, "No data for calibration");
        if (ringCount < parameters->slam.calibrationMinSamples) {
            return saveFailedCalibration(path, "Not enough good data for calibration");
        }
        // A lone snapshot has no other to be compared with, so it is saved as it stands with both
        // errors at zero.
        if (ringCount == 1) {
            const CalibrationSnapshot &only = ring[ringStart];
            const int matches = static_cast<int>(sumOf(only.stereoCounts)) / 2;
            return saveOptimizedCalibration(path, only, matches, 0.0, 0.0);
        }

        // A snapshot's score is its mean camera rotation difference, in degrees, from the
        // snapshots after it in the ring; lower is better. With three snapshots of two cameras,
        // the first averages four angles and the second two.
        std::vector<std::pair<std::size_t, double>> scores;
        for (std::size_t j = 0; j < ringCount; ++j) {
            const CalibrationSnapshot &a = at(j);
            double sum = 0;
            std::size_t pairs = 0;
            for (std::size_t i = j + 1; i < ringCount; ++i) {
                const CalibrationSnapshot &b = at(i);
                const std::size_t cameras = std::min(a.cameraPoses.size(), b.cameraPoses.size());
                for (std::size_t k = 0; k < cameras; ++k) {
                    sum += rotationAngle(a.cameraPoses[k], b.cameraPoses[k]);
                    ++pairs;
                }
            }
            const double score = sum / static_cast<double>(pairs) * 57.29577951308232;
            // The newest snapshot has nothing to compare with; a NaN would
            // break the ordering, so such snapshots are not ranked.
            if (!std::isnan(score)) scores.emplace_back(j, score);
        }
        if (scores.empty()) return saveFailedCalibration(path, "Not enough good data for calibration");
        // The sort is stable, so snapshots with equal scores stay in ring order, older first.
        std::stable_sort(scores.begin(), scores.end(),
                         [](const auto &x, const auto &y) { return x.second < y.second; });
        // The share is taken of the ring count and truncated: 10 snapshots at 0.25 give 2, while 3
        // at 0.25 give 0, raised to 1 below. A fraction of 1 is capped by the number of ranked
        // snapshots.
        const auto share = static_cast<std::size_t>(static_cast<double>(ringCount) *
                                                    parameters->slam.calibrationSampleFraction);
        // At least the best snapshot: the combination starts from it.
        const std::size_t keep = std::min(scores.size(), std::max<std::size_t>(1, share));

        // kept is filled in score order, so its front is the best snapshot, which the combination
        // relies on.
        kept.clear();
        int stereoSum = 0;
        double scoreSum = 0;
        double squareSum = 0;
        for (std::size_t k = 0; k < keep; ++k) {
            const CalibrationSnapshot &s = at(scores[k].first);
            stereoSum += static_cast<int>(sumOf(s.stereoCounts));
            scoreSum += scores[k].second;
            squareSum += scores[k].second * scores[k].second;
            kept.push_back(s);
        }
        // Both figures summarise the kept scores in degrees: scores of 1 and 3 give a mean of 2
        // and a root mean square of about 2.24.
        const double rmse = std::sqrt(squareSum / static_cast<double>(keep));
        const double mae = scoreSum / static_cast<double>(keep);
        CalibrationSnapshot result;
        if (!combineSnapshots(result)) {
            saveFailedCalibration(path, "Calibration optimization failed");
            return false;
        }
        return saveOptimizedCalibration(path, result, stereoSum / 2, rmse, mae);
    }

private:
    // Index 0 is the oldest snapshot held; j must be below ringCount.
    const CalibrationSnapshot &at(std::size_t j) const { return ring[(ringStart + j) % ringCapacity]; }

    // Mode 0 takes the best snapshot unchanged, mode 1 averages the poses camera by camera, and
    // other values run a joint adjustment, with all key frames for mode 3 and stereo observations
    // alone otherwise. After mode 1 the result has neither map nor counts, which is enough because
    // saving reads just the poses.
    bool combineSnapshots(CalibrationSnapshot &result) {
        const int mode = parameters->slam.calibrationMapMode;
        if (mode == 0) {
            result = kept.front();
            return true;
        }
        if (mode == 1) {
            for (std::size_t c = 0; c < kept.front().cameraPoses.size(); ++c) {
                result.cameraPoses.push_back(averageCameraPose(kept, static_cast<int>(c)));
            }
            return true;
        }
        return jointAdjustment(mode == 3, result);
    }

    // Gathers the kept snapshots' observations in one new map and optimises it, starting from the
    // best snapshot's cameras.
    bool jointAdjustment(bool allKeyFrames, CalibrationSnapshot &result) {
        std::shared_ptr<Map> joint = Map::create();
        MapSlice cameras;
        builder.reset(*kept.front().map).addCameras(parameters->slam.fixedCameraIds).build(cameras);
        copySliceToMap(cameras, *kept.front().map, *joint);
        int current = 1;
        joint->addKeyFrame(current);
        int nextKeyFrame = current + 1;
        int nextMapPoint = 1;

        for (const CalibrationSnapshot &snapshot : kept) {
            const Map &source = *snapshot.map;
            if (allKeyFrames) {
                const util::SE3 b = joint->keyFrame(current, false).pose.inverse();
                // Snapshots number their map points independently, so ids are reassigned from a
                // running counter to keep equal ids of different snapshots apart.
                absl::flat_hash_map<int, int> newIds;
                for (const auto &entry : source.mapPoints()) {
                    newIds[entry.first] = nextMapPoint;
                    joint->addMapPoint(nextMapPoint).position = b * entry.second.position;
                    ++nextMapPoint;
                }
                bool oldest = true;
                for (const auto &entry : source.keyFrames()) {
                    // The oldest key frame of a snapshot gets no key frame of its own: its
                    // observations go to the current one, the last added for the previous
                    // snapshot, which links the snapshots into one chain.
                    if (!oldest) {
                        KeyFrame &added = joint->addKeyFrame(nextKeyFrame);
                        added.pose = b * entry.second.pose;
                        current = nextKeyFrame++;
                    }
                    oldest = false;
                    for (const MapPointObservation &observation : source.keyFrameObservations(entry.first)) {
                        joint->addObservation(current, newIds.at(observation.mapPointId)).measurements =
                            observation.measurements;
                    }
                }
            } else {
                for (const auto &entry : source.keyFrames()) {
                    const util::SE3 inverse = entry.second.pose.inverse();
                    for (const MapPointObservation &observation : source.keyFrameObservations(entry.first)) {
                        if (observation.measurements.size() < 2) continue;
                        // The point is moved into the coordinates of the key frame that saw it, so
                        // stereo observations from all key frames can hang on the single joint key
                        // frame. A point seen in stereo by three key frames becomes three separate
                        // map points.
                        joint->addMapPoint(nextMapPoint).position =
                            inverse * source.mapPoint(observation.mapPointId).position;
                        joint->addObservation(current, nextMapPoint).measurements = observation.measurements;
                        ++nextMapPoint;
                    }
                }
            }
        }

        // A changed copy, so the caller's parameters stay untouched. The optimiser keeps a
        // reference to it, hence it is declared first and destroyed last.
        odometry::Parameters adjusted = *parameters;
        adjusted.slam.slamVisualOnly = true;
        adjusted.slam.mapOptimizationIterations = 50;
        // Makes the automatic back-end choice below resolve to Ceres.
        adjusted.slam.useAftSolver = false;
        // In the stereo-only layout a map point has exactly one observing key frame, so a higher
        // minimum would not fit it.
        adjusted.slam.baMinObservations = 1;
        std::unique_ptr<MapOptimizer> optimizer =
            MapOptimizer::create(adjusted, MapOptimizer::BACK_END_AUTOMATIC);
        MapSlice whole;
        MapSlice::Builder::MapPointOptions everyPoint;
        builder.reset(*joint)
            .addCameras(parameters->slam.fixedCameraIds)
            .addAllKeyFrames(true)
            .addMapPoints(everyPoint)
            .setKeyFrameFixed(current, true)
            .build(whole);
        // A solve that ran without lowering the cost (status 1) is refused just like a failed one.
        if (optimizer->optimize(*joint, &whole) != 0) return false;
        readSnapshotFromMap(*joint, result);
        result.map = joint;
        return true;
    }

    bool saveOptimizedCalibration(const std::string &path, const CalibrationSnapshot &result,
                                  int stereoMatches, double rmse, double mae) const {
        // The result starts from the input calibration, so members other than the camera poses and
        // calibrationResult are carried over. The text must be valid JSON, as parse throws
        // otherwise.
        nlohmann::json document = nlohmann::json::parse(parameters->calibrationJson);
        for (std::size_t i = 0; i < result.cameraPoses.size(); ++i) {
            nlohmann::json &list = document["cameras"];
            // A missing or malformed camera list becomes an empty array, which is then padded with
            // empty objects until entry i exists.
            if (!list.is_array()) list = nlohmann::json::array();
            while (list.size() < i + 1) list.push_back(nlohmann::json::object());
            nlohmann::json rows = nlohmann::json::array();
            for (int r = 0; r < 4; ++r) {
                nlohmann::json row = nlohmann::json::array();
                for (int c = 0; c < 4; ++c) row.push_back(result.cameraPoses[i](r, c));
                rows.push_back(row);
            }
            list[i]["imuToCamera"] = rows;
        }
        // The match count is clamped at zero before the cast, since a negative value would turn
        // into a huge unsigned one.
        document["calibrationResult"] = {{"mae", mae},
                                         {"rmse", rmse},
                                         {"status", "SUCCESS"},
                                         {"stereoMatches", static_cast<std::uint64_t>(std::max(stereoMatches, 0))}};
        if (!writeDocument(path, document)) {
            std::fprintf(stderr, "Tervalo ERROR: Failed to save optimized calibration to %s\n", path.c_str());
            return false;
        }
        return true;
    }

    // Always false: the caller reports a failure whether or not the file was written.
    static bool saveFailedCalibration(const std::string &path, const std::string &message) {
        const nlohmann::json document = {{"calibrationResult", {{"error", message}, {"status", "FAILED"}}}};
        if (!writeDocument(path, document)) {
            std::fprintf(stderr, "Tervalo ERROR: Failed to save failed calibration result to %s\n",
                         path.c_str());
        }
        return false;
    }

    // Working storage kept between calls to reuse its memory; its contents mean nothing once the
    // call using it is over.
    Counts workCounts;
    MapSlice slice;
    MapSlice::Builder builder;
    std::vector<CalibrationSnapshot> kept;
    // Not owned: the parameters must outlive the validator, which reads them on each call.
    const odometry::Parameters *parameters;
    // Start is the oldest snapshot, write the next slot to fill, count the number held. Until the
    // ring is full, start stays 0 and write equals count.
    std::uint64_t ringStart = 0;
    std::uint64_t ringWrite = 0;
    std::uint64_t ringCount = 0;
    // Must stay declared before ring, which is sized from it during construction.
    const std::uint64_t ringCapacity;
    std::vector<CalibrationSnapshot> ring;
    double lastSnapshotTime = -1.0;
    int cameraCount = -1;
};

} // namespace

std::unique_ptr<OptimizedCalibrationValidator>
OptimizedCalibrationValidator::create(const odometry::Parameters &parameters) {
    return std::make_unique<OptimizedCalibrationValidatorImpl>(parameters);
}

} // namespace slam
