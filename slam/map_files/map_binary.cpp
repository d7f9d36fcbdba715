// Writing and reading the binary map file.

#include "slam/map_files/map_binary.hpp"

#include <array>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "slam/map/map.hpp"
#include "slam/map_files/binary_stream.hpp"
#include "util/error.hpp"
#include "util/version.hpp"

namespace slam {

namespace {

// Camera ids below this gain it when loaded, so cameras from a file never
// collide with the ones that tracking adds.
constexpr std::int32_t LOADED_CAMERA_ID_OFFSET = 1000000;
// Ids from here up to the offset would wrap into loaded ids on the next load.
constexpr std::int32_t LARGE_CAMERA_ID = 500000;
// Binary descriptors are tens of bytes; anything far beyond is not a descriptor.
constexpr std::int32_t MAX_DESCRIPTOR_LENGTH = 4096;
// Checked before the parameter vector is allocated: a camera with 99 parameters is still accepted,
// one with 100 makes the load fail.
constexpr std::int32_t MAX_CAMERA_PARAMETERS = 99;

constexpr std::size_t INT_BYTES = 4;
constexpr std::size_t FLOAT_BYTES = 4;
constexpr std::size_t DOUBLE_BYTES = 8;
// All sixteen matrix entries are stored as doubles, so a pose takes 128 bytes.
constexpr std::size_t POSE_BYTES = 16 * DOUBLE_BYTES;
constexpr std::size_t WEIGHT_COUNT = 18;
constexpr std::size_t WEIGHT_BYTES = WEIGHT_COUNT * FLOAT_BYTES;
// Smallest records, for checking counts against the bytes left.
constexpr std::size_t MAP_POINT_BYTES = INT_BYTES + 3 * DOUBLE_BYTES + INT_BYTES;
// Table number, the direction and logScale: 4 + 16 = 20 bytes. The size field of the key is not
// part of the record.
constexpr std::size_t DESCRIPTOR_OBSERVATION_BYTES = INT_BYTES + 4 * FLOAT_BYTES;
// Id, pose, model kind and parameter count: 4 + 128 + 8 = 140 bytes for a camera without
// parameters. Each parameter adds 8 more, which readCameras checks separately.
constexpr std::size_t CAMERA_BYTES = INT_BYTES + POSE_BYTES + 2 * INT_BYTES;
constexpr std::size_t MEASUREMENT_BYTES = INT_BYTES + 2 * FLOAT_BYTES;
// Depth, one flag byte, map point id, measurement count and one measurement: 4 + 1 + 8 + 12 = 25
// bytes. One measurement belongs to the minimum because the reader refuses an observation with
// none.
constexpr std::size_t OBSERVATION_BYTES = FLOAT_BYTES + 1 + 2 * INT_BYTES + MEASUREMENT_BYTES;
// Two key frame ids, a pose and the weights: 8 + 128 + 72 = 208 bytes.
constexpr std::size_t LOOP_CLOSURE_BYTES = 2 * INT_BYTES + POSE_BYTES + WEIGHT_BYTES;
// Id, time and two poses, then seven integers (previous id, link flag, and the counts of
// observations, loop closures, points, normals and colors) and four one-byte constraint flags: 4 +
// 8 + 256 + 28 + 4 = 300 bytes. A field added to writeKeyFrame must be added here too, while an
// optional part such as the link data must stay out, or valid files would be refused.
constexpr std::size_t KEY_FRAME_BYTES =
    INT_BYTES + DOUBLE_BYTES + 2 * POSE_BYTES + 7 * INT_BYTES + 4;
// Also the size of a normal, since readVector3s reads both.
constexpr std::size_t POINT_BYTES = 3 * FLOAT_BYTES;
constexpr std::size_t COLOR_BYTES = 3;

// --- Field groups shared by writer and reader.

void writePose(BinaryWriter &out, const util::SE3 &pose) {
    // Entries go out column by column. readPose fills its matrix in the same order, and swapping
    // the loops on one side only would transpose every pose without any read failing.
    const Eigen::Matrix4d matrix = pose.matrix();
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row) out.write<double>(matrix(row, column));
    }
}

