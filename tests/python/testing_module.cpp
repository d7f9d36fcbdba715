// tervalo_testing: a helper module for the Python tests only. It makes, with
// the native code, objects that Python cannot create through tervalo itself
// (outputs, bitmaps of every format, frames, replays over a stand-in
// odometry core) and writes synthetic recording folders. The objects are
// returned as the types that tervalo_native registers, so tervalo is
// imported first.

#include <cmath>
#include <cstring>
#include <vector>
#include <memory>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include "api/gnss_vio_output_impl.hpp"
#include "api/mapping/mapper_factory.hpp"
#include "reconstruction/mesh.hpp"
#include "slam/map/map.hpp"
#include "wrappers/oak/python/python_callback.hpp"
#include "api/output.hpp"
#include "tervalo/bitmap.hpp"
#include "tervalo/camera.hpp"
#include "tervalo/replay.hpp"
#include "tests/replay/replay_fixtures.hpp"
#include "examples/synthetic/recording_files.hpp"
#include "tests/support/recording_generator.hpp"
#include "tests/wrappers/calibration/aprilgrid_recording.hpp"
#include "tests/wrappers/calibration/target_rendering.hpp"
#include "util/bitmap.hpp"
#include "wrappers/oak/python/replay_holder.hpp"

namespace py = pybind11;

namespace {

// A known output: TRACKING at time 1.5, position (1, 2, 3), a 90-degree yaw,
// two trail poses, tag 7, and `cameraCount` pinhole cameras 10 cm apart.
std::shared_ptr<tervalo::VioOutput> makeOutput(int cameraCount, bool withGlobalPose) {
    auto output = std::make_shared<api::InternalAPI::Output>();
    output->status = tervalo::TrackingStatus::TRACKING;
    output->pose.time = 1.5;
    output->pose.position = {1.0, 2.0, 3.0};
    output->pose.orientation = {0.0, 0.0, std::sqrt(0.5), std::sqrt(0.5)};
    output->velocity = {0.5, -0.25, 0.125};
    output->angularVelocity = {0.0, 0.0, 0.1};
    for (int i = 0; i < 3; ++i) {
        output->positionCovariance[i][i] = 0.01 * (i + 1);
        output->velocityCovariance[i][i] = 0.001 * (i + 1);
    }
    output->positionCovariance[0][1] = 0.002;
    output->poseTrail = {output->pose, output->pose};
    output->poseTrail[1].time = 1.4;
    output->poseTrail[1].position.x = 0.9;
    output->tag = 7;
    const tervalo::Matrix3d intrinsic = {{{100.0, 0.0, 32.0}, {0.0, 100.0, 24.0}, {0, 0, 1}}};
    std::shared_ptr<const tervalo::Camera> camera =
        tervalo::Camera::buildPinhole(intrinsic, 64, 48);
    for (int k = 0; k < cameraCount; ++k) {
        tervalo::Matrix4d cameraToOutput{};
        for (int i = 0; i < 4; ++i) cameraToOutput[i][i] = 1.0;
        cameraToOutput[0][3] = 0.1 * k;
        output->cameraToOutput.push_back(cameraToOutput);
        output->cameras.push_back(camera);
    }
    if (withGlobalPose) {
        std::shared_ptr<tervalo::GnssVioOutput> global = api::createGnssVioOutput();
        global->coordinates = {60.17, 24.94, 12.0};
        global->status = tervalo::GnssVioOutputStatus::GNSS;
        global->enuPositionCovariance[0][0] = 4.0;
        output->globalPose = global;
    }
    return output;
}

// A bitmap of the format whose pixel data are the given bytes (packed rows).
std::shared_ptr<tervalo::Bitmap> makeBitmap(int width, int height, int format,
                                            const py::bytes &pixels) {
    std::shared_ptr<tervalo::Bitmap> bitmap =
        tervalo::Bitmap::create(width, height, static_cast<tervalo::ColorFormat>(format));
    const std::string data = pixels;
    const auto *internal = dynamic_cast<const util::Bitmap *>(bitmap.get());
    const std::size_t size =
        static_cast<std::size_t>(width) * height * internal->getChannels() *
        internal->getElementSize();
    if (data.size() != size) throw std::invalid_argument("pixel data of the wrong size");
    std::memcpy(bitmap->getMutableData(), data.data(), size);
    return bitmap;
}

// A GRAY bitmap whose rows lie `padding` bytes apart beyond the packed row,
// with pixel (r, c) = (r * width + c) % 251.
std::shared_ptr<tervalo::Bitmap> makePaddedGrayBitmap(int width, int height, int padding) {
    cv::Mat memory(height, width + padding, CV_8UC1, cv::Scalar(255));
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) memory.at<unsigned char>(r, c) = (r * width + c) % 251;
    }
    return tervalo::Bitmap::createReference(memory.colRange(0, width));
}

