/*
 * Finds fiducial tags in the images that belong to the latest key frame and stores them in the map
 * as landmark observations. The frame set decides whether one camera, two cameras or a camera with
 * depth is used. Detection converts the corners to camera model coordinates and gives defined tags
 * a first pose; a small private map then refines that pose against the four known corners, and a
 * reprojection test sets its consistency flag. Recording comes last, so refinement leaves the
 * caller's map alone. Tables, private map and image buffer are reused between calls, so calls on
 * one object must not overlap.
 */
#include "slam/april_tag.hpp"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "config/parameters.hpp"
#include "slam/apriltag/april_tag_definition.hpp"
#include "slam/apriltag/april_tag_detection.hpp"
#include "slam/apriltag/april_tag_detector.hpp"
#include "slam/frame_set_images.hpp"
#include "slam/map/map.hpp"
#include "slam/map/map_slice.hpp"
#include "slam/optimization/map_optimizer.hpp"
#include "tracker/camera/camera.hpp"
#include "tracker/frame/depth_frame.hpp"
#include "tracker/frame/frame_set.hpp"
#include "tracker/image.hpp"
#include "util/bitmap.hpp"
#include "util/error.hpp"

namespace slam {

namespace {

using Table = std::map<int, AprilTagDetection>;

// The optimizer status on which refinement stops early: the detector's first pose then stays, and
// poseConsistent is not touched.
constexpr int OPTIMIZATION_FAILED = 2;

util::SE3 rotationOnly(const Eigen::Matrix3d &rotation) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = rotation;
    return util::SE3::fromMatrix(m);
}

// Legacy-slot images are intensity images unless they carry 16-bit depth.
bool isIntensityImage(const tracker::Image &image) {
    return image.hasBitmap() && image.getBitmap().getDataType() != util::Bitmap::DataType::UINT16;
}

// Holds its own copy of the settings, because the constructor changes one of them and the caller's
// record must stay as it is.
class AprilTagImpl : public AprilTag {
public:
    AprilTagImpl(const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
        : parameters(parameters), debugPublisher(debugPublisher) {
        // The corner refinement is purely visual: no odometry links, inertial
        // factors or their priors.
        this->parameters.slam.slamVisualOnly = true;
        useStereo = this->parameters.tracker.useStereo;
        // Must follow the visual-only switch above, since the optimizer is created from these
        // settings.
        optimizer = MapOptimizer::create(this->parameters, MapOptimizer::BACK_END_AUTOMATIC);
        const odometry::ParametersSlam &s = this->parameters.slam;
        // With tags disabled there is no detector and no private map, and process fails its first
        // check.
        if (!s.aprilTagsEnabled) return;
        privateMap = Map::create();
        if (!s.aprilTagPath.empty()) {
            const std::vector<AprilTagDefinition> read = readAprilTagDefinitions(s.aprilTagPath);
            if (read.empty()) util::throwError("AprilTag: 0 markers defined in %s!", s.aprilTagPath.c_str());
            for (const AprilTagDefinition &definition : read) {
                // A repeated id keeps its first definition, as emplace does not overwrite.
                definitions.emplace(definition.id, definition);
                // One detector is created for one family, so a mixed file cannot be served.
                if (definition.family != read.front().family) {
                    util::throwError("All AprilTags must have the same family!");
                }
            }
            family = read.front().family;
        }
        // The family named in the definition file wins; the setting fills in when there is no file
        // or the file names none.
        if (family.empty()) family = s.aprilTagFamily;
        detector = AprilTagDetector::create(family);
    }

    void process(const tracker::FrameSet &frameSet, Map &map) override {
        TERVALO_CHECK(detector && map.latestKeyFrame());
        const int keyFrameId = map.latestKeyFrame()->id;
        const auto &legacy = frameSet.legacyImages;
        enum { SINGLE, TWO, DEPTH } mode = SINGLE;
        // In the legacy slots, two intensity images mean TWO, a 16-bit second image means DEPTH,
        // and a missing second image or an intensity image beside a non-intensity first one means
        // SINGLE. With an empty first slot, a depth pair decides between DEPTH and TWO.
        if (useStereo) {
            if (legacy[0]) {
                if (legacy[1] && isIntensityImage(*legacy[0]) && isIntensityImage(*legacy[1])) {
                    mode = TWO;
                } else if (!legacy[1] || isIntensityImage(*legacy[1])) {
                    mode = SINGLE;
                } else {
                    mode = DEPTH;
                }
            } else {
                mode = frameSet.hasAlignedDepthPair() || frameSet.hasUnalignedDepthPair() ? DEPTH : TWO;
            }
        }
        if (mode == TWO) {
            processTwoCameras(frameSet, map, keyFrameId);
            return;
        }
        detect(frameSet, map, 0, single);
        // Must come before the refinement, which passes the corner depths to the optimizer as
        // measurements.
        if (mode == DEPTH) readCornerDepths(frameSet, map);
        for (auto &[id, detection] : single) {
            // A tag without a definition has no known size, so it is not refined, yet it is still
            // recorded.
            const AprilTagDefinition *definition = findDefinition(id);
            if (definition) refineOneView(detection, *definition, map);
        }
        record(single, map, keyFrameId);
    }

private:
    // Pairs the two tables by tag id: a tag seen by both cameras is refined from both views at
    // once, the others from their single view.
    void processTwoCameras(const tracker::FrameSet &frameSet, Map &map, int keyFrameId) {
        const bool requireBoth = parameters.slam.aprilTagRequireCornerCheck;
        detect(frameSet, map, 0, tables[0]);
        detect(frameSet, map, 1, tables[1]);
        for (auto &[id, detection] : tables[0]) {
            const AprilTagDefinition *definition = findDefinition(id);
            if (!definition) continue;
            auto other = tables[1].find(id);
            if (other != tables[1].end()) {
                refineTwoViews(detection, other->second, *definition, map);
            } else {
                refineOneView(detection, *definition, map);
                // Comes after the refinement, which may have set the flag: when both cameras must
                // agree, one view is not enough.
                if (requireBoth) detection.poseConsistent = false;
            }
        }
        for (auto &[id, detection] : tables[1]) {
            const AprilTagDefinition *definition = findDefinition(id);
            // Tags in both tables were handled in the first loop; refining them again from one
            // view would overwrite the joint pose.
            if (!definition || tables[0].count(id)) continue;
            refineOneView(detection, *definition, map);
            if (requireBoth) detection.poseConsistent = false;
        }
        // A tag seen by both cameras gives two observations of one landmark, told apart by the
        // camera index.
        record(tables[0], map, keyFrameId);
        record(tables[1], map, keyFrameId);
    }

    const AprilTagDefinition *findDefinition(int id) const {
        auto it = definitions.find(id);
        return it == definitions.end() ? nullptr : &it->second;
    }

    // The grey 8-bit pixels of tracking camera `index` (any tracking camera;
    // the legacy slots when the frame set uses them), packed rows.
    const cv::Mat &greyImage(const tracker::FrameSet &frameSet, int index, const tracker::Frame &trackingFrame) {
        const util::Bitmap *bitmap = trackingBitmapOf(frameSet, std::size_t(index), frames);
        TERVALO_CHECK(bitmap);
        const cv::Mat *source = &bitmap->asMat();
        // Legacy slots hold the tracker's images; a tracking frame states its channel order.
        const tervalo::ColorFormat format =
            frameSet.legacyImages[0] ? tervalo::ColorFormat::GRAY : trackingFrame.colorFormat;
        if (source->type() == CV_8UC1) {
            // The result refers either to the frame's own bitmap or to the member grey, so it must
            // be used before the next conversion and while the frame set lives.
            if (source->isContinuous()) return *source;
            source->copyTo(grey);
        } else {
            util::convertToGray(*source, grey, format);
        }
        // The detector receives a width, a height and a bare pointer but no row stride, so padding
        // between rows would shift the pixels.
        if (!grey.isContinuous()) grey = grey.clone();
        return grey;
    }

    void detect(const tracker::FrameSet &frameSet, Map &map, int index, Table &table) {
        table.clear();
        const tracker::Frame *trackingFrame = findTrackingFrame(frameSet, std::size_t(index), frames);
        if (!trackingFrame) throw std::out_of_range("invalid vector subscript");
        TERVALO_CHECK(trackingFrame->camera);
        const tracker::Camera &trackerCamera = *trackingFrame->camera;
        const Camera &camera = map.camera(index);
        const cv::Mat &image = greyImage(frameSet, index, *trackingFrame);
        // Intrinsics are read on the first use of a camera id and kept for the life of this
        // object; later values do not reach the first pose.
        auto cached = intrinsics.find(camera.id);
        if (cached == intrinsics.end()) {
            const tracker::Camera::Parameters p = trackerCamera.getParameters();
            cached = intrinsics.emplace(camera.id, Eigen::Vector4d(p.focalLengthX, p.focalLengthY,
                                                                   p.principalPointX, p.principalPointY)).first;
        }
        const Eigen::Vector4d &k = cached->second;
        // Rectified coordinates back into the camera's own, single precision.
        const util::SE3 unrectify =
            rotationOnly(trackerCamera.getRectification().transpose().cast<float>().cast<double>());
        const auto &found = detector->detect(image.cols, image.rows, image.data);
        for (std::size_t i = 0; i < found.size(); ++i) {
            const AprilTagDetector::Detection &raw = found[i];
            // Without a definition file the first tag found creates the default entry. The table
            // is then no longer empty, so tags with other ids stay undefined and get no pose.
            if (definitions.empty()) addDefaultDefinition(raw.id);
            if (table.count(raw.id)) {
                std::fprintf(stderr, "Tervalo WARN: Detected AprilTag with id=%d multiple times in the same image!\n",
                             raw.id);
                continue;
            }
            AprilTagDetection detection;
            detection.id = raw.id;
            detection.cameraIndex = index;
            bool converted = true;
            // Stops at the first corner the camera model cannot convert; the whole tag is then
            // dropped, as it is when the centre fails.
            for (std::size_t c = 0; c < 4 && converted; ++c) {
                converted = camera.model->pixelToModel(raw.corners[c].cast<float>(), detection.corners[c]);
            }
            if (!converted || !camera.model->pixelToModel(raw.center.cast<float>(), detection.center)) continue;
            if (const AprilTagDefinition *definition = findDefinition(raw.id)) {
                // The first argument is the position in this result list, not the tag id.
                const Eigen::Matrix4d tagToCamera =
                    detector->estimatePose(i, definition->size, k[0], k[1], k[2], k[3]);
                // The detector gives tag to camera, while the stored pose runs from camera to tag.
                // The right-hand factor acts on a point first, before the step into the tag frame.
                detection.pose = util::SE3::fromMatrix(tagToCamera).inverse() * unrectify;
                detection.hasPose = true;
            }
            table.emplace(raw.id, detection);
        }
    }

    void addDefaultDefinition(int detectedId) {
        const odometry::ParametersSlam &s = parameters.slam;
        AprilTagDefinition definition;
        // -1 means the id just detected. With a fixed setting of 7 and tag 3 in view, the entry is
        // stored under 7 and tag 3 stays undefined.
        definition.id = s.aprilTagDefaultId == -1 ? detectedId : s.aprilTagDefaultId;
        // Written as a negation so that NaN is refused along with zero and negative sizes.
        if (!(s.aprilTagSize > 0.0f)) util::throwError("Invalid aprilTagSize: %f", double(s.aprilTagSize));
        definition.size = s.aprilTagSize;
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        // Maps tag (x, y, z) to world (x, z, -y) with no offset: the tag sits at the world origin,
        // and its point (0, 1, 0) lands on (0, 0, -1).
        m.topLeftCorner<3, 3>() << 1, 0, 0, 0, 0, 1, 0, -1, 0;
        definition.tagToWorld = util::SE3::fromMatrix(m);
        definitions.emplace(definition.id, definition);
    }

    void readCornerDepths(const tracker::FrameSet &frameSet, const Map &map) {
        const std::shared_ptr<tracker::DepthFrame> depth = depthSourceOf(frameSet, frames);
        const Camera &camera = map.camera(0);
        for (auto &[id, detection] : single) {
            // All four corners or none: the flag is withdrawn at the first corner without a
            // positive depth, and depths already written must then be ignored.
            detection.hasCornerDepths = true;
            for (std::size_t c = 0; c < 4; ++c) {
                Eigen::Vector2f pixel;
                // The depth frame answers at colour pixels and carries an
                // unaligned depth image into the colour view itself.
                const float value = depth && camera.model->modelToPixel(detection.corners[c], pixel)
                                        ? depth->getDistance(pixel)
                                        : -1.0f;
                if (!(value > 0.0f)) {
                    detection.hasCornerDepths = false;
                    break;
                }
                detection.cornerDepths[c] = value;
            }
        }
    }

    // Key frame 0 of the private map in the tag frame, observing the four
    // fixed corners; `views` are (detection, camera) pairs.
    int optimizeCorners(const std::vector<const AprilTagDetection *> &views, const AprilTagDefinition &definition,
                        const Map &map) {
        privateMap->clear();
        // Cameras keep their ids, so the camera index of a detection also holds in the private
        // map.
        for (const auto &entry : map.cameras()) entry.second.assign(privateMap->addCamera(entry.first));
        const AprilTagDetection &first = *views.front();
        KeyFrame &keyFrame = privateMap->addKeyFrame(0);
        // The camera pose leads into the camera and the detection's pose on into the tag frame.
        // With two views the first one alone supplies this starting value.
        keyFrame.pose = first.pose * map.camera(first.cameraIndex).pose;
        for (int i = 0; i < 4; ++i) {
            // Corner i has map point id i + 1, here and in the observations and the slice below.
            privateMap->addMapPoint(i + 1).position = aprilTagCorner(i, definition.size);
            MapPointObservation &observation = privateMap->addObservation(0, i + 1);
            for (const AprilTagDetection *view : views) {
                observation.measurements.push_back(
                    {view->cameraIndex, view->corners[std::size_t(i)].x(), view->corners[std::size_t(i)].y()});
            }
            // Measured depth takes part with a single view alone; -1 goes with the cleared flag
            // when there is none.
            if (views.size() == 1) {
                observation.depth = first.hasCornerDepths ? first.cornerDepths[std::size_t(i)] : -1.0f;
                observation.hasMeasuredDepth = first.hasCornerDepths;
            }
        }
        slice.assign(*privateMap, nullptr);
        // The corner positions follow from the tag's size, so holding them fixed ties the solution
        // to the tag frame and its scale.
        for (int i = 0; i < 4; ++i) slice.setFixed({VariableId::MAP_POINT, i + 1}, true);
        return optimizer->optimize(*privateMap, &slice);
    }

    void refineOneView(AprilTagDetection &d, const AprilTagDefinition &definition, const Map &map) {
        if (optimizeCorners({&d}, definition, map) == OPTIMIZATION_FAILED) return;
        const Camera &camera = map.camera(d.cameraIndex);
        // Undoes the product that set the key frame's start, giving camera to tag again. It must
        // come before the reprojection test, which reads d.pose.
        d.pose = privateMap->keyFrame(0, false).pose * camera.pose.inverse();
        d.poseConsistent = reprojects(d, definition, camera);
    }

    void refineTwoViews(AprilTagDetection &d0, AprilTagDetection &d1, const AprilTagDefinition &definition,
                        const Map &map) {
        if (optimizeCorners({&d0, &d1}, definition, map) == OPTIMIZATION_FAILED) return;
        // Refers into the private map, so it must be used before the next refinement clears it.
        const util::SE3 &pose = privateMap->keyFrame(0, false).pose;
        const Camera &c0 = map.camera(d0.cameraIndex);
        const Camera &c1 = map.camera(d1.cameraIndex);
        d0.pose = pose * c0.pose.inverse();
        d1.pose = pose * c1.pose.inverse();
        d0.poseConsistent = reprojects(d0, definition, c0);
        d1.poseConsistent = reprojects(d1, definition, c1);
        // With the check required, one failing view marks both as inconsistent; otherwise the
        // views keep their separate results.
        if (parameters.slam.aprilTagRequireCornerCheck) {
            const bool both = d0.poseConsistent && d1.poseConsistent;
            d0.poseConsistent = both;
            d1.poseConsistent = both;
        }
    }

    // Compares the corners in normalized image coordinates, so the threshold is not in pixels.
    // With a maximum error of 0.01 the limit is 0.0001: an offset of (0.003, 0.004) gives 0.000025
    // and passes, while (0.012, 0) gives 0.000144 and fails. One bad corner rejects the tag.
    bool reprojects(const AprilTagDetection &d, const AprilTagDefinition &definition, const Camera &camera) const {
        const double threshold = parameters.slam.aprilTagMaxCornerError;
        const float limit = float(threshold * threshold);
        const util::SE3 tagToCamera = d.pose.inverse();
        for (int i = 0; i < 4; ++i) {
            const Eigen::Vector3d x = tagToCamera * aprilTagCorner(i, definition.size);
            const Eigen::Vector2d predicted(x.x() / x.z(), x.y() / x.z());
            Eigen::Vector2d measured;
            if (!camera.model->modelToNormalized(d.corners[std::size_t(i)], measured)) return false;
            if (float((predicted - measured).squaredNorm()) > limit) return false;
        }
        return true;
    }

    void record(const Table &table, Map &map, int keyFrameId) const {
        // The settings table has no separate switch for recording; landmark
        // localisation is what needs the landmarks.
        if (!parameters.slam.useLandmarks) return;
        for (const auto &[id, d] : table) {
            const AprilTagDefinition *definition = findDefinition(id);
            // The landmark is set up once, on the first sighting of its id; later sightings add
            // observations and leave its pose and corners as they are. Without a definition,
            // neither is filled in here.
            if (!map.hasLandmark(id)) {
                Landmark &landmark = map.addLandmark(id);
                if (definition) {
                    landmark.pose = definition->tagToWorld;
                    for (int i = 0; i < 4; ++i) {
                        landmark.corners.push_back(definition->tagToWorld * aprilTagCorner(i, definition->size));
                    }
                }
            }
            LandmarkObservation &o = map.addLandmarkObservation(keyFrameId, id, d.cameraIndex);
            o.pose = d.pose;
            o.corners.assign(d.corners.begin(), d.corners.end());
            o.hasCornerDepths = d.hasCornerDepths;
            o.poseConsistent = d.poseConsistent;
            o.hasPose = d.hasPose;
            o.center = d.center;
            // Size 0 marks a tag that has no definition.
            o.size = definition ? definition->size : 0.0f;
            // Keeps the list in step with the flag: four depths when it is set, otherwise empty.
            if (d.hasCornerDepths) {
                o.cornerDepths.assign(d.cornerDepths.begin(), d.cornerDepths.end());
            } else {
                o.cornerDepths.clear();
            }
        }
    }

    odometry::Parameters parameters;
    bool useStereo = false;
    std::unique_ptr<MapOptimizer> optimizer;
    DebugPublisher *debugPublisher;
    // First pinhole parameters read, by camera id: focal lengths x and y, then principal point x
    // and y.
    std::map<int, Eigen::Vector4d> intrinsics;
    std::string family;
    // Pointers from findDefinition stay valid when the default entry is added, since map insertion
    // moves no element.
    std::map<int, AprilTagDefinition> definitions;
    Table tables[2];
    // Used by the one-camera and depth modes; the two-camera mode fills the pair of tables
    // instead.
    Table single;
    std::vector<const tracker::Frame *> frames;
    // Scratch map for one tag at a time, cleared at the start of a refinement.
    std::unique_ptr<Map> privateMap;
    MapSlice slice;
    cv::Mat grey;
    std::unique_ptr<AprilTagDetector> detector;
};

} // namespace

std::unique_ptr<AprilTag> AprilTag::create(const odometry::Parameters &parameters, DebugPublisher *debugPublisher) {
    return std::make_unique<AprilTagImpl>(parameters, debugPublisher);
}

} // namespace slam