// Does not test in.failed(); that is left to the caller, as with the other helpers here that
// return a value.
util::SE3 readPose(BinaryReader &in) {
    Eigen::Matrix4d matrix;
    for (int column = 0; column < 4; ++column) {
        for (int row = 0; row < 4; ++row) matrix(row, column) = in.read<double>();
    }
    return util::SE3::fromMatrix(matrix);
}

// Writes the elements in memory order and without a size. The reader takes the size from its own
// destination, so both sides must use the same matrix type, including its storage order.
template <typename Matrix>
void writeDoubles(BinaryWriter &out, const Matrix &values) {
    for (Eigen::Index i = 0; i < values.size(); ++i) out.write<double>(values.data()[i]);
}

// The destination must already have its final size, because the loop runs over values.size() and
// never resizes.
template <typename Matrix>
void readDoubles(BinaryReader &in, Matrix &values) {
    for (Eigen::Index i = 0; i < values.size(); ++i) values.data()[i] = in.read<double>();
}

void writeWeights(BinaryWriter &out, const std::array<float, WEIGHT_COUNT> &weights) {
    for (const float weight : weights) out.write<float>(weight);
}

std::array<float, WEIGHT_COUNT> readWeights(BinaryReader &in) {
    std::array<float, WEIGHT_COUNT> weights;
    for (float &weight : weights) weight = in.read<float>();
    return weights;
}

// Orientation and its covariance are written even when hasOrientation is false, so a sample has a
// fixed length and the reader need not branch on the flag.
void writeSample(BinaryWriter &out, const AbsolutePoseSample &sample) {
    out.write<double>(sample.time);
    writeDoubles(out, sample.position);
    writeDoubles(out, sample.positionCovariance);
    out.write<std::uint8_t>(sample.hasOrientation ? 1 : 0);
    writeDoubles(out, sample.orientation);
    writeDoubles(out, sample.orientationCovariance);
}

AbsolutePoseSample readSample(BinaryReader &in) {
    AbsolutePoseSample sample;
    sample.time = in.read<double>();
    readDoubles(in, sample.position);
    readDoubles(in, sample.positionCovariance);
    sample.hasOrientation = in.read<std::uint8_t>() != 0;
    readDoubles(in, sample.orientation);
    readDoubles(in, sample.orientationCovariance);
    return sample;
}

// Used for camera ids and for the camera index of each measurement, so the two still match after
// loading. Id 5 becomes 1000005, and saving and loading that map again leaves 1000005 as it is.
std::int32_t loadedCameraId(std::int32_t id) {
    return id < LOADED_CAMERA_ID_OFFSET ? id + LOADED_CAMERA_ID_OFFSET : id;
}

// --- Writing.

// Numbers each stored descriptor once (1, 2, ... in order of first use) and
// writes the table.
class DescriptorTable {
public:
    // Descriptors are told apart by address, not by content: addresses A, B, A give A = 1 and B =
    // 2, while equal bytes at two addresses get two entries. try_emplace leaves the number of a
    // known address alone, and only a new one is appended, which keeps entry i of the list equal
    // to number i + 1. The addresses are kept, so the map must not change while the table is in
    // use.
    explicit DescriptorTable(const Map &map) {
        for (const auto &[id, point] : map.mapPoints()) {
            for (const DescriptorObservationView view : map.mapPointDescriptors(id)) {
                if (numbers.try_emplace(view.descriptor(), descriptors.size() + 1).second) {
                    descriptors.push_back(view.descriptor());
                }
            }
        }
    }

