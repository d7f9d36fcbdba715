#include "wrappers/calibration/calib/src/calibration/aprilgrid_detector.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
#include <opencv2/imgproc.hpp>

#include "util/error.hpp"

namespace calib {
namespace {

// The AprilGrid's tags carry a black border two bits wide; the published
// tag36h11 record describes a one-bit border.
constexpr int BLACK_BORDER_BITS = 2;
// Errors the decoder may correct in a code (the library's recommended value).
constexpr int CORRECTED_BITS = 2;

// The tag36h11 codes with bit positions moved inwards by the wider border,
// made once and only read afterwards.
struct GridFamilyTable {
    GridFamilyTable() : published(tag36h11_create()) {
        const int shift = BLACK_BORDER_BITS - 1;
        for (std::uint32_t i = 0; i < published->nbits; ++i) {
            bitX.push_back(published->bit_x[i] + shift);
            bitY.push_back(published->bit_y[i] + shift);
        }
        record = *published;
        record.width_at_border = published->width_at_border + 2 * shift;
        record.total_width = published->total_width + 2 * shift;
        record.bit_x = bitX.data();
        record.bit_y = bitY.data();
        record.impl = nullptr;
    }
    ~GridFamilyTable() { tag36h11_destroy(published); }

    apriltag_family_t *published;
    std::vector<std::uint32_t> bitX, bitY;
    apriltag_family_t record;
};

const GridFamilyTable &gridFamilyTable() {
    static const GridFamilyTable table;
    return table;
}

} // namespace

AprilTagExtractor::AprilTagExtractor()
    : family_(new apriltag_family_t(gridFamilyTable().record)), detector_(apriltag_detector_create()) {
    // Full resolution, so that small tags are found; the workers run in parallel.
    detector_->quad_decimate = 1.0f;
    detector_->nthreads = 1;
    apriltag_detector_add_family_bits(detector_, family_, CORRECTED_BITS);
}

AprilTagExtractor::~AprilTagExtractor() {
    // Releases the decode tables that the detector keeps in the family record.
    apriltag_detector_remove_family(detector_, family_);
    apriltag_detector_destroy(detector_);
    delete family_;
}

std::vector<TagObservation> AprilTagExtractor::extract(const cv::Mat &grey) {
    TERVALO_CHECK(grey.type() == CV_8UC1);
    // In an AprilGrid small black squares touch the tag corners, so the
    // decoder would see one black region where tags meet and find no quads.
    // A closing of the white areas with a cross opens those one-point
    // contacts and leaves edges and bit cells of three pixels or more as they are.
    cv::Mat separated;
    cv::morphologyEx(grey, separated, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3)));
    image_u8_t image{separated.cols, separated.rows, static_cast<std::int32_t>(separated.step[0]),
                     separated.data};
    zarray_t *detections = apriltag_detector_detect(detector_, &image);
    std::vector<TagObservation> tags;
    for (int i = 0; i < zarray_size(detections); ++i) {
        apriltag_detection_t *detection = nullptr;
        zarray_get(detections, i, &detection);
        TagObservation tag;
        tag.valid = detection->hamming <= CORRECTED_BITS;
        tag.id = detection->id;
        // The library lists corners counter-clockwise from the bottom-left of
        // the upright tag, the AprilGrid's order. Its pixel (0, 0) spans
        // [0, 1]; ours is centred on 0.
        for (int k = 0; k < 4; ++k) {
            tag.corners[k] = Eigen::Vector2f(static_cast<float>(detection->p[k][0] - 0.5),
                                             static_cast<float>(detection->p[k][1] - 0.5));
        }
        for (int k = 0; k < 4; ++k) tag.perimeter += (tag.corners[(k + 1) % 4] - tag.corners[k]).norm();
        tags.push_back(tag);
    }
    apriltag_detections_destroy(detections);
    return tags;
}

bool selectGridTags(std::vector<TagObservation> &tags, int width, int height, int tagCount,
                    const AprilGridSettings &settings) {
    const double margin = settings.borderMargin;
    const auto unusable = [&](const TagObservation &tag) {
        for (const Eigen::Vector2f &corner : tag.corners) {
            const double x = corner.x(), y = corner.y();
            if (x < margin || x > static_cast<double>(static_cast<float>(width)) - margin ||
                y < margin || y > static_cast<double>(static_cast<float>(height)) - margin) {
                return true;
            }
        }
        return !tag.valid || tag.id < 0 || tag.id >= tagCount;
    };
    tags.erase(std::remove_if(tags.begin(), tags.end(), unusable), tags.end());
    if (tags.size() < settings.minTagCount) return false;

    std::stable_sort(tags.begin(), tags.end(),
                     [](const TagObservation &a, const TagObservation &b) { return a.id < b.id; });
    for (std::size_t i = 1; i < tags.size(); ++i) {
        if (tags[i].id == tags[i - 1].id) {
            std::cerr << "Wild Apriltag detected. Hide them!" << std::endl;
            return false;
        }
    }
    return true;
}

double tagCornerRadius(float perimeter) {
    const double radius = perimeter * 0.25 * 0.075 - 1.0;
    return radius <= 2.0 ? 2.0 : radius;
}

void refineGridCorners(const cv::Mat &grey, const std::vector<TagObservation> &tags,
                       const AprilGridSettings &settings, CornerDetection &accepted,
                       CornerDetection &rejected) {
    const cv::TermCriteria criteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 0.01);
    for (const TagObservation &tag : tags) {
        const double radius = tagCornerRadius(tag.perimeter);
        std::vector<cv::Point2f> refined(4);
        for (int k = 0; k < 4; ++k) refined[k] = cv::Point2f(tag.corners[k].x(), tag.corners[k].y());
        if (settings.refineCorners) {
            const int window = static_cast<int>(std::ceil(radius + 1.0));
            cv::cornerSubPix(grey, refined, cv::Size(window, window), cv::Size(-1, -1), criteria);
        }
        double allowed = radius * radius;
        if (settings.maxRefinementShift > 0) {
            allowed = std::min(allowed, settings.maxRefinementShift * settings.maxRefinementShift);
        }
        for (int k = 0; k < 4; ++k) {
            const Eigen::Vector2d point(refined[k].x, refined[k].y);
            const Eigen::Vector2d raw = tag.corners[k].cast<double>();
            const int id = 4 * tag.id + k;
            // The refinement leaves a point exactly where it was only when its
            // window holds no corner: the decoder's corner was off.
            const bool unrefined = settings.refineCorners && point == raw;
            if (!unrefined && (point - raw).squaredNorm() <= allowed) {
                accepted.add(point, id, radius);
            } else {
                rejected.add(point, id, radius);
            }
        }
    }
}

} // namespace calib