std::shared_ptr<tervalo::Bitmap> makeEmptyBitmap() { return util::Bitmap::createEmpty(); }

// A frame with camera `index` of `output` and the image (None: no image).
std::shared_ptr<tervalo::Frame> makeFrame(int index, std::shared_ptr<tervalo::VioOutput> output,
                                          std::shared_ptr<tervalo::Bitmap> image) {
    auto frame = std::make_shared<tervalo::Frame>();
    frame->index = index;
    frame->cameraPose = output->getCameraPose(index);
    frame->image = std::move(image);
    return frame;
}

// A camera pose without a camera model.
tervalo::CameraPose makeCameraPoseWithoutCamera() {
    tervalo::CameraPose cameraPose;
    cameraPose.pose.position = {1.0, 2.0, 3.0};
    return cameraPose;
}

// A synthetic recording folder (raw videos) of `frameCount` frames at 10 Hz.
void writeRecording(const std::string &folder, int frameCount, bool stereo) {
    test::RecordingSpec setup;
    setup.frameCount = frameCount;
    setup.stereo = stereo;
    test::writeRecording(folder, setup);
}

// A replay of `folder` whose session runs over a stand-in odometry core that
// answers every frame set with a TRACKING output tagged with its number.
std::shared_ptr<tervalo::Replay> makeAnsweringReplay(const std::string &folder) {
    auto log = std::make_shared<test::ControlLog>();
    return tervalo::python::shareReplay(
        test::makeReplay(folder, test::answeringSessionFactory(log)));
}

// A stand-in odometry core that maps: every frame set becomes a key frame
// (ids 1, 2, ...) of a hand-built map with a point cloud of id + 1 grey
// points and one map point (and a mesh from key frame 3 on), run through the real mapper into the session's
// output processor; the final output is delivered when the core ends.
class MappingControl : public test::FakeControl {
public:
    MappingControl(std::shared_ptr<test::ControlLog> log, api::OutputProcessor *processor)
        : FakeControl(std::move(log)), processor(processor), map(slam::Map::create()) {
        map->addCamera(0).model = slam::Camera::Model::create(slam::Camera::Model::KIND_PINHOLE,
                                                              std::array<double, 4>{1, 1, 0, 0}.data(), 4);
    }
    ~MappingControl() override {
        if (!mapper) return;
        mapper->updateFromMap(*map);
        mapper->triggerCallback(true);
        mapper->waitForFinalOutput();
    }

    void addFrameSet(std::shared_ptr<tracker::FrameSet> frameSet) override {
        if (!mapper) mapper = api::createMapper(processor, {}, *frameSet);
        const int id = ++count;
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = frameSet->time;
        keyFrame.pose = util::SE3::fromTranslationRotation({0.1 * id, 0, 0}, Eigen::Quaterniond::Identity());
        auto cloud = std::make_shared<util::PointCloud>();
        for (int i = 0; i <= id; ++i) {
            cloud->points.emplace_back(i, 0.5f * i, 2.0f);
            cloud->colors.addGray(static_cast<std::uint8_t>(10 * i));
        }
        keyFrame.frameData = cloud;
        map->addMapPoint(id).position = Eigen::Vector3d(id, 0, 3);
        map->addObservation(id, id).measurements.push_back({0, 20.0f, 10.0f});
        mapper->addKeyFrame(*map, keyFrame, frameSet);
        mapper->updateFromMap(*map);
        // From key frame 3 on, a mesh of two triangles without normals.
        if (id == 3) {
            auto mesh = std::make_shared<reconstruction::Mesh>();
            mesh->vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
            mesh->faceVertices = {{0, 1, 2}, {1, 3, 2}};
            mapper->setMesh(mesh);
        }
        mapper->triggerCallback(false);
    }

private:
    api::OutputProcessor *processor;
    std::unique_ptr<slam::Map> map;
    std::unique_ptr<slam::MapperFeed> mapper;
    int count = 0;
};

// A replay of `folder` over a MappingControl whose mapper outputs reach
// `callback` (a Python callable) like the mapper callback of tervalo.Replay.
std::shared_ptr<tervalo::Replay> makeMappingReplay(
    const std::string &folder,
    const std::function<void(std::shared_ptr<tervalo::mapping::MapperOutput>)> &callback) {
    auto log = std::make_shared<test::ControlLog>();
    log->keep = test::ControlLog::Keep::BITMAPS;
    tervalo::Vio::Builder vio = tervalo::Vio::builder();
    vio.setMapperCallback([callback](std::shared_ptr<const tervalo::mapping::MapperOutput> output) {
        tervalo::python::callGuarded("tervalo mapper callback", [&] {
            callback(std::const_pointer_cast<tervalo::mapping::MapperOutput>(output));
        });
    });
    api::InternalReplay::SessionFactory factory = test::sessionFactoryOver(
        [log](const odometry::Control::OutputCallback &outputCallback,
              api::OutputProcessor *processor) -> std::unique_ptr<odometry::Control> {
            log->outputCallback = outputCallback;
            return std::make_unique<MappingControl>(log, processor);
        });
    return tervalo::python::shareReplay(test::makeReplay(folder, factory, "", vio));
}