    // Writes the common length and the entry count, then each number with its bytes. The length
    // must be the real size of every stored descriptor, as that many bytes are read from each
    // address.
    bool write(BinaryWriter &out, std::size_t length) const {
        // The reader refuses longer descriptors, so a file with them must not come into being.
        TERVALO_CHECK(length <= static_cast<std::size_t>(MAX_DESCRIPTOR_LENGTH));
        out.write<std::int32_t>(static_cast<std::int32_t>(length));
        out.write<std::int32_t>(static_cast<std::int32_t>(descriptors.size()));
        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            out.write<std::int32_t>(static_cast<std::int32_t>(i + 1));
            out.writeBytes(descriptors[i], length);
            if (out.failed()) return false;
        }
        return true;
    }

    // The descriptor must have been seen by the constructor, as at() does not accept an unknown
    // key. Numbers start at 1 because readMapPoints refuses 0.
    std::int32_t number(const std::uint8_t *descriptor) const { return numbers.at(descriptor); }

private:
    absl::flat_hash_map<const std::uint8_t *, std::int32_t> numbers;
    std::vector<const std::uint8_t *> descriptors;
};

// The table must have been built from this same, unchanged map. Observations carry only the number
// of a descriptor; its bytes stand once in the table, however many observations share it.
bool writeMapPoints(const Map &map, const DescriptorTable &table, BinaryWriter &out) {
    out.write<std::int32_t>(static_cast<std::int32_t>(map.mapPointCount()));
    for (const auto &[id, point] : map.mapPoints()) {
        out.write<std::int32_t>(id);
        writeDoubles(out, point.position);
        const DescriptorObservationRange descriptors = map.mapPointDescriptors(id);
        out.write<std::int32_t>(static_cast<std::int32_t>(descriptors.size()));
        for (const DescriptorObservationView view : descriptors) {
            out.write<std::int32_t>(table.number(view.descriptor()));
            for (const float value : view.key.direction) out.write<float>(value);
            out.write<float>(view.key.logScale);
        }
        if (out.failed()) return false;
    }
    return true;
}

void writeCameras(const Map &map, BinaryWriter &out) {
    out.write<std::int32_t>(static_cast<std::int32_t>(map.cameraCount()));
    for (const auto &[id, camera] : map.cameras()) {
        // This only warns, and the camera is still written. Id 600000, for example, comes back as
        // 1600000.
        if (id >= LARGE_CAMERA_ID && id < LOADED_CAMERA_ID_OFFSET) {
            util::warn("Large camera ID detected. This is likely break in map load\n");
        }
        // The kind and the parameters come from the model, and the format has no way to express a
        // camera without one.
        TERVALO_CHECK(camera.model);
        out.write<std::int32_t>(id);
        writePose(out, camera.pose);
        out.write<std::int32_t>(camera.model->kind());
        const int count = camera.model->parameterCount();
        out.write<std::int32_t>(count);
        for (int i = 0; i < count; ++i) out.write<double>(camera.model->parameters()[i]);
    }
}

// Goes over the ids twice because the count precedes the records and the stream is only written
// forwards. Both passes must skip the same observations, or the reader would take the following
// bytes for the wrong fields.
void writeObservations(const Map &map, int keyFrameId, BinaryWriter &out) {
    const std::vector<int> &ids = map.keyFrameMapPointIds(keyFrameId);
    // The reader requires a measurement, so observations without one are left out.
    std::int32_t count = 0;
    for (const int mapPointId : ids) {
        // The reader fails on an observation whose map point it has not loaded, so such a map is
        // stopped here.
        TERVALO_CHECK(map.hasMapPoint(mapPointId));
        if (!map.observation(keyFrameId, mapPointId).measurements.empty()) ++count;
    }
    out.write<std::int32_t>(count);
    for (const int mapPointId : ids) {
        const MapPointObservation &observation = map.observation(keyFrameId, mapPointId);
        if (observation.measurements.empty()) continue;
        out.write<float>(observation.depth);
        out.write<std::uint8_t>(observation.hasMeasuredDepth ? 1 : 0);
        out.write<std::int32_t>(observation.mapPointId);
        out.write<std::int32_t>(static_cast<std::int32_t>(observation.measurements.size()));
        for (const MapPointObservation::Measurement &measurement : observation.measurements) {
            out.write<std::int32_t>(measurement.cameraIndex);
            out.write<float>(measurement.x);
            out.write<float>(measurement.y);
        }
    }
}

