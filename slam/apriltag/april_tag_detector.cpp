/*
 * Wraps the C AprilTag library behind a C++ interface: a family name selects a table row, whose
 * functions build and later destroy the library's family object. Each detection run keeps the
 * library's own result list alongside a plain copy for the caller. Pose estimation goes back to
 * that list by index, so it must follow a detection run and refers to the latest one. Tag corner
 * coordinates are computed separately, without a detector.
 */
#include "slam/apriltag/april_tag_detector.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <apriltag/apriltag.h>
#include <apriltag/apriltag_pose.h>
#include <apriltag/tag16h5.h>
#include <apriltag/tag25h9.h>
#include <apriltag/tag36h11.h>
#include <apriltag/tagCircle21h7.h>
#include <apriltag/tagCircle49h12.h>
#include <apriltag/tagCustom48h12.h>
#include <apriltag/tagStandard41h12.h>
#include <apriltag/tagStandard52h13.h>
}

#include "util/error.hpp"

namespace slam {

namespace {

// Pairs each constructor with its matching destructor, so a family object is released by the same
// module of the library that built it.
struct Family {
    const char *name;
    apriltag_family_t *(*create)();
    void (*destroy)(apriltag_family_t *);
};

constexpr Family FAMILIES[] = {
    {"tag36h11", tag36h11_create, tag36h11_destroy},
    {"tag25h9", tag25h9_create, tag25h9_destroy},
    {"tag16h5", tag16h5_create, tag16h5_destroy},
    {"tagCircle21h7", tagCircle21h7_create, tagCircle21h7_destroy},
    {"tagCircle49h12", tagCircle49h12_create, tagCircle49h12_destroy},
    {"tagStandard41h12", tagStandard41h12_create, tagStandard41h12_destroy},
    {"tagStandard52h13", tagStandard52h13_create, tagStandard52h13_destroy},
    {"tagCustom48h12", tagCustom48h12_create, tagCustom48h12_destroy},
};

// Owns three linked library objects: the family, the detector that refers to it, and the latest
// detection list. They are raw C pointers, so every exit path has to go through release().
class AprilTagDetectorImpl : public AprilTagDetector {
public:
    AprilTagDetectorImpl(const Family &family) : family(family) {
        tagFamily = family.create();
        detector = apriltag_detector_create();
        // The library reports a failed decoder allocation only through errno.
        errno = 0;
        // The 2 is the number of wrong bits the decoder may correct; a higher value enlarges its
        // lookup table.
        apriltag_detector_add_family_bits(detector, tagFamily, 2);
        if (errno == ENOMEM) {
            // A constructor that throws does not get its destructor run, so the objects made so
            // far are freed by hand.
            release();
            util::throwError(
                "April tag: Unable to add family to detector due to insufficient memory to allocate the "
                "tag-family decoder with the default maximum hamming value of 2. Try choosing an "
                "alternative tag family.");
        }
        detector->nthreads = 1;
        detector->refine_edges = true;
        detector->debug = false;
    }

    ~AprilTagDetectorImpl() override { release(); }

    const std::vector<Detection> &detect(int width, int height, const std::uint8_t *pixels) override {
        freeDetections();
        // This is a view of the caller's pixels, not a copy; the third value is the row stride,
        // equal to the width. The cast is needed because the library's struct has a non-const
        // buffer pointer.
        image_u8_t image{width, height, width, const_cast<std::uint8_t *>(pixels)};
        // Cleared first because successful calls do not reset errno, and a stale EAGAIN would look
        // like a thread failure.
        errno = 0;
        libraryDetections = apriltag_detector_detect(detector, &image);
        if (errno == EAGAIN) {
            util::throwError("April tag: Unable to create the %d threads requested.", detector->nthreads);
        }
        detections.clear();
        for (int i = 0; i < zarray_size(libraryDetections); ++i) {
            apriltag_detection_t *d = nullptr;
            // The list stores pointers, so this fetches the address of a detection that the list
            // still owns.
            zarray_get(libraryDetections, i, &d);
            Detection out;
            out.id = d->id;
            for (int c = 0; c < 4; ++c) out.corners[std::size_t(c)] = {d->p[c][0], d->p[c][1]};
            out.center = {d->c[0], d->c[1]};
            // Copies keep the library's order, so a position in the returned vector is also the
            // index that estimatePose() expects.
            detections.push_back(out);
        }
        return detections;
    }

    Eigen::Matrix4d estimatePose(std::size_t index, double tagSize, double fx, double fy, double cx,
                                 double cy) override {
        // The list is null before the first detect(), which this check catches along with an index
        // past the end.
        TERVALO_CHECK(libraryDetections && index < std::size_t(zarray_size(libraryDetections)));
        apriltag_detection_t *d = nullptr;
        zarray_get(libraryDetections, int(index), &d);
        apriltag_detection_info_t info{d, tagSize, fx, fy, cx, cy};
        apriltag_pose_t pose{nullptr, nullptr};
        // Allocates pose.R and pose.t, which become ours to free. The translation comes out in the
        // unit of tagSize.
        estimate_tag_pose(&info, &pose);
        // Starting from identity supplies the bottom row 0 0 0 1, as the loop fills only the upper
        // three rows.
        Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) matrix(r, c) = MATD_EL(pose.R, r, c);
            matrix(r, 3) = MATD_EL(pose.t, r, 0);
        }
        // Debian's build of the library does not export matd_destroy; a
        // matrix is one calloc'd block.
        std::free(pose.R);
        std::free(pose.t);
        return matrix;
    }

    int threadCount() const override { return detector->nthreads; }

private:
    void freeDetections() {
        if (libraryDetections) apriltag_detections_destroy(libraryDetections);
        libraryDetections = nullptr;
    }

    // The detector goes before the family because destroying it also clears decoder data attached
    // to the family. Null tests and resets let this run on a partly built object or twice.
    void release() {
        freeDetections();
        if (detector) apriltag_detector_destroy(detector);
        if (tagFamily) family.destroy(tagFamily);
        detector = nullptr;
        tagFamily = nullptr;
    }

    // Held by value, so the destroy function remains at hand for release().
    const Family family;
    apriltag_family_t *tagFamily = nullptr;
    apriltag_detector_t *detector = nullptr;
    zarray_t *libraryDetections = nullptr;
    std::vector<Detection> detections;
};

} // namespace

std::unique_ptr<AprilTagDetector> AprilTagDetector::create(const std::string &familyName) {
    for (const Family &family : FAMILIES) {
        if (familyName == family.name) return std::make_unique<AprilTagDetectorImpl>(family);
    }
    util::throwError("Unrecognized tag family name: %s.", familyName.c_str());
}

// With x right and y up, the corners run clockwise from the upper left, centred on the origin. For
// size 0.2, h is 0.1 and corner 0 is (-0.1, 0.1, 0).
Eigen::Vector3d aprilTagCorner(int index, float size) {
    const float h = size / 2.0f;
    switch (index) {
    case 0: return {-h, h, 0.0};
    case 1: return {h, h, 0.0};
    case 2: return {h, -h, 0.0};
    case 3: return {-h, -h, 0.0};
    default: break;
    }
    util::throwError("AprilTag: invalid corner id: %d", index);
}

} // namespace slam
