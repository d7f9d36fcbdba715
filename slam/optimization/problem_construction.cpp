// The problem of a map slice: parameter blocks pointing into the map, one
// residual block per observation, odometry constraint, loop-closure link,
// prior and gauge fix, and the bookkeeping of the judging operations.

#include <algorithm>
#include <cmath>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "least_squares/factors/residual_blocks.hpp"
#include "config/parameters.hpp"
#include "slam/map/map.hpp"
#include "slam/optimization/map_optimizer_impl.hpp"
#include "slam/optimization/observation_scale.hpp"
#include "least_squares/problem/variable_intrinsics_records.hpp"
#include "util/error.hpp"

namespace slam {

using ResidualBlock = ProblemAdapter::ResidualBlock;

namespace {

// Lower bound for a measured depth before it is inverted: a depth of zero or below becomes 0.001,
// which limits the inverse depth to 1000 instead of letting it become infinite or negative.
constexpr double MIN_DEPTH = 0.001;
// Below this angle (radians) the observed ray counts as the optical axis.
constexpr double RAY_ALIGNMENT_MIN_ANGLE = 0.001;
// Shrinks the position scale of pose links when the map is fixed. `weightFromCovariances` divides
// the position covariance by the square of that scale, so 0.2 makes the covariance 25 times larger
// and the position weight five times smaller.
constexpr float LINK_SHRINK = 0.2f;
// A depth image's inverse-depth noise per unit of the normalised image plane
// (about 0.003 per metre against one pixel at some 500 pixels of focal
// length: a structured-light or stereo depth camera's depth error grows with
// the square of the depth).
constexpr float DEPTH_IMAGE_INVERSE_DEPTH_NOISE = 1.5f;
// A stereo pair whose conditional residual is past this many of its sigmas
// is a mismatch: its weight falls off as Huber's, so that a pair the model
// weighs finer than camera 0's view cannot pull with a gross error.
constexpr float PAIR_OUTLIER_SIGMAS = 3.0f;
// A point seen by fewer key frames fits its pairs' errors away (its depth
// from one disparity): their residuals tell nothing of the match error.
constexpr int MIN_MEASURED_OBSERVERS = 3;

// Standard deviation (radians) about the horizontal axes of the odometry-pose
// prior of a key frame made while the odometry settled: about its tilt error
// then. Held to the usual 0.002 there, local-map tracking keeps the wrong tilt
// and moves the key frame by depth times angle instead (8-14 cm at 2-4 m),
// and the map's start region keeps that shift.
constexpr double SETTLING_TILT_PRIOR_SIGMA = 0.02;

bool isKeyFrame(const VariableId &v) { return v.kind == VariableId::KEY_FRAME; }

// The orientation block of the odometry-pose prior's weight, in the key
// frame's body axes (those of its residual). A key frame of the settling
// odometry holds only its tilt loosely: the filter's heading goes through no
// such transient, and where few points are seen (plain walls) a loose heading
// slips.
Eigen::Matrix3f orientationPriorWeight(const KeyFrame &k, const odometry::ParametersSlam &s) {
    // Splits the weight with the projection onto the vertical, seen in body axes: the part along
    // it keeps the configured sigma, the part across it takes the settling sigma. With the body
    // upright and a configured sigma of 0.002 the result is diag(50, 50, 500).
    const double sigma = double(s.vioAbsolutePriorOrientationSigma);
    const Eigen::Matrix3f held = static_cast<float>(1.0 / sigma) * Eigen::Matrix3f::Identity();
    // A configured sigma that is already as loose as the settling value is kept, so settling can
    // loosen the tilt but not tighten it.
    if (!k.odometrySettling || sigma >= SETTLING_TILT_PRIOR_SIGMA) return held;
    const Eigen::Vector3f up = (k.vioPose.rotation().conjugate() * Eigen::Vector3d::UnitZ()).cast<float>();
    const Eigen::Matrix3f vertical = up * up.transpose();
    return static_cast<float>(1.0 / SETTLING_TILT_PRIOR_SIGMA) * (Eigen::Matrix3f::Identity() - vertical) +
           held * vertical;
}

// The addresses returned here and by `orientationOf` serve as the parameter blocks themselves:
// residuals name a block by its pointer and the solver writes the result through it. The key frame
// must therefore stay where it is in memory as long as the problem is in use.
double *positionOf(KeyFrame &k) { return k.pose.translation().data(); }
double *orientationOf(KeyFrame &k) { return k.pose.rotation().coeffs().data(); }

// Whether the key frame carries one of the priors that take over the gauge
// (odometry-pose and velocity-and-biases priors).
bool hasGaugePrior(const Map &map, int keyFrameId) {
    return map.findVioConstraint(keyFrameId, VioConstraint::KIND_POSE_PRIOR) ||
           map.findVioConstraint(keyFrameId, VioConstraint::KIND_VIO_PRIOR);
}

// A motion record with zero time per row counts as none here, since it would give the same offset
// of 0 for any row.
const KeyFrameMotion *motionOf(const Map &map, int keyFrameId) {
    if (!map.hasKeyFrameMotion(keyFrameId)) return nullptr;
    const KeyFrameMotion &motion = map.keyFrameMotion(keyFrameId);
    return motion.timePerRow != 0.0f ? &motion : nullptr;
}

// A pixel's exposure time against its key frame's, from the row it lies on
// (0 without a rolling-shutter record).
float rowTimeOffset(const KeyFrameMotion *motion, float row) {
    // Rows past the reference row get a negative offset. With reference row 240 and 0.00003 s per
    // row, row 340 gives -(340 - 240) * 0.00003 = -0.003 s.
    return motion ? -(row - motion->referenceRow) * motion->timePerRow : 0.0f;
}

// The rotation that takes the unit ray of n onto the optical axis.
Eigen::Matrix3f rayAlignment(const Eigen::Vector2d &n) {
    // The cross product of the optical axis with the unit ray has the sine of their angle as its
    // length. The ray has a positive z, so the angle stays below 90 degrees and the arcsine is
    // unambiguous. For n = (1, 0) the axis is +y and the angle 45 degrees; turning by -45 degrees
    // brings the ray onto z.
    const Eigen::Vector3d ray = Eigen::Vector3d(n.x(), n.y(), 1.0).normalized();
    const Eigen::Vector3d axis = Eigen::Vector3d::UnitZ().cross(ray);
    const double angle = std::asin(std::min(1.0, axis.norm()));
    // Near the optical axis the cross product is almost zero and its direction is ill-defined, so
    // normalising it would give an arbitrary rotation axis.
    if (angle <= RAY_ALIGNMENT_MIN_ANGLE) return Eigen::Matrix3f::Identity();
    return Eigen::AngleAxisd(-angle, axis.normalized()).toRotationMatrix().cast<float>();
}

// The fields kinds 1 and 19 share.
template <class Record>
void fillDepthRecord(Record &record, const Eigen::Vector2d &n, double depth, const Eigen::Matrix3f &weight,
                     const util::SE3 &camera) {
    record.rayAlignment = rayAlignment(n);
    record.inverseDepth = static_cast<float>(1.0 / depth);
    record.weight = weight;
    record.camera = camera;
}

// The fields kinds 0 and 18 share.
template <class Record>
void fillReprojectionRecord(Record &record, const Eigen::Vector2d &n, const Eigen::Matrix2f &weight,
                            float timeOffset) {
    record.observation = n.cast<float>();
    record.weight = weight;
    record.timeOffset = timeOffset;
}

// The weight of a measured-depth observation, its ray-plane rows in pixels
// of the camera's lens.
Eigen::Matrix3f rayPlaneWeight(const Camera &camera, const Eigen::Vector2d &n, const Eigen::Matrix3f &weight) {
    // Without a lens, or with a pinhole one, the same pixel scale holds over the image and the
    // weight is used as it is.
    if (!camera.lens || camera.lensIsPinhole) return weight;
    Eigen::Matrix3f scaled = weight;
    // Rescales the two rows across the ray; the third row, which weighs the inverse depth, is left
    // alone. The scale is computed in the same aligned frame that `fillDepthRecord` stores in the
    // record.
    scaled.topRows<2>() = (rayPlaneScale(camera, n, rayAlignment(n)) * weight.topRows<2>()).eval();
    return scaled;
}

template <class Record>
void setRelativePose(Record &record, const util::SE3 &pose) {
    record.translation = pose.translation();
    record.rotation = pose.rotation().coeffs();
}

} // namespace

// Builds the square root W of the inverse covariance, with W transposed times W equal to the
// information matrix, so that a residual multiplied by W has unit variance. Rows 0 to 2 are
// position, taken from `b`, and rows 3 to 5 orientation, taken from `a`. On false the content of
// `weight` must not be used.
bool weightFromCovariances(const Eigen::Matrix3f &a, const Eigen::Matrix3f &b, float aScale, float bScale,
                           Eigen::Matrix<float, 6, 6> &weight) {
    Eigen::Matrix<float, 6, 6> covariance = Eigen::Matrix<float, 6, 6>::Zero();
    covariance.topLeftCorner<3, 3>() = b / (aScale * aScale);
    covariance.bottomRightCorner<3, 3>() = (a.norm() / (bScale * bScale)) * Eigen::Matrix3f::Identity();
    const Eigen::Matrix<float, 6, 6> information = covariance.partialPivLu().inverse();
    const Eigen::LLT<Eigen::Matrix<float, 6, 6>> cholesky(information);
    // The LU inverse does not report a singular matrix; a zero covariance shows up as non-finite
    // entries, and an indefinite one fails the Cholesky factorisation.
    if (cholesky.info() != Eigen::Success || !information.allFinite()) return false;
    weight = cholesky.matrixL().transpose();
    return weight.allFinite();
}

// What one construction derives from the settings, the map and the slice.
struct MapOptimizerImpl::Construction {
    // Whether absolute pose samples become residuals in this problem.
    bool absolutePriors = false;
    // True as soon as one key frame of the slice has an IMU state; the others need not have one.
    bool inertial = false;
    // Whether the anchor's orientation may be held constant; `addParameterBlocks` still lets a
    // gauge prior or the dense prior overrule it.
    bool holdAnchor = false;
    bool hasDensePrior = false;
    // The intrinsics switch: cameras with intrinsics optimise them unless fixed.
    bool variableIntrinsics = false;
    // Assumed reprojection noise; reprojection weights are divided by it.
    float pixelSigma = 1.0f;
    float linkPositionScale = 1.0f;
    // Stays zero with fewer than two cameras, in which case the inverse-depth row of a
    // measured-depth observation has no weight.
    Eigen::Matrix3f depthWeight = Eigen::Matrix3f::Zero();
};

// Empties the state of the previous problem and derives the flags that the later steps share. The
// slice has to be assigned first, because the inertial and anchor flags are read from it.
MapOptimizerImpl::Construction MapOptimizerImpl::prepareConstruction(Map &map, const MapSlice *slice) {
    const odometry::ParametersSlam &s = settings_;
    slice_.assign(map, slice);
    // Records are given pointers into `cameraMotions_` and to blocks of the previous map, so the
    // problem is emptied together with the bookkeeping that refers to it.
    problem_->clear();
    problemVariables_.clear();
    reprojections_.clear();
    landmarkGroups_.clear();
    odometryLinks_.clear();
    projections_.clear();
    cameraMotions_.clear();
    priorBlocks_.clear();
    stereoPairs_.clear();

    Construction c;
    c.hasDensePrior = map.hasMarginalizationPrior();
    c.absolutePriors = s.useAbsolutePosePrior;
    // The AFT back end and the own solver move the map into the absolute
    // frame first; priors wait for that.
    if ((s.useAft || s.useAftSolver) && !map.isCalibrationOptimized()) c.absolutePriors = false;
    for (const VariableId &v : slice_.variables) {
        if (isKeyFrame(v) && map.hasKeyFrameImuState(v.id)) c.inertial = true;
    }
    // Without IMU states the anchor's orientation is left variable and `addKeyFrameResiduals`
    // gives it a gauge residual instead.
    c.holdAnchor = slice_.fixAnchorOrientation && c.inertial;
    c.variableIntrinsics = s.slamCameraModel != int(odometry::ParametersSlam::SlamCameraModel::NORMALIZED);
    c.pixelSigma = s.slamReprojectionNoise;
    c.linkPositionScale = s.fixedMap ? LINK_SHRINK * s.poseGraphTranslationScale : s.poseGraphTranslationScale;
    if (map.cameraCount() >= 2) {
        const double baseline = firstCamerasBaseline(map);
        const float inverseSigma = 1.0f / c.pixelSigma;
        // A depth camera aligned with its image camera has no baseline: its
        // depths take the depth image's own noise.
        const float depthScale = baseline < MIN_STEREO_BASELINE
                                     ? 1.0f / DEPTH_IMAGE_INVERSE_DEPTH_NOISE
                                     : static_cast<float>(baseline / s.keyFrameDistanceScale);
        // The first two entries weigh the direction, the third the inverse depth. A wider baseline
        // measures inverse depth better, so its weight grows in proportion. With a pixel sigma of
        // 2, a baseline of 0.1 and a distance scale of 0.002, the diagonal is 0.5, 0.5, 25;
        // without a baseline the third entry is 1 / 1.5 / 2, about 0.33.
        c.depthWeight.diagonal() << inverseSigma, inverseSigma, depthScale * inverseSigma;
    }
    return c;
}

// Registers the slice's variables as blocks and records them in `problemVariables_`, which the
// residual steps consult before they refer to another key frame. `marginalised` is null for an
// ordinary solve.
void MapOptimizerImpl::addParameterBlocks(Map &map, const Construction &c,
                                          const absl::flat_hash_set<int> *marginalised) {
    const odometry::ParametersSlam &s = settings_;
    for (const VariableId &v : slice_.variables) {
        problemVariables_.insert(v);
        const bool fixed = slice_.isFixed(v);
        if (v.kind == VariableId::KEY_FRAME) {
            KeyFrame &k = map.keyFrame(v.id, true);
            const bool anchor = v.id == slice_.anchorKeyFrameId;
            // The anchor's orientation is held when nothing else settles it. When there is no
            // dense prior, this condition and the one for the gauge residual in
            // `addKeyFrameResiduals` are exact opposites for the anchor, so it gets one or the
            // other; change them together.
            const bool heldByAnchor = anchor && c.holdAnchor && !hasGaugePrior(map, v.id) && !c.hasDensePrior;
            // The anchor's position is constant in any case, as relative measurements alone leave
            // the whole map free to shift.
            problem_->addPoseBlocks({positionOf(k), orientationOf(k), fixed || anchor, fixed || heldByAnchor});
            if (map.hasKeyFrameImuState(v.id)) {
                // The velocity and biases follow the orientation's rule, not the position's: an
                // anchor whose orientation is free also keeps its velocity and biases free.
                problem_->addVelocityAndBiasesBlock(
                    {map.keyFrameImuState(v.id).velocityAndBiases.data(), fixed || heldByAnchor},
                    marginalised && marginalised->contains(v.id));
            }
        } else if (v.kind == VariableId::MAP_POINT) {
            problem_->addPointBlock({map.mapPoint(v.id).position.data(), fixed});
        } else if (v.kind == VariableId::CAMERA) {
            Camera &camera = map.camera(v.id);
            Camera::Model *model = camera.model.get();
            const int count = model ? model->parameterCount() : 0;
            // `addIntrinsicsPrior` repeats these three conditions, so that a prior is added just
            // for intrinsics that are variable here.
            const bool variable = c.variableIntrinsics && !fixed && count >= 1;
            ProblemAdapter::CameraBlocks blocks;
            blocks.position = camera.pose.translation().data();
            blocks.orientation = camera.pose.rotation().coeffs().data();
            blocks.positionConstant = fixed || !s.optimizeCameraTranslation;
            blocks.orientationConstant = fixed || !s.optimizeCameraRotation;
            // Intrinsics that do not vary are not handed over as a block at all: the pointer is
            // null and the count 0.
            blocks.intrinsics = variable ? model->parameters() : nullptr;
            blocks.intrinsicsCount = variable ? count : 0;
            blocks.intrinsicsConstant = !variable;
            problem_->addCameraBlocks(blocks);
            if (count >= 1) {
                // The intrinsics are an argument rather than read from the model, so the solver
                // can evaluate trial values. The function keeps a raw pointer to the model, which
                // must live as long as the projection. It is registered for fixed intrinsics too,
                // since `addObservation` also uses it there.
                projections_[v.id] = [model](const Eigen::Vector2d &n, const double *intrinsics, Eigen::Vector2d &u,
                                             Eigen::Matrix2d *byNormalized, double *byIntrinsics) {
                    return model->normalizedToModel(n, u, intrinsics, byNormalized ? byNormalized->data() : nullptr,
                                                    byIntrinsics);
                };
            }
        }
    }
}

void MapOptimizerImpl::addLandmarkCorners(Map &map) {
    for (auto &[id, landmark] : map.landmarks()) {
        // Constant blocks: detections pull on the poses, not on the corners. The corners are taken
        // by reference because their addresses in the map are the block identities that
        // `addLandmarkObservations` uses later.
        for (Eigen::Vector3d &corner : landmark.corners) problem_->addPointBlock({corner.data(), true});
    }
}

void MapOptimizerImpl::addIntrinsicsPrior(Map &map, const VariableId &v, const Construction &c) {
    const odometry::ParametersSlam &s = settings_;
    Camera &camera = map.camera(v.id);
    const int count = camera.model ? camera.model->parameterCount() : 0;
    if (!c.variableIntrinsics || slice_.isFixed(v) || count < 1) return;
    ResidualBlock::IntrinsicsPrior prior;
    prior.weight = noise_.intrinsicsPriorWeight;
    prior.count = count;
    prior.leadingOnes = s.slamCameraModel == int(odometry::ParametersSlam::SlamCameraModel::BAL) ? 1 : 2;
    prior.block = camera.model->parameters();
    problem_->addResidualBlock(prior);
}

void MapOptimizerImpl::addLandmarkObservations(Map &map, KeyFrame &k, const Construction &c) {
    for (const LandmarkObservation &detection : map.keyFrameLandmarkObservations(k.id)) {
        // A detection needs a consistent pose and a landmark known to the map; others give no
        // group.
        if (!detection.poseConsistent || !detection.hasPose || !map.hasLandmark(detection.tagId)) continue;
        Landmark &landmark = map.landmark(detection.tagId);
        const bool variable = !slice_.isFixed({VariableId::CAMERA, detection.cameraIndex});
        const Projection *projection = variable && c.variableIntrinsics ? projectionOf(detection.cameraIndex) : nullptr;
        LandmarkResidualGroup group{k.id, detection.tagId, detection.cameraIndex, {}};
        for (std::size_t i = 0; i < detection.corners.size(); ++i) {
            // The -1 merely fills the argument when the detection has no corner depths;
            // `addObservation` does not read it then.
            const float depth = detection.hasCornerDepths ? detection.cornerDepths.at(i) : -1.0f;
            // A handle of 0, for a corner that gave no residual, is stored as well, so that the
            // position in `handles` remains the corner's index.
            group.handles.push_back(addObservation(map, k, detection.cameraIndex, landmark.corners.at(i).data(),
                                                   detection.corners[i], detection.hasCornerDepths, depth,
                                                   projection, c));
        }
        landmarkGroups_.push_back(std::move(group));
    }
}

void MapOptimizerImpl::addLoopClosureLinks(Map &map, KeyFrame &k, const Construction &c) {
    const odometry::ParametersSlam &s = settings_;
    for (auto &[otherId, link] : map.loopClosures(k.id)) {
        // A link to a key frame outside the problem is passed over, as its pose has no block to
        // refer to.
        if (!problemVariables_.contains({VariableId::KEY_FRAME, otherId})) continue;
        Eigen::Matrix<float, 6, 6> weight;
        const Eigen::Map<const Eigen::Matrix3f> a(link.weights.data()), b(link.weights.data() + 9);
        // The link stores two 3x3 covariances in a row, orientation first, then position. Scaling
        // them by 4 halves the resulting weight.
        if (!weightFromCovariances(s.loopConstraintCovarianceScale * a, s.loopConstraintCovarianceScale * b,
                                   c.linkPositionScale, s.poseGraphRotationScale, weight)) {
            util::warn("skipping the link %d-%d: its covariance cannot be factorised", k.id, otherId);
            continue;
        }
        KeyFrame &other = map.keyFrame(otherId, true);
        ResidualBlock::RobustPoseGraphConstraint record;
        setRelativePose(record, link.relativePose);
        record.weight = weight;
        // The setting acts as a variance: a value of 4 gives a weight of 0.5.
        record.weightPrior = static_cast<float>(1.0 / std::sqrt(double(s.poseGraphRobustPrior)));
        // The score is a block of the link in the map and is estimated with the poses, which is
        // why the loop binds the link by reference.
        record.blocks = {positionOf(k), orientationOf(k), positionOf(other), orientationOf(other), &link.score};
        problem_->addResidualBlock(record);
    }
}

void MapOptimizerImpl::addKeyFrameResiduals(Map &map, KeyFrame &k, const Construction &c) {
    const odometry::ParametersSlam &s = settings_;
    const bool visualOnly = s.slamVisualOnly;
    if (s.useLandmarks) addLandmarkObservations(map, k, c);
    if (!visualOnly) {
        // The three cases differ: a predecessor in the problem gives an odometry constraint, a
        // predecessor outside it gives nothing here, and no predecessor gives a gravity prior when
        // the problem is inertial and has no dense prior.
        if (k.previous) {
            if (problemVariables_.contains({VariableId::KEY_FRAME, k.previous->id})) {
                addOdometryConstraint(map, *k.previous, k, c);
            }
        } else if (c.inertial && !c.hasDensePrior) {
            addGravityPrior(k, noise_.gravityPriorWeight);
        }
    }
    // Loop-closure links to other key frames of the problem; their score is
    // the link's robust weight.
    addLoopClosureLinks(map, k, c);
    addKeyFramePriors(map, k, c);

    // Without IMU states this configured prior supplies the tilt information. A sigma of 0.02
    // gives a weight of 50; a sigma of zero switches it off and keeps the division defined.
    if (s.gravityPriorSigma > 0.0f && !c.inertial && !visualOnly) addGravityPrior(k, 1.0f / s.gravityPriorSigma);

    const bool anchor = k.id == slice_.anchorKeyFrameId;
    if (anchor && (!c.holdAnchor || hasGaugePrior(map, k.id)) && !c.hasDensePrior) {
        ResidualBlock::GaugeFixConstraint gauge;
        // The reference is the odometry's orientation, which is not a block of the problem, so
        // repeated solves are tied to the same value instead of to their own last result.
        gauge.reference = k.vioPose.rotation().coeffs().cast<float>();
        gauge.blocks = {orientationOf(k)};
        problem_->addResidualBlock(gauge);
    }
}

// Collects the blocks of the dense prior in the order of the prior's variables: position,
// orientation, then velocity and biases where the key frame has them. The prior is applied whole
// or not at all; one variable outside the problem is enough to leave it out.
void MapOptimizerImpl::addDensePrior(Map &map) {
    bool complete = true;
    for (const VariableId &v : map.marginalizationPriorVariables()) {
        if (!problemVariables_.contains(v)) {
            complete = false;
            continue;
        }
        // The blocks gathered below exist for key frames alone, so a prior over another kind of
        // variable is an internal error.
        TERVALO_CHECK(isKeyFrame(v));
        KeyFrame &k = map.keyFrame(v.id, true);
        priorBlocks_.push_back(positionOf(k));
        priorBlocks_.push_back(orientationOf(k));
        if (map.hasKeyFrameImuState(v.id)) priorBlocks_.push_back(map.keyFrameImuState(v.id).velocityAndBiases.data());
    }
    if (complete && backEnd_ == BACK_END_CERES) {
        // Ceres has no dense prior: solve without it rather than not at all.
        if (!warnedAboutDensePrior_) {
            util::warn("the Ceres back end leaves the marginalisation prior out of the map optimisation");
            warnedAboutDensePrior_ = true;
        }
    } else if (complete) {
        marginalizationPrior_ = map.marginalizationPrior();
        problem_->addResidualBlock(marginalizationPrior_, priorBlocks_);
    }
}

void MapOptimizerImpl::addMapPointObservations(Map &map, const Construction &c) {
    std::vector<int> observers;
    for (const VariableId &v : slice_.variables) {
        if (v.kind != VariableId::MAP_POINT) continue;
        double *point = map.mapPoint(v.id).position.data();
        observers = map.sortedObservingKeyFrames(v.id);
        const auto inProblem = std::count_if(observers.begin(), observers.end(), [&](int id) {
            return problemVariables_.contains({VariableId::KEY_FRAME, id});
        });
        // Set per map point and read by `setStereoPartner` further down the call chain, so it has
        // to be set before the observations are added. Just the observers in the problem count: a
        // point seen by five key frames, two of them in the slice, is not measured.
        measuresMatchError_ = inProblem >= MIN_MEASURED_OBSERVERS;
        for (int keyFrameId : observers) {
            if (!problemVariables_.contains({VariableId::KEY_FRAME, keyFrameId})) continue;
            KeyFrame &k = map.keyFrame(keyFrameId, true);
            const MapPointObservation &observation = map.observation(keyFrameId, v.id);
            // Camera 0's view can act as stereo partner when it is the first measurement of the
            // observation; otherwise the views are added unpaired.
            const MapPointObservation::Measurement *first =
                !observation.measurements.empty() && observation.measurements[0].cameraIndex == 0
                    ? &observation.measurements[0]
                    : nullptr;
            for (const MapPointObservation::Measurement &m : observation.measurements) {
                const Projection *projection =
                    c.variableIntrinsics && !slice_.isFixed({VariableId::CAMERA, m.cameraIndex})
                        ? projectionOf(m.cameraIndex)
                        : nullptr;
                // Comparing addresses keeps camera 0's measurement from becoming its own partner.
                const ProblemAdapter::ResidualHandle handle =
                    addObservation(map, k, m.cameraIndex, point, Eigen::Vector2f(m.x, m.y),
                                   observation.hasMeasuredDepth, observation.depth, projection, c,
                                   &m != first ? first : nullptr);
                // A handle of 0 means that no residual was made, so there is nothing to judge
                // later.
                if (handle) reprojections_.push_back({keyFrameId, v.id, m.cameraIndex, observation.hasMeasuredDepth, handle});
            }
        }
    }
}

// Picks the shift block for a key frame: none for Ceres or without a motion record, the shared
// window shift when there is one, else the key frame's own shift if it is not zero. `addTimeShift`
// registers blocks by the same choice, so a residual does not refer to an unregistered shift.
double *MapOptimizerImpl::timeShiftOf(Map &map, int keyFrameId) {
    if (backEnd_ == BACK_END_CERES || !map.hasKeyFrameMotion(keyFrameId)) return nullptr;
    if (timeShift_) return &timeShift_->value;
    KeyFrameMotion &motion = map.keyFrameMotion(keyFrameId);
    return motion.timeShift != 0.0 ? &motion.timeShift : nullptr;
}

// Counterpart of `timeShiftOf` for Ceres, where the shift enters as a number rather than as a
// block. For other back ends it is 0, which keeps the shift from being counted twice.
double MapOptimizerImpl::knownTimeShift(Map &map, int keyFrameId) {
    if (backEnd_ != BACK_END_CERES || !map.hasKeyFrameMotion(keyFrameId)) return 0.0;
    return map.keyFrameMotion(keyFrameId).timeShift;
}

void MapOptimizerImpl::addTimeShift(Map &map, bool marginalising) {
    if (backEnd_ == BACK_END_CERES) return;
    if (!timeShift_) {
        for (const VariableId &v : slice_.variables) {
            if (!isKeyFrame(v)) continue;
            // Shifts stored with the key frames were settled earlier, so they take part as
            // constants.
            if (double *shift = timeShiftOf(map, v.id)) problem_->addTimeShiftBlock({shift, true});
        }
        return;
    }
    // A marginal prior must not hold the shift: the window re-estimates it.
    problem_->addTimeShiftBlock({&timeShift_->value, marginalising});
    // While marginalising the block is constant and a prior on it would have no effect. The
    // negated comparison also turns away a NaN sigma.
    if (marginalising || !(timeShift_->priorSigma > 0.0)) return;
    ResidualBlock::TimeShiftPrior prior;
    prior.mean = timeShift_->priorMean;
    prior.weight = 1.0 / timeShift_->priorSigma;
    prior.blocks = {&timeShift_->value};
    problem_->addResidualBlock(prior);
}

// Builds the whole problem in a fixed order. Blocks come before residuals: a loop-closure link may
// refer to a key frame later in the slice, and observations look up the projections registered
// with the cameras. `finishProblem` closes the construction once the last residual is in.
void MapOptimizerImpl::setProblem(Map &map, const MapSlice *slice, const absl::flat_hash_set<int> *marginalised) {
    const Construction c = prepareConstruction(map, slice);
    addParameterBlocks(map, c, marginalised);
    // Landmark corners are known points.
    if (settings_.useLandmarks) addLandmarkCorners(map);
    addTimeShift(map, marginalised != nullptr);
    // Residuals per camera and key frame.
    for (const VariableId &v : slice_.variables) {
        if (v.kind == VariableId::CAMERA) {
            addIntrinsicsPrior(map, v, c);
        } else if (v.kind == VariableId::KEY_FRAME) {
            addKeyFrameResiduals(map, map.keyFrame(v.id, true), c);
        }
    }
    // The dense prior of earlier marginalisations, when all its key frames
    // take part.
    if (c.hasDensePrior) addDensePrior(map);
    // Observations of the slice's map points by its key frames.
    addMapPointObservations(map, c);
    problem_->finishProblem();
}

// Turns one pixel into one residual block and returns its handle, or 0 when the camera has no
// model or the pixel has no viewing ray. A time-shift block decides the record first, then a
// measured depth, then variable intrinsics; what remains is the plain reprojection error.
ProblemAdapter::ResidualHandle MapOptimizerImpl::addObservation(Map &map, KeyFrame &k, int cameraId,
                                                               double *point, const Eigen::Vector2f &pixel,
                                                               bool hasDepth, float depth, const Projection *projection,
                                                               const Construction &c,
                                                               const MapPointObservation::Measurement *partner) {
    Camera &camera = map.camera(cameraId);
    const Camera::Model *model = camera.model.get();
    if (!model) return 0;
    const int count = model->parameterCount();
    const bool variable = projection && count >= 1;
    Eigen::Vector2d n;
    if (!model->modelToNormalized(pixel, n)) return 0;

    const KeyFrameMotion *motion = motionOf(map, k.id);
    const float timeOffset = rowTimeOffset(motion, pixel.y());
    // Normalized residuals in pixels of the camera's lens; the other models'
    // coordinates know their own pixel scale.
    const bool normalized = model->kind() == Camera::Model::KIND_NORMALIZED;
    // Dividing by the pixel sigma expresses the residual in standard deviations: with a sigma of
    // 2, an error of 3 pixels becomes 1.5.
    const Eigen::Matrix2f scale = (normalized ? imagePlaneScale(camera, n) : model->pixelScale(pixel)) / c.pixelSigma;
    // `c.depthWeight` already contains the division by the pixel sigma, so it is not applied again
    // here.
    const Eigen::Matrix3f depthWeight = normalized && hasDepth ? rayPlaneWeight(camera, n, c.depthWeight) : c.depthWeight;
    // Residuals in model coordinates go through the camera's projection:
    // with the variable intrinsics, else with the model's own.
    const Projection *modelProjection = projectionOf(cameraId);

    // The time-shift records have no intrinsics block, so an observation with variable intrinsics
    // goes without a shift block.
    double *shift = variable ? nullptr : timeShiftOf(map, k.id);
    // Without the shift block (Ceres) the image still shows the scene at the
    // time the window learnt for it: the shift is a known part of the
    // observation's time, else the key-frame poses absorb it and disagree
    // with the IMU factors between them.
    const double known = shift ? 0.0 : knownTimeShift(map, k.id);
    // A known shift needs the camera's motion even when the shutter has no row delay and `motion`
    // is null.
    const KeyFrameMotion *observed = known != 0.0 ? &cameraMotion(map, k.id, cameraId) : motion;
    // Row delay and shift add up to one offset: -0.003 s from the row and a known shift of 0.005 s
    // give 0.002 s.
    const float observedOffset = timeOffset + static_cast<float>(known);
    if (shift) {
        const KeyFrameMotion &moved = cameraMotion(map, k.id, cameraId);
        if (hasDepth) {
            ResidualBlock::ReprojectionErrorWithDepthAndTimeShift record;
            fillDepthRecord(record, n, std::max(double(depth), MIN_DEPTH), depthWeight, camera.pose);
            record.timeOffset = timeOffset;
            record.motion = moved;
            // The camera's pose goes into the depth records as a value and not as a block, so
            // measured depths move the key frame and the point but not the extrinsics. The
            // reprojection records below do name the camera's blocks.
            record.blocks = {positionOf(k), orientationOf(k), point, shift};
            return problem_->addResidualBlock(record);
        }
        ResidualBlock::ReprojectionErrorWithTimeShift record;
        fillReprojectionRecord(record, n, scale, timeOffset);
        record.motion = moved;
        record.blocks = {positionOf(k), orientationOf(k), point, camera.pose.translation().data(),
                         camera.pose.rotation().coeffs().data(), shift};
        // `setStereoPartner` reads camera 0 without checking that it exists, so the check belongs
        // here. The time-shift record is the one record that takes a partner; in the other
        // branches the two views count as independent.
        if (partner && cameraId != 0 && map.hasCamera(0)) setStereoPartner(map, k, cameraId, *partner, record);
        return problem_->addResidualBlock(record);
    }
    if (hasDepth) {
        const double d = std::max(double(depth), MIN_DEPTH);
        // The compact ray-aligned record has neither a time offset nor intrinsics, so it serves
        // just when both are unneeded.
        if (!variable && !observed) {
            ResidualBlock::ReprojectionErrorWithDepth record;
            fillDepthRecord(record, n, d, depthWeight, camera.pose);
            record.blocks = {positionOf(k), orientationOf(k), point};
            return problem_->addResidualBlock(record);
        }
        ResidualBlock::ReprojectionErrorWithDepthAndVariableIntrinsics record;
        // The observation must be in the coordinates that the record's projection produces: pixels
        // with a projection, normalised image coordinates without one.
        record.observation = modelProjection ? pixel : n.cast<float>();
        // Treats the depth as a distance along the ray and converts it to one along the optical
        // axis. For n = (0.75, 0) the ray has length 1.25, so a depth of 2.5 gives 1.25 / 2.5 =
        // 0.5, the inverse of 2. The ray-aligned records need no such step, as their ray is the
        // axis.
        record.inverseDepth = static_cast<float>(Eigen::Vector3d(n.x(), n.y(), 1.0).norm() / d);
        record.weight = Eigen::Matrix3f::Zero();
        record.weight.topLeftCorner<2, 2>() = scale;
        // Direction and depth are weighed separately here: the image scale fills the upper block
        // and the inverse-depth weight the last entry.
        record.weight(2, 2) = c.depthWeight(2, 2);
        record.camera = camera.pose;
        record.intrinsicsCount = variable ? count : 0;
        record.projection = modelProjection;
        record.timeOffset = observedOffset;
        record.motion = observed;
        // Null, in line with the count of 0, when the intrinsics are fixed; the projection then
        // works with the model's own values.
        record.blocks = {positionOf(k), orientationOf(k), point,
                         variable ? camera.model->parameters() : nullptr};
        return problem_->addResidualBlock(record);
    }
    if (variable) {
        ResidualBlock::ReprojectionErrorWithVariableIntrinsics record;
        record.observation = pixel;
        record.weight = scale;
        record.timeOffset = observedOffset;
        record.motion = observed;
        record.intrinsicsCount = count;
        record.projection = projection;
        record.blocks = {positionOf(k),
                         orientationOf(k),
                         point,
                         camera.pose.translation().data(),
                         camera.pose.rotation().coeffs().data(),
                         camera.model->parameters()};
        return problem_->addResidualBlock(record);
    }
    ResidualBlock::ReprojectionError record;
    fillReprojectionRecord(record, n, scale, observedOffset);
    record.motion = observed;
    record.blocks = {positionOf(k), orientationOf(k), point, camera.pose.translation().data(),
                     camera.pose.rotation().coeffs().data()};
    return problem_->addResidualBlock(record);
}

// Expresses the key frame's motion in the given camera, computed once per pair of key frame and
// camera and kept for the rest of the construction.
const KeyFrameMotion &MapOptimizerImpl::cameraMotion(Map &map, int keyFrameId, int cameraId) {
    const auto [found, isNew] = cameraMotions_.try_emplace({keyFrameId, cameraId});
    if (isNew) {
        const util::SE3 &own = map.camera(cameraId).pose;
        // Camera 0 is the frame from which the motion is converted. In a map without it the camera
        // stands in for itself, so source and destination poses are the same.
        const util::SE3 &first = map.hasCamera(0) ? map.camera(0).pose : own;
        found->second = aft::motionInCamera(map.keyFrameMotion(keyFrameId), first, own);
    }
    return found->second;
}

// Adds camera 0's view of the same point to the record, so that the second view is weighed by what
// it tells beyond the first. If camera 0 has no model or its pixel no ray, the record stays
// unpaired.
void MapOptimizerImpl::setStereoPartner(Map &map, KeyFrame &k, int cameraId,
                                        const MapPointObservation::Measurement &partner,
                                        ResidualBlock::ReprojectionErrorWithTimeShift &record) {
    const Camera &camera = map.camera(0);
    const Eigen::Vector2f pixel(partner.x, partner.y);
    Eigen::Vector2d n;
    if (!camera.model || !camera.model->modelToNormalized(pixel, n)) return;
    record.partnerObservation = n.cast<float>();
    // The partner lies on its own image row and so has its own exposure time, which may differ
    // from that of the second view.
    record.partnerTimeOffset = rowTimeOffset(motionOf(map, k.id), pixel.y());
    record.partnerCamera = camera.pose;
    record.partnerMotion = cameraMotion(map, k.id, 0);
    const StereoMatchError::Model model = map.camera(cameraId).matchError.model();
    record.partnerSlope = model.slope;
    record.partnerScale = model.scale;
    Eigen::Vector2d own, first;
    // When the errors cannot be evaluated at the current estimate the pair stays in the record,
    // but it is neither down-weighted nor measured.
    if (!ResidualBlock::ReprojectionErrorWithTimeShift::pairErrors(record, own, first)) return;
    // A sigma of zero on either axis gives no bound to compare with, so the down-weighting is left
    // out.
    if (model.sigma.minCoeff() > 0.0f) {
        // Huber's weight per axis, at the current estimate.
        const Eigen::Vector2f rest = (own - model.slope.cast<double>().cwiseProduct(first)).cast<float>();
        for (int axis = 0; axis < 2; ++axis) {
            const float bound = PAIR_OUTLIER_SIGMAS * model.sigma[axis];
            const float size = std::abs(rest[axis]);
            // The scale multiplies the residual, so its square root form lowers the squared cost
            // by bound / size. With a sigma of 0.5 the bound is 1.5, and a rest of 6 gives a
            // factor of sqrt(1.5 / 6) = 0.5. The factor is fixed at construction and does not
            // follow the solver's iterations.
            if (size > bound) record.partnerScale[axis] *= std::sqrt(bound / size);
        }
    }
    // Keeps a copy of the record, whose block pointers let `measureStereoMatchError` evaluate the
    // pair again later.
    if (measuresMatchError_) stereoPairs_.push_back({cameraId, record});
}

// Evaluates the stored pairs at the present values of their blocks, so after a solve it sees the
// errors that remain. It has to run before the next construction, which empties `stereoPairs_`,
// and while the map's blocks still exist.
void MapOptimizerImpl::measureStereoMatchError(Map &map) {
    if (stereoPairs_.empty()) return;
    absl::flat_hash_map<int, std::vector<Eigen::Vector4f>> pairs;
    for (const auto &[cameraId, record] : stereoPairs_) {
        Eigen::Vector2d own, first;
        if (!ResidualBlock::ReprojectionErrorWithTimeShift::pairErrors(record, own, first)) continue;
        pairs[cameraId].emplace_back(float(first.x()), float(first.y()), float(own.x()), float(own.y()));
    }
    // Hands over the errors in one batch per camera. The next construction reads the updated model
    // in `setStereoPartner`; records already built keep the old one.
    for (const auto &[cameraId, errors] : pairs) map.camera(cameraId).matchError.add(errors);
}

void MapOptimizerImpl::addOdometryConstraint(Map &map, KeyFrame &p, KeyFrame &k, const Construction &c) {
    KeyFrameLink *link = map.findLink(p.id, k.id);
    if (!link) return;
    // A function rather than a ready array, because a relative-pose link may join key frames
    // without IMU states and must not ask for them.
    const auto stateBlocks = [&]() -> std::array<double *, 6> {
        return {positionOf(p), orientationOf(p), map.keyFrameImuState(p.id).velocityAndBiases.data(),
                positionOf(k), orientationOf(k), map.keyFrameImuState(k.id).velocityAndBiases.data()};
    };
    switch (link->kind) {
    case KeyFrameLink::KIND_RELATIVE_POSE: {
        const odometry::ParametersSlam &s = settings_;
        Eigen::Matrix<float, 6, 6> weight;
        const Eigen::Map<const Eigen::Matrix3f> a(link->weights.data()), b(link->weights.data() + 9);
        // Weighted in the same way as a loop-closure link, with its own covariance scale, but
        // without a score block: this constraint cannot be switched off by the solver.
        if (!weightFromCovariances(s.odometryConstraintCovarianceScale * a, s.odometryConstraintCovarianceScale * b,
                                   c.linkPositionScale, s.poseGraphRotationScale, weight)) {
            util::warn("skipping the odometry constraint %d-%d: its covariance cannot be factorised", p.id, k.id);
            return;
        }
        ResidualBlock::PoseGraphConstraint record;
        setRelativePose(record, link->relativePose);
        record.weight = weight;
        record.blocks = {positionOf(p), orientationOf(p), positionOf(k), orientationOf(k)};
        odometryLinks_.push_back({p.id, k.id, problem_->addResidualBlock(record)});
        return;
    }
    case KeyFrameLink::KIND_IMU_FACTOR: {
        // A copy, so that setting the interval and the blocks leaves the link in the map
        // unchanged.
        ResidualBlock::ImuFactor record = link->imuFactor();
        // The interval comes from the key frames' present times, not from the stored factor.
        record.dt = static_cast<float>(k.time - p.time);
        // A sample held over no time (or backwards) constrains nothing.
        if (!(record.dt > 0.0f)) return;
        record.blocks = stateBlocks();
        problem_->addResidualBlock(record);
        return;
    }
    case KeyFrameLink::KIND_RECOVERED_IMU_FACTOR: {
        ResidualBlock::NonLinearRecoveredImuFactor record = link->nonLinearRecoveredImuFactor();
        record.blocks = stateBlocks();
        problem_->addResidualBlock(record);
        return;
    }
    case KeyFrameLink::KIND_VIO_FACTOR: {
        ResidualBlock::VioFactor record = link->vioFactor();
        record.blocks = stateBlocks();
        problem_->addResidualBlock(record);
        return;
    }
    default:
        util::throwInternalError(__LINE__);
    }
}

void MapOptimizerImpl::addGravityPrior(KeyFrame &k, float weight) {
    const Eigen::Quaternionf q = k.vioPose.rotation().cast<float>();
    // The world's vertical in the body axes, according to the odometry. The prior compares it with
    // the vertical that the estimated orientation gives, which leaves the heading free.
    const Eigen::Vector3f v = q.toRotationMatrix().transpose() * Eigen::Vector3f::UnitZ();
    const Eigen::Vector3f magnitude = v.cwiseAbs();
    Eigen::Vector3f e = Eigen::Vector3f::UnitZ();
    // Picks the axis least aligned with the vertical, which keeps the cross product below well
    // away from zero.
    if (magnitude.x() <= magnitude.y() && magnitude.x() <= magnitude.z()) {
        e = Eigen::Vector3f::UnitX();
    } else if (magnitude.y() <= magnitude.x() && magnitude.y() <= magnitude.z()) {
        e = Eigen::Vector3f::UnitY();
    }
    Eigen::Vector3f u = v.cross(e);
    if (u.norm() > 0.0f) u /= u.norm();
    ResidualBlock::GravityPrior record;
    // The two columns span the plane perpendicular to the vertical, one per tilt direction. For an
    // upright body v = (0, 0, 1), e is x, u is (0, 1, 0) and the second column is (-1, 0, 0).
    record.basis.col(0) = u;
    record.basis.col(1) = v.cross(u);
    record.direction = Eigen::Vector3f::UnitZ();
    record.weight = Eigen::Matrix2f::Identity() * weight;
    record.blocks = {orientationOf(k)};
    problem_->addResidualBlock(record);
}

void MapOptimizerImpl::addKeyFramePriors(Map &map, KeyFrame &k, const Construction &c) {
    const odometry::ParametersSlam &s = settings_;
    for (const VioConstraint &constraint : map.vioConstraints(k.id)) {
        switch (constraint.kind) {
        case VioConstraint::KIND_ABSOLUTE_POSE: {
            if (!c.absolutePriors) break;
            const AbsolutePoseSample &sample = constraint.sample;
            Eigen::Matrix<float, 6, 6> weight;
            // `weightFromCovariances` takes the orientation covariance first. The unit scales
            // leave the tuning to the two prior scales; a failed factorisation drops this prior
            // and lets the loop go on to the next.
            if (!weightFromCovariances((s.absolutePosePriorOrientationScale * sample.orientationCovariance).cast<float>(),
                                       (s.absolutePosePriorPositionScale * sample.positionCovariance).cast<float>(),
                                       1.0f, 1.0f, weight)) {
                util::warn("skipping the absolute pose prior of key frame %d: its covariance cannot be factorised",
                           k.id);
                break;
            }
            // Zeroes the row that holds the height's own weight. When the sample's height is
            // uncorrelated with its horizontal position, the height then has no influence.
            if (s.absolutePosePriorHorizontalOnly) weight.row(2).setZero();
            ResidualBlock::PosePrior record;
            record.position = sample.position;
            record.orientation = sample.orientation;
            record.weight = weight;
            record.blocks = {positionOf(k), orientationOf(k)};
            problem_->addResidualBlock(record);
            break;
        }
        case VioConstraint::KIND_IMU_PRIOR:
            // The prior acts on the velocity-and-biases block, so a key frame without an IMU state
            // is passed over.
            if (map.hasKeyFrameImuState(k.id)) {
                ResidualBlock::VelocityAndBiasPrior record;
                record.velocityOnly = 1;
                record.blocks = {map.keyFrameImuState(k.id).velocityAndBiases.data()};
                problem_->addResidualBlock(record);
            }
            break;
        case VioConstraint::KIND_POSE_PRIOR:
            // The odometry pose is drawn upon just when no absolute poses or landmarks are
            // configured, since those place the map in a frame of their own.
            if (s.useVioAbsolutePrior && !s.useAbsolutePosePrior && !s.useLandmarks && !s.slamVisualOnly) {
                ResidualBlock::PosePrior record;
                record.position = k.vioPose.translation();
                record.orientation = k.vioPose.rotation().coeffs();
                // A sigma of 0.05 gives a weight of 20 per position axis.
                const float position = static_cast<float>(1.0 / double(s.vioAbsolutePriorPositionSigma));
                record.weight.setZero();
                record.weight.topLeftCorner<3, 3>().diagonal().setConstant(position);
                record.weight.bottomRightCorner<3, 3>() = orientationPriorWeight(k, s);
                record.blocks = {positionOf(k), orientationOf(k)};
                problem_->addResidualBlock(record);
            }
            break;
        case VioConstraint::KIND_VIO_PRIOR:
            // Left out next to a dense prior, so that the two do not both constrain the same
            // state.
            if (!c.hasDensePrior) {
                ResidualBlock::VelocityAndBiasPrior record;
                record.velocityOnly = 0;
                record.blocks = {map.keyFrameImuState(k.id).velocityAndBiases.data()};
                problem_->addResidualBlock(record);
            }
            break;
        default:
            util::throwError("unsupported %d", constraint.kind);
        }
    }
}

} // namespace slam