// Points, normals and colors each follow their own count, and all three counts are written even
// without a cloud; an absent cloud is therefore twelve zero bytes.
void writePointCloud(const KeyFrame &keyFrame, bool withPointClouds, BinaryWriter &out) {
    const util::PointCloud *cloud = withPointClouds ? keyFrame.frameData.get() : nullptr;
    const std::size_t count = cloud ? cloud->points.size() : 0;
    out.write<std::int32_t>(static_cast<std::int32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        for (int axis = 0; axis < 3; ++axis) out.write<float>(cloud->points[i][axis]);
    }
    const bool normals = cloud && !cloud->normals.empty();
    // The reader accepts a normal count of zero or exactly the point count, and the same holds for
    // colors below.
    if (normals) TERVALO_CHECK(cloud->normals.size() == count);
    out.write<std::int32_t>(normals ? static_cast<std::int32_t>(count) : 0);
    // The flag is part of the condition because cloud may be null when it is false.
    for (std::size_t i = 0; normals && i < count; ++i) {
        for (int axis = 0; axis < 3; ++axis) out.write<float>(cloud->normals[i][axis]);
    }
    const bool colors = cloud && !cloud->colors.empty();
    if (colors) TERVALO_CHECK(cloud->colors.size() == count);
    out.write<std::int32_t>(colors ? static_cast<std::int32_t>(count) : 0);
    for (std::size_t i = 0; colors && i < count; ++i) {
        const std::array<std::uint8_t, 3> rgb = cloud->colors.getRgb(i);
        out.writeBytes(rgb.data(), rgb.size());
    }
}

void writeKeyFrame(const Map &map, const KeyFrame &keyFrame, bool withPointClouds,
                   BinaryWriter &out) {
    const int id = keyFrame.id;
    // Id 0 means "no previous key frame" in the file.
    TERVALO_CHECK(id != 0);
    out.write<std::int32_t>(id);
    out.write<double>(keyFrame.time);
    writePose(out, keyFrame.pose);
    writePose(out, keyFrame.vioPose);

    const KeyFrame *previous = keyFrame.previous;
    // The reader accepts only a previous key frame that it has read already.
    if (previous) TERVALO_CHECK(previous->id < id && map.findKeyFrame(previous->id, false));
    const int previousId = previous ? previous->id : 0;
    out.write<std::int32_t>(previousId);
    // Only the link from the previous key frame is looked up here; a link between other pairs does
    // not reach the file.
    const bool linked = previous && map.hasLink(previousId, id);
    out.write<std::int32_t>(linked ? 1 : 0);
    if (linked) {
        const KeyFrameLink &link = map.link(previousId, id);
        writePose(out, link.getRelativePose());
        writeWeights(out, link.getInformation());
    }

    writeObservations(map, id, out);

    const auto loopClosures = map.loopClosures(id);
    out.write<std::int32_t>(static_cast<std::int32_t>(loopClosures.size()));
    for (const auto &[otherId, loopClosure] : loopClosures) {
        out.write<std::int32_t>(loopClosure.keyFrameId);
        out.write<std::int32_t>(loopClosure.otherKeyFrameId);
        writePose(out, loopClosure.relativePose);
        writeWeights(out, loopClosure.weights);
    }

    writePointCloud(keyFrame, withPointClouds, out);

    // The absolute pose constraint is stored with its sample. For the three kinds in the loop
    // below only their presence is stored, one byte each, in an order that readConstraints must
    // repeat.
    const VioConstraint *absolute = map.findVioConstraint(id, VioConstraint::KIND_ABSOLUTE_POSE);
    out.write<std::uint8_t>(absolute ? 1 : 0);
    if (absolute) writeSample(out, absolute->sample);
    for (const std::int32_t kind : {VioConstraint::KIND_POSE_PRIOR, VioConstraint::KIND_IMU_PRIOR,
                                    VioConstraint::KIND_VIO_PRIOR}) {
        out.write<std::uint8_t>(map.findVioConstraint(id, kind) ? 1 : 0);
    }
}