// A recording folder like writeRecording's with the given image size.
void writeSizedRecording(const std::string &folder, int frameCount, int width, int height) {
    test::RecordingSpec setup;
    setup.frameCount = frameCount;
    setup.width = width;
    setup.height = height;
    test::writeRecording(folder, setup);
}

// A lossless grey video of a 6x6 AprilGrid (tags 4 cm, spacing 0.3) seen by a
// slightly distorted pinhole camera from `count` views around the grid, at
// 10 Hz; returns the camera's fx, fy, cx, cy.
py::tuple writeAprilGridVideo(const std::string &path, int count, int width,
                                        int height) {
    Eigen::Matrix<double, 12, 1> parameters;
    parameters << 0.7 * width, 0.7 * width, width / 2.0 - 0.3, height / 2.0 + 0.6, -0.05, 0.01, 0,
        0, 0, 0, 0, 0;
    calib::PinholeRadtan8Camera radtan;
    radtan.setParam(parameters);
    const calib::CameraVariant camera(radtan);
    constexpr double centre = (6 * 0.04 * 1.3 - 0.3 * 0.04) / 2;
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i) {
        const double a = 0.9 * i;
        const calib::lie::SE3 view = test::viewOfTarget(
            centre + 0.03 * std::cos(a), centre + 0.03 * std::sin(a), 0.32 + 0.08 * (i % 3),
            0.35 * std::sin(1.3 * i), 0.35 * std::cos(0.7 * i), 0.4 * std::sin(0.5 * i));
        frames.push_back(test::renderTarget(camera, view, width, height,
                                            test::aprilGridTexture(6, 6, 0.04, 0.3), 2));
    }
    test::encodeVideo(path, frames, "gray", 10, {"-c:v", "ffv1", "-pix_fmt", "gray"});
    return py::make_tuple(parameters[0], parameters[1], parameters[2], parameters[3]);
}

// A recording folder of a sweep in front of an AprilGrid, made by the
// recorder (test::writeAprilGridRecording); returns the truth as a dict with
// "intrinsics" (fx, fy, cx, cy) and "imuToCamera" (4x4 rows).
py::dict writeAprilGridRecording(const std::string &folder, double seconds, bool imu,
                                 bool pngFrames) {
    test::AprilGridRecordingSpec spec;
    spec.seconds = seconds;
    spec.imu = imu;
    spec.pngFrames = pngFrames;
    const test::AprilGridRecordingTruth truth = test::writeAprilGridRecording(folder, spec);
    py::list rows;
    const Eigen::Matrix4d m = truth.imuToCamera.matrix();
    for (int r = 0; r < 4; ++r) rows.append(py::make_tuple(m(r, 0), m(r, 1), m(r, 2), m(r, 3)));
    py::dict result;
    result["intrinsics"] = py::make_tuple(truth.intrinsics[0], truth.intrinsics[1],
                                          truth.intrinsics[2], truth.intrinsics[3]);
    result["imuToCamera"] = rows;
    return result;
}

} // namespace

PYBIND11_MODULE(tervalo_testing, module) {
    // The returned objects are of tervalo_native's types.
    py::module_::import("tervalo");
    tervalo::python::closeLiveReplaysAtExit();
    module.def("makeOutput", &makeOutput);
    module.def("makeBitmap", &makeBitmap);
    module.def("makePaddedGrayBitmap", &makePaddedGrayBitmap);
    module.def("makeEmptyBitmap", &makeEmptyBitmap);
    module.def("makeFrame", &makeFrame);
    module.def("makeCameraPoseWithoutCamera", &makeCameraPoseWithoutCamera);
    module.def("writeRecording", &writeRecording);
    module.def("writeSizedRecording", &writeSizedRecording);
    module.def("writeAprilGridVideo", &writeAprilGridVideo);
    module.def("writeAprilGridRecording", &writeAprilGridRecording, py::arg("folder"),
               py::arg("seconds"), py::arg("imu") = true, py::arg("pngFrames") = false);
    module.def("makeAnsweringReplay", &makeAnsweringReplay);
    module.def("makeMappingReplay", &makeMappingReplay);
}