// --- Reading. Every function returns false on malformed or missing content.

bool readVersion(BinaryReader &in, bool skipVersionCheck) {
    // Each character takes a whole 32-bit integer, so the length is checked at four bytes per
    // character.
    const std::int32_t length = in.read<std::int32_t>();
    if (!in.checkCount(length, INT_BYTES)) return false;
    std::string version;
    version.reserve(in.reservable(length, INT_BYTES));
    for (std::int32_t i = 0; i < length && !in.failed(); ++i) {
        // Undoes the sign extension of the writer: byte 0xE9 is stored as -23, and -23 & 0xff
        // gives 0xE9 again.
        version.push_back(static_cast<char>(in.read<std::int32_t>() & 0xff));
    }
    // Tested before the comparison, so that a cut-off file counts as malformed and does not raise
    // the version error.
    if (in.failed()) return false;
    if (!skipVersionCheck && version != TERVALO_SDK_VERSION) {
        util::throwError("Binary map version (%s) must be the same as the SDK version (%s)",
                         version.c_str(), TERVALO_SDK_VERSION);
    }
    return true;
}

using DescriptorBytes = absl::flat_hash_map<std::int32_t, std::vector<std::uint8_t>>;

// Hands the descriptor length back as well, since readMapPoints needs it to pass the bytes on to
// the map.
bool readDescriptorTable(BinaryReader &in, std::int32_t &length, DescriptorBytes &table) {
    length = in.read<std::int32_t>();
    if (in.failed() || length < 0 || length > MAX_DESCRIPTOR_LENGTH) return false;
    const std::int32_t count = in.read<std::int32_t>();
    // An entry is its number plus length bytes; with length 32 each needs 36 bytes, so a count of
    // 10 requires 360 bytes to be left.
    if (!in.checkCount(count, INT_BYTES + static_cast<std::size_t>(length))) return false;
    table.reserve(in.reservable(count, INT_BYTES + static_cast<std::size_t>(length)));
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t id = in.read<std::int32_t>();
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
        in.readBytes(bytes.data(), bytes.size());
        // try_emplace reports false for a number that is already present, so a table with
        // duplicate numbers is refused.
        if (in.failed() || !table.try_emplace(id, std::move(bytes)).second) return false;
    }
    return true;
}

// Needs the finished descriptor table, and must run before the key frames, whose observations
// refer to these points. A failure midway leaves the points added so far in the map.
bool readMapPoints(Map &map, BinaryReader &in, std::int32_t length, const DescriptorBytes &table) {
    const std::int32_t count = in.read<std::int32_t>();
    if (!in.checkCount(count, MAP_POINT_BYTES)) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t id = in.read<std::int32_t>();
        if (in.failed() || map.hasMapPoint(id)) return false;
        MapPoint &point = map.addMapPoint(id);
        readDoubles(in, point.position);
        const std::int32_t descriptors = in.read<std::int32_t>();
        if (!in.checkCount(descriptors, DESCRIPTOR_OBSERVATION_BYTES)) return false;
        map.resetMapPointDescriptors(id);
        for (std::int32_t j = 0; j < descriptors; ++j) {
            const std::int32_t number = in.read<std::int32_t>();
            DescriptorObservationKey key;
            for (float &value : key.direction) value = in.read<float>();
            // The file does not hold this field, so it gets a fixed value instead of staying
            // uninitialised.
            key.size = 0.0f;
            key.logScale = in.read<float>();
            const auto found = table.find(number);
            // Tested before found is dereferenced. Number 0 is refused even if the table has an
            // entry for it.
            if (in.failed() || number == 0 || found == table.end()) return false;
            map.addMapPointDescriptor(id, key, found->second.data(),
                                      static_cast<std::size_t>(length));
        }
        if (in.failed()) return false;
    }
    return true;
}

bool readCameras(Map &map, BinaryReader &in) {
    const std::int32_t count = in.read<std::int32_t>();
    if (!in.checkCount(count, CAMERA_BYTES)) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t id = loadedCameraId(in.read<std::int32_t>());
        const util::SE3 pose = readPose(in);
        const std::int32_t kind = in.read<std::int32_t>();
        const std::int32_t parameterCount = in.read<std::int32_t>();
        // The fixed limit applies even when the file has enough bytes for more parameters.
        if (parameterCount > MAX_CAMERA_PARAMETERS) return false;
        if (!in.checkCount(parameterCount, DOUBLE_BYTES)) return false;
        std::vector<double> parameters(static_cast<std::size_t>(parameterCount));
        for (double &value : parameters) value = in.read<double>();
        // The model is built only from parameters that were all read.
        if (in.failed()) return false;
        std::unique_ptr<Camera::Model> model;
        try {
            model = Camera::Model::create(kind, parameters.data(), parameterCount);
        } catch (const std::runtime_error &) {
            // An unknown kind or a count that does not fit it.
            return false;
        }
        // Added only once its model exists, so a failed load does not leave a camera without a
        // model behind.
        Camera &camera = map.addCamera(id);
        camera.pose = pose;
        camera.model = std::move(model);
    }
    return true;
}

bool readObservations(Map &map, BinaryReader &in, int keyFrameId) {
    const std::int32_t count = in.read<std::int32_t>();
    if (!in.checkCount(count, OBSERVATION_BYTES)) return false;
    // Reused for all observations to save allocations; it is cleared for each one and copied into
    // the map at the end of the round.
    std::vector<MapPointObservation::Measurement> measurements;
    for (std::int32_t i = 0; i < count; ++i) {
        const float depth = in.read<float>();
        const bool hasMeasuredDepth = in.read<std::uint8_t>() != 0;
        const std::int32_t mapPointId = in.read<std::int32_t>();
        const std::int32_t measurementCount = in.read<std::int32_t>();
        if (measurementCount < 1 || !in.checkCount(measurementCount, MEASUREMENT_BYTES)) {
            return false;
        }
        measurements.clear();
        measurements.reserve(in.reservable(measurementCount, MEASUREMENT_BYTES));
        for (std::int32_t j = 0; j < measurementCount && !in.failed(); ++j) {
            MapPointObservation::Measurement measurement;
            // Must be shifted exactly as in readCameras, or the measurement would point to a
            // camera id that does not exist.
            measurement.cameraIndex = loadedCameraId(in.read<std::int32_t>());
            measurement.x = in.read<float>();
            measurement.y = in.read<float>();
            measurements.push_back(measurement);
        }
        if (in.failed()) return false;
        // Id 0 marks an observation that is read and dropped.
        if (mapPointId == 0) continue;
        if (!map.hasMapPoint(mapPointId)) return false;
        MapPointObservation &observation = map.addObservation(keyFrameId, mapPointId);
        observation.depth = depth;
        observation.hasMeasuredDepth = hasMeasuredDepth;
        observation.measurements = measurements;
    }
    return true;
}

bool readLoopClosures(Map &map, BinaryReader &in) {
    const std::int32_t count = in.read<std::int32_t>();
    if (!in.checkCount(count, LOOP_CLOSURE_BYTES)) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        const std::int32_t keyFrameId = in.read<std::int32_t>();
        const std::int32_t otherKeyFrameId = in.read<std::int32_t>();
        const util::SE3 relativePose = readPose(in);
        const std::array<float, WEIGHT_COUNT> weights = readWeights(in);
        // The whole record is read before the map is touched, so a truncated loop closure adds
        // nothing.
        if (in.failed()) return false;
        LoopClosure &loopClosure = map.addLoopClosure(keyFrameId, otherKeyFrameId);
        loopClosure.relativePose = relativePose;
        loopClosure.weights = weights;
        loopClosure.score = 1.0;
    }
    return true;
}

// The reservation is bounded through reservable and the loop ends at the first failed read, so a
// count larger than the file can back does not cause a matching allocation. After a failure the
// last element is meaningless, and the caller gives up.
bool readVector3s(BinaryReader &in, std::int32_t count, std::vector<Eigen::Vector3f> &values) {
    values.reserve(in.reservable(count, POINT_BYTES));
    for (std::int32_t i = 0; i < count && !in.failed(); ++i) {
        Eigen::Vector3f value;
        for (int axis = 0; axis < 3; ++axis) value[axis] = in.read<float>();
        values.push_back(value);
    }
    return !in.failed();
}

// The cloud is created only for at least one point. Normals and colors must number zero or exactly
// as many as the points, so whenever either is above zero the cloud exists and the dereferences
// below are valid.
bool readPointCloud(KeyFrame &keyFrame, BinaryReader &in) {
    const std::int32_t count = in.read<std::int32_t>();
    if (!in.checkCount(count, POINT_BYTES)) return false;
    std::shared_ptr<util::PointCloud> cloud;
    if (count >= 1) {
        cloud = std::make_shared<util::PointCloud>();
        if (!readVector3s(in, count, cloud->points)) return false;
        // The centroid is not in the file and is recomputed here. It is summed in double so that
        // many float points do not lose precision: (1, 0, 0) and (3, 0, 0) give (2, 0, 0).
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        for (const Eigen::Vector3f &point : cloud->points) sum += point.cast<double>();
        cloud->centroid = (sum / static_cast<double>(count)).cast<float>();
        // The key frame shares this cloud, so normals and colors added below reach it too.
        keyFrame.frameData = cloud;
    }
    const std::int32_t normals = in.read<std::int32_t>();
    if (in.failed() || (normals != 0 && normals != count)) return false;
    if (normals > 0 && !readVector3s(in, normals, cloud->normals)) return false;
    const std::int32_t colors = in.read<std::int32_t>();
    if (in.failed() || (colors != 0 && colors != count)) return false;
    if (colors > 0 && !in.checkCount(colors, COLOR_BYTES)) return false;
    for (std::int32_t i = 0; i < colors; ++i) {
        std::uint8_t rgb[3];
        if (!in.readBytes(rgb, sizeof(rgb))) return false;
        cloud->colors.addRgb(rgb[0], rgb[1], rgb[2]);
    }
    return true;
}

// Reads the four flags in the order writeKeyFrame writes them; a sample follows only the first,
// and only when that flag is set.
bool readConstraints(Map &map, BinaryReader &in, int keyFrameId) {
    if (in.read<std::uint8_t>() != 0) {
        const AbsolutePoseSample sample = readSample(in);
        if (in.failed()) return false;
        map.addVioConstraint(keyFrameId).setAbsolutePose(sample);
    }
    for (const std::int32_t kind : {VioConstraint::KIND_POSE_PRIOR, VioConstraint::KIND_IMU_PRIOR,
                                    VioConstraint::KIND_VIO_PRIOR}) {
        // A failed read must not set a mark, hence the second test; the failure itself is reported
        // by the return below.
        if (in.read<std::uint8_t>() != 0 && !in.failed())
            map.addVioConstraint(keyFrameId).setMark(kind);
    }
    return !in.failed();
}

// The key frame enters the map before its contents are read, because the link and the observations
// are attached by its id. On failure it stays there partly filled.
bool readKeyFrame(Map &map, BinaryReader &in) {
    const std::int32_t id = in.read<std::int32_t>();
    if (in.failed() || id == 0 || map.findKeyFrame(id, false)) return false;
    // The reference is used until readPointCloud, so it must survive the calls in between that
    // attach the previous key frame, link, observations and loop closures.
    KeyFrame &keyFrame = map.addKeyFrame(id);
    keyFrame.time = in.read<double>();
    keyFrame.pose = readPose(in);
    keyFrame.vioPose = readPose(in);

    const std::int32_t previousId = in.read<std::int32_t>();
    // Only a key frame read before, so the chain cannot loop.
    if (previousId != 0) {
        if (previousId == id || !map.findKeyFrame(previousId, false)) return false;
        map.setPreviousKeyFrame(id, previousId);
    }
    // Pose and weights follow only when the flag is exactly 1. A link needs its other end, so the
    // flag without a previous key frame is malformed.
    if (in.read<std::int32_t>() == 1) {
        if (previousId == 0) return false;
        const util::SE3 relativePose = readPose(in);
        const std::array<float, WEIGHT_COUNT> weights = readWeights(in);
        if (in.failed()) return false;
        map.addLink(previousId, id).setRelativePose(relativePose, weights);
    }
    // The order of these calls is the order of the sections in the file, and && stops at the first
    // one that fails.
    return readObservations(map, in, id) && readLoopClosures(map, in) &&
           readPointCloud(keyFrame, in) && readConstraints(map, in, id);
}

bool readKeyFrames(Map &map, BinaryReader &in) {
    const std::int32_t count = in.read<std::int32_t>();
    if (!in.checkCount(count, KEY_FRAME_BYTES)) return false;
    for (std::int32_t i = 0; i < count; ++i) {
        if (!readKeyFrame(map, in)) return false;
    }
    return true;
}

} // namespace

// The sections are ordered so that references point backwards: the descriptor table precedes the
// map points that use its numbers, and the map points precede the key frames that observe them.
// readMapBinary must follow the same order.
bool writeMapBinary(const Map &map, std::ostream &stream, bool withPointClouds) {
    BinaryWriter out(stream);
    const std::string version = TERVALO_SDK_VERSION;
    out.write<std::int32_t>(static_cast<std::int32_t>(version.size()));
    for (const char character : version)
        out.write<std::int32_t>(static_cast<signed char>(character));

    const DescriptorTable table(map);
    if (!table.write(out, map.descriptorSize())) return false;
    if (!writeMapPoints(map, table, out)) return false;
    writeCameras(map, out);
    out.write<std::int32_t>(static_cast<std::int32_t>(map.keyFrameCount()));
    // Key frames must come in ascending id order. writeKeyFrame only checks that the previous id
    // is smaller and present in the map, while the reader wants that key frame to have been read
    // already.
    for (const auto &[id, keyFrame] : map.keyFrames()) {
        writeKeyFrame(map, keyFrame, withPointClouds, out);
        if (out.failed()) return false;
    }
    return !out.failed();
}

bool readMapBinary(Map &map, std::istream &stream, bool skipVersionCheck) {
    // Comes before anything is read, so the old contents are gone even when the version check
    // throws.
    map.clear();
    BinaryReader in(stream);
    if (!readVersion(in, skipVersionCheck)) return false;
    std::int32_t length = 0;
    DescriptorBytes table;
    return readDescriptorTable(in, length, table) && readMapPoints(map, in, length, table) &&
           readCameras(map, in) && readKeyFrames(map, in) && !in.failed();
}

// If the file cannot be opened, the map keeps its contents; after any later error it has been
// cleared and may be partly filled.
void loadMap(Map &map, const std::string &path, bool skipVersionCheck) {
    // Binary mode keeps platforms that translate line endings from altering the bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) util::throwError("failed to open %s for reading", path.c_str());
    if (!readMapBinary(map, in, skipVersionCheck)) {
        util::throwError("failed to read map from %s", path.c_str());
    }
}

// Shares readVersion with loadMap, so both judge the head of a file alike. Damage after the
// version does not show here and surfaces only in loadMap.
void checkMapFile(const std::string &path, bool skipVersionCheck) {
    std::ifstream file(path, std::ios::binary);
    if (!file) util::throwError("failed to open %s for reading", path.c_str());
    BinaryReader in(file);
    if (!readVersion(in, skipVersionCheck)) util::throwError("failed to read map from %s", path.c_str());
}

} // namespace slam
